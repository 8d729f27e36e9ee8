#include "request/gitea/password.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace request {
namespace {

// The table as the account mail and the server must see it, written out here
// on its own so that a change to the generator's copy shows up.
constexpr std::string_view table =
    "!@#$%^&*() []{}:;,.<>/?abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890";

TEST(GenGiteaPassword, EveryPasswordHasTheShapeAndOnlyTableCharacters) {
  for (int i = 0; i < 2000; ++i) {
    auto password = genGiteaPassword();
    ASSERT_TRUE(password) << password.error().text();
    ASSERT_EQ(password->size(), 23u) << *password;
    EXPECT_EQ(password->substr(20), "?5K");
    for (char c : password->substr(0, 20)) {
      ASSERT_NE(table.find(c), std::string_view::npos) << "character " << int(c) << " in " << *password;
    }
    // Characters that would need quoting in the mail or are easily confused.
    EXPECT_EQ(password->find_first_of("\\\"-_"), std::string::npos) << *password;
  }
}

// Over a million draws "0" (two table entries) must turn up about twice as often
// as "1". Given that a draw is "0" or "1", it is "0" with probability 2/3; by
// Hoeffding's inequality the observed share strays from 2/3 by t or more with
// probability at most 2*exp(-2*n*t*t), so the bound below fails a correct
// generator less than once in a million runs. It also fails the modulo-biased
// generator (share 5/8) and one that ignores the second "0" (share 1/2).
TEST(GenGiteaPassword, ZeroComesTwiceAsOftenAsOneAndEveryCharacterTurnsUp) {
  std::map<char, long> counts;
  for (int i = 0; i < 50000; ++i) {
    auto password = genGiteaPassword();
    ASSERT_TRUE(password) << password.error().text();
    for (char c : password->substr(0, 20)) ++counts[c];
  }
  const double zeros = static_cast<double>(counts['0']);
  const double n = zeros + static_cast<double>(counts['1']);
  ASSERT_GT(n, 0.0);
  const double share = zeros / n;
  const double t = std::sqrt(std::log(2.0 / 1e-6) / (2.0 * n));
  EXPECT_NEAR(share, 2.0 / 3.0, t) << counts['0'] << " zeros, " << counts['1'] << " ones";
  EXPECT_EQ(counts.size(), 85u);
}

// A source that hands out the scripted bytes first and zero bytes after them.
RandomFill scriptedSource(std::vector<unsigned char> bytes) {
  auto queue = std::make_shared<std::deque<unsigned char>>(bytes.begin(), bytes.end());
  return [queue](std::span<unsigned char> buf) -> common::Status {
    for (unsigned char& b : buf) {
      if (queue->empty()) {
        b = 0;
      } else {
        b = queue->front();
        queue->pop_front();
      }
    }
    return std::nullopt;
  };
}

TEST(GenGiteaPassword, BytesThatWouldBiasTheDrawAreRejected) {
  // 172 = 2 * 86 is the first byte whose residue would make the draw uneven.
  auto password = genGiteaPassword(scriptedSource(
      {255, 172, 0, 85, 86, 171, 10, 200, 75, 161, 19, 20, 21, 173, 48, 49, 74, 22, 23, 92, 6, 98, 180}));
  ASSERT_TRUE(password) << password.error().text();
  // 0->"!", 85->"0", 86->"!", 171->"0", 10->" ", 75->"0", 161->"0", 19->"<", 20->">",
  // 21->"/", 48->"z", 49->"A", 74->"Z", 22->"?", 23->"a", 92->"&", 6->"&", 98->"]",
  // then zero bytes: "!" "!".
  EXPECT_EQ(*password, "!0!0 00<>/zAZ?a&&]!!?5K");
}

TEST(GenGiteaPassword, AFailingSourceGivesAnErrorAndNoPassword) {
  int calls = 0;
  auto password = genGiteaPassword([&calls](std::span<unsigned char>) -> common::Status {
    ++calls;
    return common::sysError("getrandom", ENOSYS);
  });
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().text(), "getrandom: Function not implemented");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace request
