#pragma once

// How a fuzz target reports a property its input broke: one line naming the
// target and the property, then a trap, which libFuzzer reports as a crash and
// keeps the input for.

#include <errno.h>

#include <cstdio>

namespace fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s: broken property: %s\n", program_invocation_short_name, what);
  __builtin_trap();
}

}  // namespace fuzz
