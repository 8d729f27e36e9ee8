/*
 * Fills the {name} slots of a mail template, taken from a JSON file that is parsed once per
 * process.
 */
#include "tests/support/mails.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace support {

std::string welcomeMail(std::string_view kind, const std::map<std::string, std::string>& values) {
  static const nlohmann::json templates = nlohmann::json::parse(std::ifstream(WELCOME_MAILS_JSON));
  const std::string& text = templates.at(std::string(kind)).get_ref<const std::string&>();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t open = text.find('{', i);
    const size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, open - i);
    // Inserted values are not searched for braces, since i moves only through the template; a name
    // missing from values throws std::out_of_range.
    out += values.at(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

}  // namespace support
