/*
 * Wraps errno's text as the cause of an Error, so callers' context stays apart from the platform's
 * wording.
 */
#include "common/error.h"

#include <cstring>

namespace common {

Error sysError(std::string_view what, int errnum) {
  return Error(std::string(what), Error(std::strerror(errnum)));
}

Error sysError(std::string_view what, std::string_view path, int errnum) {
  std::string context(what);
  context += ' ';
  context += path;
  return sysError(context, errnum);
}

}  // namespace common
