#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace request {

// Which processor handles a kind of request.
enum class Processor {
  // Makes the member's Gitea account (processGitea).
  gitea,
  // Links a folder in the member's home into a server's folder and mails the
  // member (processGemini).
  link,
};

// One row of cmake/RequestKinds.cmake, as the build made it into
// kinds_generated.h.
struct KindRow {
  std::string_view queue;
  Processor processor;
  std::string_view subject;
  std::string_view linksFolder;
  std::string_view memberFolder;
  std::string_view welcome;
};

// A kind of request as a run handles it. main makes them from this build's
// rows; tests make their own, with the links folder in a scratch tree.
struct RequestKind {
  // The queue folder under the request root, and the word for the request in
  // the lines about it ("failed to process gemini request for ...").
  std::string queue;
  Processor processor = Processor::link;
  // For a link kind: the welcome mail's subject; the folder the server reads,
  // one link named after each member in it; the member's folder in their
  // home the link points to; and the middle paragraph of the welcome mail.
  std::string subject;
  std::string linksFolder;
  std::string memberFolder;
  std::string welcome;
};

// The kinds of this build, in the order their processors run.
[[nodiscard]] std::vector<RequestKind> buildKinds();

}  // namespace request
