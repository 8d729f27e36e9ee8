#include "request/in_flight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "common/path.h"
#include "common/write.h"

namespace request {
namespace {

constexpr const char* kNewFileName = "creations-in-flight.new";
// A record holds a few logins; anything far larger is not one this command wrote.
constexpr std::size_t kMaxRecordSize = 16 * 1024 * 1024;

// The byte of the lock file whose lock a change takes; each login's is past it.
constexpr off_t kChangeByte = 0;

// The byte of the lock file whose lock stands for login's creation: one of
// 2^62 by the login's FNV-1a hash, the same in every run and release. Two
// logins that share one only make a creation cut off look like one still
// going while the other's is, and the run after tells it.
off_t loginByte(const std::string& login) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : login) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<off_t>(1 + (hash >> 2));
}

// An open file description's own lock on one byte (not the process's, as
// F_SETLK's would be): two records open in one process keep apart as two runs do.
int lockByte(int fd, off_t byte, bool take) {
  struct flock lk {};
  lk.l_type = take ? F_WRLCK : F_UNLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  lk.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
  return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
}

}  // namespace

InFlightRecord::InFlightRecord(common::Fd dir, common::Fd lock, const std::string& folder, WaitClock clock)
    : dir_(std::move(dir)),
      lock_(std::move(lock)),
      path_(common::joinPath({folder, kInFlightFileName})),
      lockPath_(common::joinPath({folder, kInFlightLockName})),
      clock_(std::move(clock)) {}

tl::expected<InFlightRecord, StateDirFailure> InFlightRecord::open(const StatePlace& place, WaitClock clock) {
  const auto failed = [](common::Error err) {
    return tl::unexpected<StateDirFailure>(StateDirFailure{false, std::move(err)});
  };
  auto dir = openStateDir(place);
  if (!dir) return tl::unexpected<StateDirFailure>(std::move(dir.error()));
  const std::string lockPath = common::joinPath({place.path, kInFlightLockName});
  // The folder is trusted, so what is there is the account's own; still only
  // a plain file that nobody else can open is a lock nobody else can hold.
  common::Fd lock(
      ::openat(dir->get(), kInFlightLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!lock.valid()) return failed(common::sysError("open", lockPath, errno));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return failed(common::sysError("stat", lockPath, errno));
  if (!S_ISREG(st.st_mode)) return failed(common::Error(lockPath + ": not a regular file"));
  if (st.st_uid != ::geteuid()) {
    return failed(common::Error(lockPath + ": owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                                std::to_string(::geteuid())));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return failed(common::Error(lockPath + ": others can open it too"));

  InFlightRecord record(std::move(*dir), std::move(lock), place.path, std::move(clock));
  if (auto err = record.load()) return failed(std::move(*err));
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

bool InFlightRecord::recorded(const std::string& login) const {
  return std::find(logins_.begin(), logins_.end(), login) != logins_.end();
}

int InFlightRecord::lockLogin(const std::string& login, bool take) const {
  return lockByte(lock_.get(), loginByte(login), take);
}

InFlight InFlightRecord::creation(const std::string& login) {
  if (mine_.contains(login)) return InFlight::none;
  const int err = lockLogin(login, true);
  if (err == EWOULDBLOCK) return InFlight::inAnotherRun;
  if (err == 0) {
    // With the login's lock had, whoever recorded it has ended; the record
    // is read again under it, as that run may have cleared it since.
    if (load() || !recorded(login)) {
      static_cast<void>(lockLogin(login, false));
      return InFlight::none;
    }
  } else if (!recorded(login)) {
    // Where no lock can be had at all, the record as it was read must do.
    return InFlight::none;
  }
  mine_.insert(login);
  return InFlight::leftBehind;
}

common::Status InFlightRecord::add(const std::string& login, bool* inAnotherRun) {
  if (inAnotherRun != nullptr) *inAnotherRun = false;
  if (!mine_.contains(login)) {
    // Taken before the login is written, and given back only once it is
    // cleared: whoever finds the login recorded and its lock free knows
    // that the run that recorded it has ended.
    const int err = lockLogin(login, true);
    if (err == EWOULDBLOCK) {
      if (inAnotherRun != nullptr) *inAnotherRun = true;
      return std::nullopt;
    }
    if (err != 0) return common::sysError("fcntl", lockPath_, err);
    mine_.insert(login);
  }
  return change(login, true);
}

common::Status InFlightRecord::remove(const std::string& login) {
  if (!mine_.contains(login)) return std::nullopt;
  auto err = change(login, false);
  static_cast<void>(lockLogin(login, false));
  mine_.erase(login);
  return err;
}

common::Status InFlightRecord::change(const std::string& login, bool present) {
  const int err = takeWithin([&] { return lockByte(lock_.get(), kChangeByte, true); }, kInFlightChangeWait, clock_);
  if (err == EWOULDBLOCK) return heldByAnotherRun(lockPath_, kInFlightChangeWait);
  if (err != 0) return common::sysError("fcntl", lockPath_, err);
  struct Unlock {
    int fd;
    ~Unlock() { static_cast<void>(lockByte(fd, kChangeByte, false)); }
  } unlock{lock_.get()};
  if (auto loadErr = load()) return loadErr;
  const auto it = std::find(logins_.begin(), logins_.end(), login);
  if ((it != logins_.end()) == present) return std::nullopt;
  if (present) {
    logins_.push_back(login);
  } else {
    logins_.erase(it);
  }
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
