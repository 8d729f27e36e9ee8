#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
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
// Each change reads the record anew under a lock on the folder, so that runs
// that overlap (one that could not take the run lock) keep each other's
// logins.
inline constexpr const char* kInFlightFileName = "creations-in-flight";

class InFlightRecord {
 public:
  // Reads the record in the state folder of place (see openStateDir); a
  // missing file is an empty record. A failure to read it is not unavailable:
  // only a folder that could not be had is.
  [[nodiscard]] static tl::expected<InFlightRecord, StateDirFailure> open(const StatePlace& place);

  [[nodiscard]] bool holds(const std::string& login) const;
  // Adds or removes login and writes the record to disk before returning.
  [[nodiscard]] common::Status add(const std::string& login);
  [[nodiscard]] common::Status remove(const std::string& login);

 private:
  InFlightRecord(common::Fd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  // Reads the record from disk into logins_.
  [[nodiscard]] common::Status load();
  // Adds (present) or removes login, from the record as it is on disk now.
  [[nodiscard]] common::Status change(const std::string& login, bool present);
  [[nodiscard]] common::Status write();

  common::Fd dir_;
  std::string path_;
  std::vector<std::string> logins_;
};

}  // namespace request
