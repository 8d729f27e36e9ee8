#include "request/queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/path.h"

namespace request {

common::Result<QueueNames> readQueueNames(const std::string& dir) {
  QueueNames listing{dir, {}, {}};
  listing.handle.reset(::opendir(dir.c_str()));
  if (!listing.handle) return common::fail(common::sysError("open", dir, errno));
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(listing.handle.get());
    if (ent == nullptr) {
      if (errno != 0) return common::fail(common::sysError("readdir", dir, errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the order requests are
  // handled in.
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

common::Result<std::vector<QueueEntry>> keepPresentEntries(QueueNames listing) {
  std::vector<QueueEntry> present;
  present.reserve(listing.names.size());
  for (std::string& name : listing.names) {
    struct stat st {};
    // Withdrawn since the directory was read: not a request any more. Any
    // other failure (a member's own FUSE mount on her entry answers root's
    // lstat with EACCES, say) still leaves a name in the queue, which is all
    // a request is: its type and content are never looked at, so it is
    // handled, and whatever goes wrong then is that one request's failure,
    // not the whole queue's. Its filer is the entry's owner now: one who
    // removes the entry later, or a link's target, changes nothing of that.
    if (::fstatat(::dirfd(listing.handle.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      present.push_back({std::move(name), st.st_uid});
    } else if (errno != ENOENT) {
      present.push_back({std::move(name), std::nullopt});
    }
  }
  return present;
}

common::Result<std::vector<QueueEntry>> listRequests(const std::string& dir) {
  auto listing = readQueueNames(dir);
  if (!listing) return common::fail(std::move(listing.error()));
  return keepPresentEntries(std::move(*listing));
}

common::Result<std::vector<std::string>> listQueue(const std::string& dir) {
  auto entries = listRequests(dir);
  if (!entries) return common::fail(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (QueueEntry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

void completeRequest(const std::string& dir, const std::string& name) {
  const std::string path = common::joinPath({dir, name});
  // unlink never follows a final symbolic link, so a link entry goes and its
  // target stays. A directory refuses unlink (EISDIR on Linux, EPERM
  // elsewhere) and is removed only if empty. Failures leave the request
  // pending for the next run, which is all they mean here.
  if (::unlink(path.c_str()) == 0) return;
  if (errno == EISDIR || errno == EPERM) ::rmdir(path.c_str());
}

}  // namespace request
