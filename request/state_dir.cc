#include "request/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace request {

common::Result<common::Fd> openStateDir(const std::string& path) {
  // Made with no access for anyone else from the start, whatever the umask.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::fail(common::sysError("mkdir", path, errno));
  }
  common::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return common::fail(common::sysError("open", path, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return common::fail(common::sysError("stat", path, errno));
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    return common::fail(common::Error(path + ": owned by uid " + std::to_string(st.st_uid) +
                                      ", not by root or uid " + std::to_string(self)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return common::fail(common::Error(path + ": writable by others than its owner"));
  }
  return dir;
}

}  // namespace request
