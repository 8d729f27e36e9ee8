#include "user/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/config.h"

namespace user {
namespace {

// Starting size for the reentrant database lookups' string buffer; it doubles
// whenever the entry does not fit.
size_t initialBufferSize(int sysconfName) {
  long hint = ::sysconf(sysconfName);
  return hint > 0 ? static_cast<size_t>(hint) : 1024;
}

// The reentrant lookups return the reason as their result, but some NSS
// implementations return -1 and leave the reason in errno instead.
int lookupErrno(int rc) { return rc == -1 ? errno : rc; }

// "Not found" is a zero result with no entry; some implementations report it
// as ENOENT instead.
bool notFound(int err) { return err == 0 || err == ENOENT; }

// The id of the group called `name`.
common::Result<gid_t> lookupGroupId(std::string_view name) {
  const std::string key(name);
  std::vector<char> buf(initialBufferSize(_SC_GETGR_R_SIZE_MAX));
  while (true) {
    group entry{};
    group* found = nullptr;
    errno = 0;
    int err = lookupErrno(::getgrnam_r(key.c_str(), &entry, buf.data(), buf.size(), &found));
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && found != nullptr) return found->gr_gid;
    if (notFound(err)) return common::fail(common::Error("unknown group " + key));
    return common::fail(common::sysError("getgrnam_r", key, err));
  }
}

// Every group id the group list reports for the login, the primary group
// included.
common::Result<std::vector<gid_t>> groupList(const Account& account) {
  // Start with room for a typical account; the list is re-read with the size
  // the platform asks for until it fits.
  std::vector<gid_t> groups(64);
  while (true) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // A failure that does not ask for more room than it had is not a size
    // problem; retrying would loop for ever.
    if (count <= static_cast<int>(groups.size())) {
      return common::fail(common::Error("getgrouplist " + account.name + ": group list unavailable"));
    }
    groups.resize(static_cast<size_t>(count));
  }
}

}  // namespace

common::Result<Account> LookupAccount(uid_t uid) {
  std::vector<char> buf(initialBufferSize(_SC_GETPW_R_SIZE_MAX));
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    errno = 0;
    int err = lookupErrno(::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found));
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && found != nullptr) return Account{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
    if (notFound(err)) return common::fail(common::Error("unknown user id " + std::to_string(uid)));
    return common::fail(common::sysError("getpwuid_r", std::to_string(uid), err));
  }
}

common::Result<bool> IsAdmin(const Account& account) {
  auto adminGid = lookupGroupId(config::adminGroup);
  if (!adminGid) return common::fail(common::Error("failed to get admin group info", adminGid.error()));

  auto groups = groupList(account);
  if (!groups) return common::fail(common::Error("failed to get groups info", groups.error()));

  // Membership is a matter of group id, compared as decimal text, so another
  // group name carrying the admin group's id counts as well.
  const std::string adminId = std::to_string(*adminGid);
  for (gid_t gid : *groups) {
    if (std::to_string(gid) == adminId) return true;
  }
  return false;
}

}  // namespace user
