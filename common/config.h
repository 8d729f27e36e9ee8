#pragma once

// The command's constants. The command's only run-time setting is the
// GITEA_TOKEN environment variable; everything here is fixed when it is built.
//
// Each is one row of cmake/BuildSettings.cmake, from which CMake makes
// config_generated.h (in the build tree):
// - every fixed place of its request_fixed table (the same on every host) as
//   a constexpr constant, named as its row names it;
// - the build settings chosen when the command is configured (the rows of
//   its request_setting table that name a C++ constant), declared there and
//   defined in one object of their own (the generated config.cc), so that a
//   test build of the command links the same objects with another definition
//   of them.

#include "common/config_generated.h"
