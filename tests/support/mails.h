#pragma once

// The two welcome mails as the mail program must receive them, from
// tests/data/welcome_mails.json, which the end-to-end tests and the bench
// read too.

#include <map>
#include <string>
#include <string_view>

namespace support {

// The mail `kind` ("gitea" or "gemini"), subject line included, with each
// {name} of it replaced by values.at(name) in one pass.
[[nodiscard]] std::string welcomeMail(std::string_view kind, const std::map<std::string, std::string>& values);

}  // namespace support
