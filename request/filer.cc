#include "request/filer.h"

#include <unistd.h>

#include <string>

#include "user/user.h"

namespace request {

common::Result<bool> filedByMember(const QueueEntry& entry) {
  // Only root can make root-owned entries, and the caller is an administrator.
  if (entry.owner == 0 || entry.owner == ::getuid()) return true;
  // A name with no account is no one's own request; an administrator may
  // still have filed it.
  if (auto member = user::LookupAccountByName(entry.name); member && member->uid == entry.owner) return true;
  auto owner = user::LookupAccount(entry.owner);
  if (!owner) return false;
  return user::IsAdmin(*owner);
}

common::Error filedByOther(const QueueEntry& entry) {
  std::string filer = "uid " + std::to_string(entry.owner);
  if (auto owner = user::LookupAccount(entry.owner)) filer = owner->name + " (" + filer + ")";
  return common::Error("filed by " + filer + ", not by " + entry.name + " or an admin");
}

}  // namespace request
