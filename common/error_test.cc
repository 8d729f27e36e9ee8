/*
 * Pins the exact text of chained errors and both sysError forms, separators included.
 */
#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Error, CauseEndsTheText) {
  Error inner("open /x: No such file or directory");
  Error outer("failed to list directory /x", inner);
  EXPECT_EQ(outer.text(), "failed to list directory /x: open /x: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  // Without a cause, the text ends at the message, with no trailing separator.
  EXPECT_EQ(Error("plain").cause(), nullptr);
  EXPECT_EQ(Error("plain").text(), "plain");
}

TEST(Error, SysErrorUsesThePlatformWording) {
  // strerror follows the locale; these strings are its English wording.
  EXPECT_EQ(sysError("open", "/q", ENOENT).text(), "open /q: No such file or directory");
  EXPECT_EQ(sysError("getrandom", EAGAIN).text(), "getrandom: Resource temporarily unavailable");
}

}  // namespace
}  // namespace common
