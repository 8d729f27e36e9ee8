#pragma once

#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace request {

// Opens the command's own state folder as a directory, making it (mode 0700)
// when it is missing. What is kept there (the lock that keeps runs apart, the
// record of creations in flight) must be out of every member's reach, so the
// folder is trusted only when it is a real directory, not a link, owned by
// root or by the account running the command, and writable by nobody else.
// Errors name the folder, e.g. "open /var/lib/request: Permission denied" or
// "/var/lib/request: owned by uid 1001, not by root or uid 0" (see
// common::checkTrustedFolder).
[[nodiscard]] common::Result<common::Fd> openStateDir(const std::string& path);

}  // namespace request
