#include "request/filer_share.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/output.h"
#include "tests/support/support.h"

namespace request {
namespace {

// One request's handling: the filer of its entry and the lines it writes,
// each "out:TEXT" (standard output, as the debug line of a Gitea answer),
// "warning:TEXT" or "err:TEXT".
struct Request {
  std::optional<uid_t> filer;
  std::vector<std::string> lines;
};

struct Written {
  std::string out;
  std::string err;
};

Written handled(const std::vector<Request>& requests, long perFiler, bool active) {
  support::TempDir tmp("filer_share_test");
  support::Capture out(STDOUT_FILENO, tmp.path() / "out");
  support::Capture err(STDERR_FILENO, tmp.path() / "err");
  {
    FilerShares shares("gemini", perFiler, active);
    for (const Request& request : requests) {
      const auto turn = shares.turn(request.filer);
      for (const std::string& line : request.lines) {
        const auto colon = line.find(':');
        const std::string where = line.substr(0, colon);
        const std::string text = line.substr(colon + 1) + "\n";
        if (where == "out") {
          common::writeStdout(text);
        } else {
          common::writeStderr(text, where == "err" ? common::Priority::err : common::Priority::warning);
        }
      }
    }
  }
  return {out.finish(), err.finish()};
}

Request failed(std::optional<uid_t> filer, const std::string& name) {
  return {filer, {"out:DBG " + name, "warning:failed " + name}};
}

// Uids no test host gives an account: the count names the uid alone.
constexpr uid_t kMallory = 4000001;
constexpr uid_t kBob = 4000002;

TEST(FilerShares, InTheJournalAFilersFailedRequestsPastTheShareAreCountedInOneLine) {
  const std::vector<Request> requests{
      failed(kMallory, "m1"),
      // A request that went well uses no share.
      {kMallory, {"out:DBG m2"}},
      failed(kMallory, "m3"),
      failed(kBob, "b1"),
      // Past mallory's share: nothing of hers at warning or below, but what
      // asks the admin to act.
      failed(kMallory, "m4"),
      {kMallory, {"out:DBG m5", "err:reach out m5"}},
      failed(kMallory, "m6"),
      // Root's entries, and one whose owner could not be read, are never held back.
      failed(0, "r1"),
      failed(0, "r2"),
      failed(0, "r3"),
      failed(std::nullopt, "u1"),
      failed(std::nullopt, "u2"),
      failed(std::nullopt, "u3"),
      failed(kBob, "b2"),
  };
  const Written got = handled(requests, 2, true);
  EXPECT_EQ(got.out, "DBG m1\nDBG m2\nDBG m3\nDBG b1\nDBG r1\nDBG r2\nDBG r3\nDBG u1\nDBG u2\nDBG u3\nDBG b2\n");
  EXPECT_EQ(got.err,
            "failed m1\nfailed m3\nfailed b1\nreach out m5\nfailed r1\nfailed r2\nfailed r3\n"
            "failed u1\nfailed u2\nfailed u3\nfailed b2\n"
            "2 more gemini requests filed by uid 4000001 failed: the journal gets the lines of the first 2 of a "
            "filer's failed requests in a run\n");
}

TEST(FilerShares, AnywhereButTheJournalEveryLineIsWritten) {
  std::vector<Request> requests;
  for (const char* name : {"m1", "m2", "m3", "m4"}) requests.push_back(failed(kMallory, name));
  const Written got = handled(requests, 1, false);
  EXPECT_EQ(got.out, "DBG m1\nDBG m2\nDBG m3\nDBG m4\n");
  EXPECT_EQ(got.err, "failed m1\nfailed m2\nfailed m3\nfailed m4\n");
}

TEST(FilerShares, TheCountNamesAFilerTheUserDatabaseKnows) {
  const Written got = handled({failed(0, "r"), failed(1, "d1"), failed(1, "d2")}, 1, true);
  const std::string daemon = got.err.substr(got.err.find("filed by "));
  // Uid 1 is an account on every Debian host ("daemon").
  EXPECT_EQ(daemon.substr(0, daemon.find(" failed")), "filed by daemon (uid 1)") << got.err;
}

}  // namespace
}  // namespace request
