#pragma once

#include <signal.h>

namespace common {

// Holds back the signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP)
// while it lives: one that arrives meanwhile stays pending and takes effect,
// as it asks, once the hold ends. For steps that must not be cut in the middle,
// such as creating an account and mailing its only copy of the password.
class SignalHold {
 public:
  SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold();

 private:
  sigset_t saved_{};
  bool held_ = false;
};

}  // namespace common
