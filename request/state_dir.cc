#include "request/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/trust.h"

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
  if (auto err = common::checkTrustedFolder(path, st)) return common::fail(std::move(*err));
  return dir;
}

}  // namespace request
