#pragma once

// The command's constants. The command's only run-time setting is the
// GITEA_TOKEN environment variable; everything here is fixed when it is built.
//
// Each is one row of cmake/BuildSettings.cmake, from which CMake makes
// config_generated.h (in the build tree):
// - the fixed places, the same on every host, as constexpr constants:
//   requestRootPath, homePath, geminiUsersPath, stateDirPath, sendmailPath,
//   adminGroup;
// - the build settings chosen when the command is configured (giteaHost,
//   mailDomain and the time limits), declared there and defined in one object
//   of their own (the generated config.cc), so that a test build of the
//   command links the same objects with another definition of them.

#include "common/config_generated.h"
