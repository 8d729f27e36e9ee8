/*
 * Takes an exclusive flock on a file inside the state folder, polling until a deadline. The folder
 * is opened first, the file is opened relative to that descriptor and checked, and only then is
 * the lock tried. The polling loop reads time and pauses only through the WaitClock it is given.
 */
#include "request/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "request/state_dir.h"

namespace request {

namespace {

constexpr std::chrono::milliseconds pollInterval{100};

// Leaves both flags false, so the caller sees neither a held lock nor an optional place to go
// without, but an error.
tl::unexpected<RunLockFailure> unavailable(common::Error err) {
  return tl::unexpected<RunLockFailure>(RunLockFailure{false, false, std::move(err)});
}

}  // namespace

WaitClock steadyWaitClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

int takeWithin(const std::function<int()>& attempt, std::chrono::milliseconds wait, const WaitClock& clock) {
  const auto deadline = clock.now() + wait;
  while (true) {
    const int err = attempt();
    // An interrupted attempt is repeated at once, with no pause or deadline check.
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    // Checked after the attempt, so a zero wait still gets one try; 1250 ms gives tries at 0, 100,
    // up to 1300 ms.
    if (clock.now() >= deadline) return EWOULDBLOCK;
    clock.sleep(pollInterval);
  }
}

common::Error heldByAnotherRun(const std::string& path, std::chrono::milliseconds wait) {
  // Truncates to whole seconds: 1250 ms reads as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return common::Error("another run holds " + path + " (waited " + std::to_string(seconds) + " s)");
}

tl::expected<common::Fd, RunLockFailure> holdRunLock(const StatePlace& place, std::chrono::milliseconds wait,
                                                     const WaitClock& clock) {
  auto dir = openStateDir(place);
  if (!dir) {
    return tl::unexpected<RunLockFailure>(RunLockFailure{false, dir.error().unavailable, std::move(dir.error().error)});
  }
  const std::string path = place.path + "/lock";
  // The folder is trusted (nobody else can write to it), so what is there is
  // the command's own; a link or anything but a plain file is still refused.
  common::Fd file(::openat(dir->get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!file.valid()) return unavailable(common::sysError("open", path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unavailable(common::sysError("stat", path, errno));
  // O_NOFOLLOW stops links only; a FIFO can still open.
  if (!S_ISREG(st.st_mode)) return unavailable(common::Error(path + ": not a regular file"));

  // LOCK_NB keeps flock from blocking past the deadline.
  const int err = takeWithin([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }, wait, clock);
  if (err == EWOULDBLOCK) return tl::unexpected<RunLockFailure>(RunLockFailure{true, false, heldByAnotherRun(path, wait)});
  if (err != 0) return unavailable(common::sysError("flock", path, err));
  return file;
}

}  // namespace request
