#pragma once

#include <string_view>

namespace common {

// Standard output and standard error are written without buffering: each call
// is one line (the caller includes the line feed) handed to the kernel whole,
// so the two streams keep their relative order when they share one file.
void writeStdout(std::string_view line);
void writeStderr(std::string_view line);

}  // namespace common
