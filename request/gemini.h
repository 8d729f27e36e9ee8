#pragma once

#include <string>

#include "common/error.h"
#include "request/kinds.h"
#include "request/settings.h"

namespace request {

// Every link kind of cmake/RequestKinds.cmake goes through processGemini and
// linkGemini, the Gemini kind and any other alike: they keep the Gemini
// kind's names, and everything of a kind comes from its row.
//
// Works through the queue of a link kind (the "gemini" queue, for Gemini
// spaces) under requestRootPath, in byte order of the entry names: for each
// login calls linkGemini, writes a failure as one line "failed to process
// QUEUE request for LOGIN: ERROR" on standard error, and removes the entry
// whatever the outcome. Returns an error only when the queue cannot be listed
// ("failed to list directory QUEUE: CAUSE").
[[nodiscard]] common::Status processGemini(const std::string& requestRootPath, const RequestKind& kind,
                                           const Settings& settings);

// Activates the space of `username` for a link kind: when
// HOME/LOGIN/MEMBER_FOLDER (public_gemini) exists (following links; its type
// does not matter), places the symbolic link LINKS/LOGIN pointing to it (HOME
// from settings, LINKS the kind's links folder), unless something readable
// already has that name, which is then left as it is; then mails the member
// the kind's welcome. Errors: "MEMBER_FOLDER missing for LOGIN", "failed to
// link MEMBER_FOLDER for LOGIN: CAUSE", or the mail's own error unchanged.
[[nodiscard]] common::Status linkGemini(const std::string& username, const RequestKind& kind,
                                        const Settings& settings);

// Whether the status of `path` can be read, following symbolic links; any
// failure, not only absence, answers false.
[[nodiscard]] bool pathExists(const std::string& path);

}  // namespace request
