#include "common/signal_hold.h"

#include <pthread.h>

#include <initializer_list>

namespace common {

SignalHold::SignalHold() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  held_ = pthread_sigmask(SIG_BLOCK, &stops, &saved_) == 0;
}

// Restoring the mask delivers a signal that arrived meanwhile; with its default
// action it ends the process here, after the held steps are done.
SignalHold::~SignalHold() {
  if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace common
