#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace request {

// The entry names of the queue directory `dir`, "." and ".." excepted, in
// ascending byte order. Each entry's status is read (links not followed) once
// all names are in: an entry gone by then is left out, and any other failure
// to read a status fails the whole listing. Failures name the path and carry
// the platform's reason, e.g. "open /q/gemini: No such file or directory".
[[nodiscard]] common::Result<std::vector<std::string>> listQueue(const std::string& dir);

// Completes the request `name` in the queue directory `dir` by removing its
// entry: a directory only when it is empty, anything else (a symbolic link
// included, never its target) is unlinked. A removal that fails is not
// reported; the request simply stays pending.
void completeRequest(const std::string& dir, const std::string& name);

namespace detail {

// listQueue, with `afterNamesRead` called once every name has been read and
// before any status is, so tests can change the queue in between.
[[nodiscard]] common::Result<std::vector<std::string>> listQueue(
    const std::string& dir, const std::function<void()>& afterNamesRead);

}  // namespace detail

}  // namespace request
