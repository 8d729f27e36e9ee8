#include "common/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace common {
namespace {

TEST(CheckTrustedFolder, OnlyRootOrTheCallerAndNobodyElseMayWrite) {
  const uid_t self = ::geteuid();
  const std::string me = std::to_string(self);
  // A system account (the Gemini server's own, say, below 1000) is another
  // account like any member: it could put a link in the path or swap a part.
  // (owner, mode, the error or "" when trusted)
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {0, 0755, ""},
      {0, 0700, ""},
      {self, 0700, ""},
      {self, 0755, ""},
      {115, 0755, "/f: owned by uid 115, not by root or uid " + me},
      {1001, 0700, "/f: owned by uid 1001, not by root or uid " + me},
      {65534, 0755, "/f: owned by uid 65534, not by root or uid " + me},
      {0, 0775, "/f: owned by uid 0 but writable by others too"},
      {0, 0757, "/f: owned by uid 0 but writable by others too"},
      {0, 01777, "/f: owned by uid 0 but writable by others too"},
      {self, 0770, "/f: owned by uid " + me + " but writable by others too"},
  };
  if (self == 115 || self == 1001 || self == 65534) GTEST_SKIP() << "runs as one of the table's other owners";
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = S_IFDIR | c.mode;
    const auto err = checkTrustedFolder("/f", st);
    EXPECT_EQ(err ? err->text() : "", c.error) << "owner " << c.owner << ", mode 0" << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace common
