#include "request/in_flight.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/path.h"
#include "common/write.h"

namespace request {
namespace {

constexpr const char* kNewFileName = "creations-in-flight.new";
// A record holds a few logins; anything far larger is not one this command wrote.
constexpr std::size_t kMaxRecordSize = 16 * 1024 * 1024;

}  // namespace

tl::expected<InFlightRecord, StateDirFailure> InFlightRecord::open(const StatePlace& place) {
  auto dir = openStateDir(place);
  if (!dir) return tl::unexpected<StateDirFailure>(std::move(dir.error()));
  InFlightRecord record(std::move(*dir), common::joinPath({place.path, kInFlightFileName}));
  if (auto err = record.load()) return tl::unexpected<StateDirFailure>(StateDirFailure{false, std::move(*err)});
  return record;
}

common::Status InFlightRecord::load() {
  logins_.clear();
  common::Fd file(::openat(dir_.get(), kInFlightFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return common::sysError("open", path_, errno);
  }
  std::string data;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::sysError("read", path_, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxRecordSize) return common::sysError("read", path_, EFBIG);
  }
  for (std::size_t start = 0; start < data.size();) {
    const std::size_t end = data.find('\0', start);
    if (end == std::string::npos) break;  // a last login cut short was never whole
    logins_.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return std::nullopt;
}

bool InFlightRecord::holds(const std::string& login) const {
  return std::find(logins_.begin(), logins_.end(), login) != logins_.end();
}

common::Status InFlightRecord::change(const std::string& login, bool present) {
  // Runs are kept apart by their lock, but one that could not take it (a
  // lock file that cannot be used) may overlap another: each change starts
  // from what is on disk now, under a lock on the folder, so that neither
  // writes back a record that has lost the other's logins.
  if (::flock(dir_.get(), LOCK_EX) != 0) return common::sysError("flock", path_.substr(0, path_.rfind('/')), errno);
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{dir_.get()};
  if (auto err = load()) return err;
  const auto it = std::find(logins_.begin(), logins_.end(), login);
  if ((it != logins_.end()) == present) return std::nullopt;
  if (present) {
    logins_.push_back(login);
  } else {
    logins_.erase(it);
  }
  return write();
}

common::Status InFlightRecord::add(const std::string& login) { return change(login, true); }

common::Status InFlightRecord::remove(const std::string& login) { return change(login, false); }

common::Status InFlightRecord::write() {
  const std::string folder = path_.substr(0, path_.rfind('/'));
  if (logins_.empty()) {
    if (::unlinkat(dir_.get(), kInFlightFileName, 0) != 0 && errno != ENOENT) {
      return common::sysError("unlink", path_, errno);
    }
  } else {
    const std::string newPath = path_ + ".new";
    // Whatever a cut-off run left under the new name goes first; O_EXCL then
    // makes sure the file written is this one, never a link planted there.
    if (::unlinkat(dir_.get(), kNewFileName, 0) != 0 && errno != ENOENT) {
      return common::sysError("unlink", newPath, errno);
    }
    common::Fd file(::openat(dir_.get(), kNewFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return common::sysError("open", newPath, errno);
    std::string data;
    for (const std::string& login : logins_) {
      data += login;
      data += '\0';
    }
    if (auto err = common::writeAll(file.get(), data, newPath)) return err;
    if (::fsync(file.get()) != 0) return common::sysError("fsync", newPath, errno);
    if (::renameat(dir_.get(), kNewFileName, dir_.get(), kInFlightFileName) != 0) {
      return common::sysError("rename", newPath, errno);
    }
  }
  // The rename or the removal is on disk only once the folder is.
  if (::fsync(dir_.get()) != 0) return common::sysError("fsync", folder, errno);
  return std::nullopt;
}

}  // namespace request
