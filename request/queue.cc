#include "request/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "common/path.h"

namespace request {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

namespace detail {

common::Result<std::vector<std::string>> listQueue(const std::string& dir,
                                                   const std::function<void()>& afterNamesRead) {
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return common::fail(common::sysError("open", dir, errno));

  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return common::fail(common::sysError("readdir", dir, errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the order requests are
  // handled in.
  std::sort(names.begin(), names.end());

  if (afterNamesRead) afterNamesRead();

  std::vector<std::string> present;
  present.reserve(names.size());
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Withdrawn since the directory was read: not a request any more.
      if (errno == ENOENT) continue;
      return common::fail(common::sysError("lstat", common::joinPath({dir, name}), errno));
    }
    present.push_back(std::move(name));
  }
  return present;
}

}  // namespace detail

common::Result<std::vector<std::string>> listQueue(const std::string& dir) {
  return detail::listQueue(dir, nullptr);
}

void completeRequest(const std::string& dir, const std::string& name) {
  const std::string path = common::joinPath({dir, name});
  // unlink never follows a final symbolic link, so a link entry goes and its
  // target stays. A directory refuses unlink (EISDIR on Linux, EPERM
  // elsewhere) and is removed only if empty. Failures leave the request
  // pending for the next run, which is all they mean here.
  if (::unlink(path.c_str()) == 0) return;
  if (errno == EISDIR || errno == EPERM) ::rmdir(path.c_str());
}

}  // namespace request
