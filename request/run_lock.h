#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "request/state_dir.h"

namespace request {

// Why a run did not get the lock that keeps runs apart.
struct RunLockFailure {
  // Another run held the lock for the whole wait. The run must then touch
  // nothing.
  bool busy = false;
  // The run's place is optional and no folder could be had there (see
  // StatePlace): the run goes on without the lock, and no line is due.
  bool unavailable = false;
  common::Error error;
};

// What a wait for a lock is measured and spent with: the monotonic clock and
// a real pause, unless a test of the wait brings a clock of its own.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
[[nodiscard]] WaitClock steadyWaitClock();

// Tries to take a lock with `attempt` (which answers 0 when it took it,
// EWOULDBLOCK while another holds it, or the errno of a failure) every tenth
// of a second until it is taken or `wait` has passed. Answers 0, EWOULDBLOCK
// when it was held the whole wait, or the failure's errno.
[[nodiscard]] int takeWithin(const std::function<int()>& attempt, std::chrono::milliseconds wait,
                             const WaitClock& clock);

// The lock file in the command's state folder (see openStateDir): one run
// holds it, exclusively, from after the admin gate until it exits, so that two
// runs (by hand, from cron or from the units) never work the queues at the
// same time. A run that finds it held waits for at most `wait` (see
// takeWithin); it is given back when the descriptor is closed, at the latest
// when the process ends, however it ends. The file is opened close-on-exec:
// the mail program, and any delivery process it leaves behind, must not hold
// it after the run. Errors name the file, e.g. "another run holds
// STATE_DIR/lock (waited 540 s)" for root's.
[[nodiscard]] tl::expected<common::Fd, RunLockFailure> holdRunLock(const StatePlace& place,
                                                                   std::chrono::milliseconds wait,
                                                                   const WaitClock& clock = steadyWaitClock());

// The line of a lock at `path` held by another run for the whole of `wait`.
[[nodiscard]] common::Error heldByAnotherRun(const std::string& path, std::chrono::milliseconds wait);

}  // namespace request
