#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "request/run_lock.h"
#include "request/state_dir.h"

namespace request {

// The logins whose account creation has gone out and not yet come to an end,
// kept in the state folder, so that a run cut off where no signal can be held
// (SIGKILL, the OOM killer, a power cut) between making an account and mailing
// its password is not silent: the next run finds the account and the record,
// and tells the admin that the password is lost. Only logins are kept, never
// a password.
//
// The record is one file, kInFlightFileName, holding each login followed by a
// NUL byte (a login never holds one), so that no login, however long or
// strange, has to become a file name. Every change replaces the file whole
// (a new file synced to disk, renamed over it, the folder synced), so that
// what a later run reads is either the record before the change or after it.
//
// Runs are kept apart by their lock, but two that could not take it (a lock
// file that cannot be used) overlap. For them the record has a lock file of
// its own, kInFlightLockName, mode 0600, so that only the account (and root)
// can open it and nobody else can hold a run up with it; it is never taken
// without a limit. On it each change takes a lock for as long as it reads the
// record anew and writes it, so that neither run writes back a record that
// has lost the other's logins; and a run holds a lock for each login it has
// recorded until it has cleared it again, so that another run can tell a
// creation still going from one a run cut off left behind. The kernel gives
// a lock back when its run ends, however it ends.
inline constexpr const char* kInFlightFileName = "creations-in-flight";
inline constexpr const char* kInFlightLockName = "creations-in-flight.lock";
// The longest a change waits for another run's change: that writes a few
// logins and syncs them, so a wait this long is a run that is stuck.
inline constexpr std::chrono::seconds kInFlightChangeWait{10};

// What the record says of a login's creation.
enum class InFlight {
  // Not recorded (or this run's own).
  none,
  // Recorded by another run that is still going: that run mails the member
  // and clears it.
  inAnotherRun,
  // Recorded by a run that has ended without clearing it: the password is
  // lost. It is this run's to clear from then on (remove).
  leftBehind,
};

class InFlightRecord {
 public:
  // Reads the record in the state folder of place (see openStateDir); a
  // missing file is an empty record. A failure to read it or to open its
  // lock is not unavailable: only a folder that could not be had is.
  [[nodiscard]] static tl::expected<InFlightRecord, StateDirFailure> open(const StatePlace& place,
                                                                          WaitClock clock = steadyWaitClock());

  [[nodiscard]] InFlight creation(const std::string& login);
  // Adds or removes login and writes the record to disk before returning.
  // A login another run has recorded and holds is left to that run: adding
  // it changes nothing (and sets *inAnotherRun, where given: that run is
  // creating the account and mails the member), and nor does removing one
  // this run did not record (or find left behind).
  [[nodiscard]] common::Status add(const std::string& login, bool* inAnotherRun = nullptr);
  [[nodiscard]] common::Status remove(const std::string& login);

 private:
  InFlightRecord(common::Fd dir, common::Fd lock, const std::string& folder, WaitClock clock);
  // Reads the record from disk into logins_.
  [[nodiscard]] common::Status load();
  [[nodiscard]] bool recorded(const std::string& login) const;
  // Takes (or gives back) login's lock without waiting: 0, EWOULDBLOCK while
  // another run holds it, or the errno of a failure.
  [[nodiscard]] int lockLogin(const std::string& login, bool take) const;
  // Adds (present) or removes login, from the record as it is on disk now.
  [[nodiscard]] common::Status change(const std::string& login, bool present);
  [[nodiscard]] common::Status write();

  common::Fd dir_;
  common::Fd lock_;
  std::string path_;
  std::string lockPath_;
  WaitClock clock_;
  std::vector<std::string> logins_;
  // The logins whose lock this run holds.
  std::set<std::string> mine_;
};

}  // namespace request
