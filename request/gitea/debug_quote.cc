/*
 * Adds only the surrounding quotes; all escaping is left to common::escapeText.
 */
#include "request/gitea/debug_quote.h"

#include "common/escape.h"

namespace request {

std::string quoteDebug(std::string_view bytes) {
  return '"' + common::escapeText(bytes, common::Quotes::escape) + '"';
}

}  // namespace request
