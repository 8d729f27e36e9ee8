/*
 * Judges a folder by the owner, then the mode bits, of a stat result the caller supplies.
 */
#include "common/trust.h"

#include <unistd.h>

namespace common {

Status checkTrustedFolder(const std::string& folder, const struct stat& st) {
  const uid_t self = ::geteuid();
  const std::string owner = "uid " + std::to_string(st.st_uid);
  if (st.st_uid != 0 && st.st_uid != self) {
    return Error(folder + ": owned by " + owner + ", not by root or uid " + std::to_string(self));
  }
  // Group write alone is enough to refuse, so 0775 fails even for root.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(folder + ": owned by " + owner + " but writable by others too");
  }
  return std::nullopt;
}

}  // namespace common
