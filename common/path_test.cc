/*
 * Checks joinPath on absolute and relative parts, from doubled slashes to ".." beyond the start.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(JoinPath, CleansTheJoinedPath) {
  EXPECT_EQ(joinPath({"/bramlet/requests", "gemini"}), "/bramlet/requests/gemini");
  EXPECT_EQ(joinPath({"/bramlet/requests/", "gitea/"}), "/bramlet/requests/gitea");
  EXPECT_EQ(joinPath({"/home", "alice", "public_gemini"}), "/home/alice/public_gemini");
  EXPECT_EQ(joinPath({"//home//", "", "./alice"}), "/home/alice");
  // Only an element that is exactly "." or ".." is special, so this name keeps its dot.
  EXPECT_EQ(joinPath({"/home", ".carol"}), "/home/.carol");
  EXPECT_EQ(joinPath({"/home", "..", "..", "etc"}), "/etc");
  EXPECT_EQ(joinPath({"a", "..", ".."}), "..");
  EXPECT_EQ(joinPath({"/"}), "/");
}

}  // namespace
}  // namespace common
