#pragma once

#include <signal.h>

namespace common {

// Holds back, while it lives, every signal whose default action ends the
// process and that can be held: SIGTERM, SIGINT and SIGHUP, which ask a run to
// stop, but also SIGQUIT (a terminal's Ctrl-\), SIGUSR1, SIGUSR2, SIGALRM,
// SIGABRT sent from outside, the profiling, CPU, file size, I/O and power
// signals and the real-time ones. One that arrives meanwhile stays pending and
// takes effect, as it asks, once the hold ends. For steps that must not be cut
// in the middle, such as creating an account and mailing its only copy of the
// password.
//
// Not held: SIGPIPE, which the command ignores throughout; SIGKILL and SIGSTOP, which cannot be; and SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGSYS and SIGTRAP, which the kernel raises for a fault of the
// process's own: a blocked one is forced through all the same (or the
// behaviour is undefined), and a process that has faulted must not go on
// past the fault. What cannot be held is covered by the record of creations
// in flight instead.
class SignalHold {
 public:
  SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold();

  // The signals a hold holds back.
  [[nodiscard]] static sigset_t heldSignals();

 private:
  sigset_t saved_{};
  bool held_ = false;
};

}  // namespace common
