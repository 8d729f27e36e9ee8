#pragma once

#include <string>

#include "common/error.h"
#include "request/settings.h"

namespace request {

// Works through the "gemini" queue under requestRootPath, in byte order of the
// entry names: for each login calls linkGemini, writes a failure as one line
// "failed to process gemini request for LOGIN: ERROR" on standard error, and
// removes the entry whatever the outcome. Returns an error only when the queue
// cannot be listed ("failed to list directory QUEUE: CAUSE").
[[nodiscard]] common::Status processGemini(const std::string& requestRootPath, const Settings& settings);

// Activates the Gemini space of `username`: when HOME/LOGIN/public_gemini
// exists (following links; its type does not matter), places the symbolic link
// USERS/LOGIN pointing to it (HOME and USERS from settings), unless something readable already
// has that name, which is then left as it is; then mails the member. Errors:
// "public_gemini missing for LOGIN", "failed to link public_gemini for LOGIN:
// CAUSE", or the mail's own error unchanged.
[[nodiscard]] common::Status linkGemini(const std::string& username, const Settings& settings);

// Whether the status of `path` can be read, following symbolic links; any
// failure, not only absence, answers false.
[[nodiscard]] bool pathExists(const std::string& path);

}  // namespace request
