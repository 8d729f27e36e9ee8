#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace user {

// A host account as the system user database records it.
struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
  // The home directory the database records (pw_dir), never $HOME.
  std::string home;
};

// The user database entry for `uid`. An id with no entry gives the error
// "unknown user id UID"; a failed lookup gives the platform's reason.
[[nodiscard]] common::Result<Account> LookupAccount(uid_t uid);

// Whether `account` belongs to the administrators' group (config::adminGroup),
// by group id: as primary group or as any group the system's group list
// reports for the login. Errors begin "failed to get admin group info: " when
// the group cannot be looked up or does not exist (the account's groups are
// then not asked for), and "failed to get groups info: " when the account's
// group list cannot be read.
[[nodiscard]] common::Result<bool> IsAdmin(const Account& account);

}  // namespace user
