#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace request {

// One request as the listing found it: its entry's name and the account
// that owns the entry (the filer), nullopt when its status could not be read.
struct QueueEntry {
  std::string name;
  std::optional<uid_t> filer;
};

// The entries of the queue directory `dir`, "." and ".." excepted, in
// ascending byte order. Each entry's status is read (links not followed) once
// all names are in: an entry gone by then is left out; one whose status cannot
// be read for any other reason is kept, since no single entry may make the
// queue unlistable. Failures name the path and carry
// the platform's reason, e.g. "open /q/gemini: No such file or directory".
// It is readQueueNames followed by keepPresentEntries.
[[nodiscard]] common::Result<std::vector<QueueEntry>> listRequests(const std::string& dir);

// The names of listRequests alone.
[[nodiscard]] common::Result<std::vector<std::string>> listQueue(const std::string& dir);

// Completes the request `name` in the queue directory `dir` by removing its
// entry: a directory only when it is empty, anything else (a symbolic link
// included, never its target) is unlinked. A removal that fails is not
// reported; the request simply stays pending.
void completeRequest(const std::string& dir, const std::string& name);

// The two steps of listQueue, apart so that what happens between them can be
// tested: the open queue directory with every name in it, sorted, ...
struct QueueNames {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::string dir;
  std::unique_ptr<DIR, DirCloser> handle;
  std::vector<std::string> names;
};
[[nodiscard]] common::Result<QueueNames> readQueueNames(const std::string& dir);

// ... and the entries still there, by their status.
[[nodiscard]] common::Result<std::vector<QueueEntry>> keepPresentEntries(QueueNames listing);

}  // namespace request
