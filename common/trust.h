#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace common {

// Whether a folder, by its status st, can be trusted with what root keeps or
// makes there: owned by root or by the account running the command, and
// writable by nobody else. A sticky folder writable by all (/tmp) counts as
// writable by others: anyone may make a name there that is not taken yet.
// Errors name the folder and its owner, e.g. "/home/gemini: owned by uid 115,
// not by root or uid 0" or "/tmp: owned by uid 0 but writable by others too".
[[nodiscard]] Status checkTrustedFolder(const std::string& folder, const struct stat& st);

}  // namespace common
