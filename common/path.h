#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// Joins the parts with "/" and cleans the result lexically: no doubled or
// trailing separators, "." elements dropped, ".." resolved against the element
// before it. An absolute first part gives an absolute path.
[[nodiscard]] std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace common
