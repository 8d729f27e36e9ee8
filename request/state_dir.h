#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace request {

// Where a run keeps its state (the lock that keeps runs apart, the record of
// creations in flight). Root keeps it in the system's state folder, and a run
// that cannot use it says so. An administrator who is not root cannot write
// there; it keeps its own in its home, and where none can be had there (no
// home, a home that is not its own, one it cannot write to, a read-only file
// system) its runs go without, in silence: runs by hand always could, and
// nothing failed that the admin must act on.
struct StatePlace {
  StatePlace() = default;
  // A folder reached by its path (its parent opened as the path names it),
  // which the run cannot go without: root's.
  StatePlace(std::string folder) : path(std::move(folder)) {}  // NOLINT: a path is a place

  // The state folder; empty where this account has none.
  std::string path;
  // Where path is reached from, when it is an account's own in its home:
  // that home, judged as the folders after it are, each of which is made
  // (mode 0700) when missing and entered without following a link.
  std::string home;
  // Whether the run may go without: a way that cannot be made (or followed,
  // for want of access) and a home that is not the account's are then no
  // failure. A way that is there and cannot be trusted always is.
  bool optional = false;
};

// The place for the account the command runs as, by its effective uid (the
// one that owns what the run makes) and its home as the user database gives
// it (nullopt: no entry). Root: config::stateDirPath. Any other account:
// config::userStateDirPath in its home, when the home is an absolute path.
[[nodiscard]] StatePlace statePlaceFor(uid_t uid, const std::optional<std::string>& home);

// Why a state folder could not be used.
struct StateDirFailure {
  // An optional place where no folder could be had: no line is due.
  bool unavailable = false;
  common::Error error;
};

// Opens the state folder as a directory, making it (and, in a home, the
// folders on the way) mode 0700 where missing, each made one synced into the
// folder it is in. What is kept there must be out of every member's reach,
// so each folder is trusted only when it is a real directory, not a link,
// owned by root or by the account running the command, and writable by
// nobody else: for root's place the state folder itself, for one in a home
// the home and every folder from it on. Errors name the folder, e.g. for
// root's (STATE_DIR of cmake/BuildSettings.cmake) "mkdir STATE_DIR:
// Permission denied" or "STATE_DIR: owned by uid 1001, not by root or uid 0"
// (see common::checkTrustedFolder).
[[nodiscard]] tl::expected<common::Fd, StateDirFailure> openStateDir(const StatePlace& place);

}  // namespace request
