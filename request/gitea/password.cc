#include "request/gitea/password.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace request {
namespace {

// Indexed 0 to 85. The trailing second "0" is part of the table, so "0" comes
// up twice as often as any other character.
constexpr std::string_view alphabet =
    "!@#$%^&*() []{}:;,.<>/?abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890";
static_assert(alphabet.size() == 86);

constexpr std::size_t randomLength = 20;
constexpr std::string_view tail = "?5K";

// The largest multiple of the table size that fits in a byte. Bytes at or above
// it are thrown away so that every index keeps the same chance; taking every
// byte modulo 86 would favour the first 84 entries.
constexpr unsigned acceptBelow = 256 / alphabet.size() * alphabet.size();

common::Status kernelRandom(std::span<unsigned char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::sysError("getrandom", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

common::Result<std::string> genGiteaPassword() { return genGiteaPassword(kernelRandom); }

common::Result<std::string> genGiteaPassword(const RandomFill& fill) {
  std::string password;
  password.reserve(randomLength + tail.size());
  // About a third of the bytes are rejected, so a batch of 32 nearly always
  // covers all 20 draws in one call.
  std::array<unsigned char, 32> batch{};
  while (password.size() < randomLength) {
    if (auto err = fill(batch)) return common::fail(*err);
    for (unsigned char b : batch) {
      if (b >= acceptBelow) continue;
      password += alphabet[b % alphabet.size()];
      if (password.size() == randomLength) break;
    }
  }
  password += tail;
  return password;
}

}  // namespace request
