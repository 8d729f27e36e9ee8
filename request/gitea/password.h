#pragma once

#include <functional>
#include <span>
#include <string>

#include "common/error.h"

namespace request {

// Fills the whole buffer with bytes from a cryptographically secure source, or
// fails without a partial result.
using RandomFill = std::function<common::Status(std::span<unsigned char>)>;

// The initial password of a new Gitea account: 20 characters drawn uniformly
// and independently from the password table (in which "0" appears twice),
// followed by the fixed tail "?5K", 23 characters in all. The bytes come from
// the kernel (getrandom); if it cannot deliver, the error is returned and no
// password is made.
[[nodiscard]] common::Result<std::string> genGiteaPassword();

// The same, drawing its random bytes from fill.
[[nodiscard]] common::Result<std::string> genGiteaPassword(const RandomFill& fill);

}  // namespace request
