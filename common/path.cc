/*
 * Joins path parts into one string, then splits that at each slash and rebuilds it from a stack of
 * kept elements, without touching the file system.
 */
#include "common/path.h"

#include <vector>

namespace common {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";

  const bool absolute = joined.front() == '/';
  // These are views into joined, so joined must not change from here on.
  std::vector<std::string_view> elems;
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // With nothing left to drop, ".." stays in a relative path, so a/../.. gives "..", but
      // vanishes at the root.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!absolute) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }

  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace common
