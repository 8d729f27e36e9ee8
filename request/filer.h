#pragma once

#include "common/error.h"
#include "request/queue.h"

namespace request {

// Whether the request `entry` may be acted on: its entry is owned by the
// member it names, by root, or by an administrator (the caller, who has passed
// the admin gate, included). Members can drop entries into the queue folders,
// so without this check one member could open a Gitea account in another's
// name or publish another's public_gemini. Answers false for anyone else; an
// error means the owner's groups could not be read.
[[nodiscard]] common::Result<bool> filedByMember(const QueueEntry& entry);

// The error for a request that filedByMember turned down, naming its filer:
// "filed by bob (uid 1002), not by alice or an admin".
[[nodiscard]] common::Error filedByOther(const QueueEntry& entry);

}  // namespace request
