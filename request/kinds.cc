/*
 * Copies the generated rows, in table order, into kinds that own their strings.
 */
#include "request/kinds.h"

#include "request/kinds_generated.h"

namespace request {

std::vector<RequestKind> buildKinds() {
  std::vector<RequestKind> kinds;
  for (const KindRow& row : kKindRows) {
    // Filled by position: the order here must follow RequestKind's fields, or strings swap
    // silently.
    kinds.push_back({std::string(row.queue), row.processor, std::string(row.subject), std::string(row.linksFolder),
                     std::string(row.memberFolder), std::string(row.welcome)});
  }
  return kinds;
}

}  // namespace request
