#pragma once

#include <string_view>

#include "common/error.h"

namespace common {

// Writes all of data to fd, going on after short writes and interruptions.
// A failure is "write WHAT: reason", WHAT naming what fd is (a path, say).
[[nodiscard]] Status writeAll(int fd, std::string_view data, std::string_view what);

}  // namespace common
