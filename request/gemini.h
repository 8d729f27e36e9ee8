#pragma once

#include <string>

#include "common/error.h"

namespace request {

// Works through the "gemini" queue under requestRootPath, in byte order of the
// entry names: for each login calls linkGemini, writes a failure as one line
// "failed to process gemini request for LOGIN: ERROR" on standard error, and
// removes the entry whatever the outcome. Returns an error only when the queue
// cannot be listed ("failed to list directory QUEUE: CAUSE").
[[nodiscard]] common::Status processGemini(const std::string& requestRootPath);

// Activates the Gemini space of `username`: when /home/LOGIN/public_gemini
// exists (following links; its type does not matter), places the symbolic link
// /home/gemini/users/LOGIN pointing to it, unless something readable already
// has that name, which is then left as it is; then mails the member. Errors:
// "public_gemini missing for LOGIN", "failed to link public_gemini for LOGIN:
// CAUSE", or the mail's own error unchanged.
[[nodiscard]] common::Status linkGemini(const std::string& username);

// Whether the status of `path` can be read, following symbolic links; any
// failure, not only absence, answers false.
[[nodiscard]] bool pathExists(const std::string& path);

// Where the Gemini processor looks and what it starts; the command uses
// defaultGeminiPaths(), tests point these into a scratch tree.
struct GeminiPaths {
  std::string homePath;         // members' homes: homePath/LOGIN/public_gemini
  std::string geminiUsersPath;  // the Gemini server's users directory
  std::string sendmailPath;     // the mail submission program
};

// The build-time locations from common/config.h.
[[nodiscard]] GeminiPaths defaultGeminiPaths();

// processGemini and linkGemini with the locations given.
[[nodiscard]] common::Status processGemini(const std::string& requestRootPath, const GeminiPaths& paths);
[[nodiscard]] common::Status linkGemini(const std::string& username, const GeminiPaths& paths);

}  // namespace request
