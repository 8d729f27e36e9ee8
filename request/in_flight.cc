#include "request/in_flight.h"

#include <fcntl.h>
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
  const auto fail = [](common::Error err) { return tl::unexpected<StateDirFailure>(StateDirFailure{false, std::move(err)}); };
  auto dir = openStateDir(place);
  if (!dir) return tl::unexpected<StateDirFailure>(std::move(dir.error()));
  InFlightRecord record(std::move(*dir), common::joinPath({place.path, kInFlightFileName}));
  common::Fd file(::openat(record.dir_.get(), kInFlightFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return record;
    return fail(common::sysError("open", record.path_, errno));
  }
  std::string data;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(common::sysError("read", record.path_, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxRecordSize) return fail(common::sysError("read", record.path_, EFBIG));
  }
  for (std::size_t start = 0; start < data.size();) {
    const std::size_t end = data.find('\0', start);
    if (end == std::string::npos) break;  // a last login cut short was never whole
    record.logins_.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return record;
}

bool InFlightRecord::holds(const std::string& login) const {
  return std::find(logins_.begin(), logins_.end(), login) != logins_.end();
}

common::Status InFlightRecord::add(const std::string& login) {
  if (holds(login)) return std::nullopt;
  logins_.push_back(login);
  return write();
}

common::Status InFlightRecord::remove(const std::string& login) {
  const auto it = std::find(logins_.begin(), logins_.end(), login);
  if (it == logins_.end()) return std::nullopt;
  logins_.erase(it);
  return write();
}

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
