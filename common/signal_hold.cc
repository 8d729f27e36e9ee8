#include "common/signal_hold.h"

#include <pthread.h>

#include <initializer_list>

namespace common {

// SIGPIPE is not among them: the command ignores it for its whole run, and
// the mail writer handles its own.
sigset_t SignalHold::heldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
    sigaddset(&held, sig);
  }
  // The C library keeps a few real-time signals for itself (SIGRTMIN is
  // above them) and would not let them be blocked anyway.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&held, sig);
  return held;
}

SignalHold::SignalHold() {
  const sigset_t held = heldSignals();
  held_ = pthread_sigmask(SIG_BLOCK, &held, &saved_) == 0;
}

// Restoring the mask delivers a signal that arrived meanwhile; with its default
// action it ends the process here, after the held steps are done.
SignalHold::~SignalHold() {
  if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace common
