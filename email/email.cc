#include "email/email.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
// This C library's header declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "common/config.h"
#include "common/fd.h"

extern char** environ;

namespace email {
namespace {

constexpr std::string_view failurePrefix = "failed to send local email";

common::Error sendError(common::Error cause) {
  return common::Error(std::string(failurePrefix), std::move(cause));
}

// Owns a posix_spawn_file_actions_t for the life of one start.
class FileActions {
 public:
  FileActions() : rc_(posix_spawn_file_actions_init(&actions_)) {}
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }

  // The error number of the initialisation, 0 when it succeeded.
  [[nodiscard]] int initError() const { return rc_; }
  [[nodiscard]] posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int rc_;
};

// Owns a posix_spawnattr_t that starts the mail program with default signal
// handling and nothing blocked (the command itself ignores SIGPIPE, and an
// ignored signal would otherwise carry over into the program), in a process
// group of its own: a Ctrl-C or a hang-up at the admin's terminal reaches the
// whole job, and the command may be holding it back until the mail it is
// handing over, the only copy of a new account's password, is through.
class SpawnAttr {
 public:
  SpawnAttr() : rc_(posix_spawnattr_init(&attr_)), initialised_(rc_ == 0) {
    if (!initialised_) return;
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    rc_ = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc_ == 0) rc_ = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc_ == 0) rc_ = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setflags(
          &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
    }
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (initialised_) posix_spawnattr_destroy(&attr_);
  }

  [[nodiscard]] int initError() const { return rc_; }
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int rc_;
  bool initialised_;
};

// A started child process, which must be waited for: whatever path leaves the
// function, the child is reaped and never left behind as a zombie. A child
// still unjudged when the function gives up on it is killed first, since
// nothing would bound its run any more.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill();
    int status = 0;
    (void)wait(status);
  }

  // An ended child that is not yet reaped keeps its pid, so this never hits
  // another process.
  void kill() const { (void)::kill(pid_, SIGKILL); }

  // Blocks until the child has ended and stores its wait status; returns 0 or
  // the error number of waitpid.
  [[nodiscard]] int wait(int& status) {
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? errno : 0;
  }

 private:
  pid_t pid_;
};

// Blocks SIGPIPE for the calling thread while it writes to the mail program,
// so that a program that quits without reading turns into an ordinary EPIPE
// instead of ending the command, whatever the rest of the process does with
// that signal. The thread's signal mask is restored when it goes.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &saved_);
    // Only a SIGPIPE that was blocked already can be pending now.
    if (sigismember(&saved_, SIGPIPE) == 1) {
      sigset_t pending;
      sigemptyset(&pending);
      pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  // Called after a write failed with EPIPE, which raised SIGPIPE for this
  // thread: takes it off the pending set so that it is never delivered. A
  // SIGPIPE that was already pending before is not ours and stays.
  void discardOwn() const {
    if (pendingBefore_) return;
    const timespec noWait{};
    while (sigtimedwait(&pipeSet_, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipeSet_{};
  sigset_t saved_{};
  bool pendingBefore_ = false;
};

// Describes how a child that did not exit with status 0 ended.
std::optional<common::Error> describeEnding(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return common::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigdescr_np(sig);
    return common::Error("killed by signal " + std::to_string(sig) +
                         (name != nullptr ? std::string(" (") + name + ")" : std::string()));
  }
  return common::Error("ended with wait status " + std::to_string(status));
}

// What became of feeding the message to the child.
struct Feed {
  // The child ended before the time limit.
  bool ended = false;
  // The error number of a failed write, 0 when none failed.
  int writeErr = 0;
  // The error number of a failed wait for the child or for room in the pipe.
  int pollErr = 0;
};

using Clock = std::chrono::steady_clock;

// Milliseconds from now to the deadline for poll, rounded up so that a wait
// never ends just short of it; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Writes the message to the child's standard input and waits for the child to
// end, both in this thread: the write end of a message longer than PIPE_BUF
// is non-blocking and polled beside the child's pidfd, so a message larger
// than the pipe holds goes in as the child makes room, and a child that ends,
// reading or not, is seen at once.
// The input is closed as soon as the whole message is in it, or the child has
// closed its end, or the child has ended; whatever is unwritten then is
// dropped, as when a child closes its input early. Returns at the deadline at
// the latest, with the child possibly still running.
Feed feedAndWait(common::Fd writeEnd, const common::Fd& pidfd, std::string_view message,
                 Clock::time_point deadline) {
  Feed feed;
  SigpipeBlock sigpipe;
  for (;;) {
    while (writeEnd.valid() && !message.empty()) {
      const ssize_t n = ::write(writeEnd.get(), message.data(), message.size());
      if (n >= 0) {
        message.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        feed.writeErr = errno;
        if (feed.writeErr == EPIPE) sigpipe.discardOwn();
        writeEnd.reset();
      }
    }
    if (message.empty()) writeEnd.reset();

    std::array<pollfd, 2> fds{pollfd{pidfd.get(), POLLIN, 0}, pollfd{writeEnd.get(), POLLOUT, 0}};
    const int timeout = millisecondsUntil(deadline);
    const int r = ::poll(fds.data(), writeEnd.valid() ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      feed.pollErr = errno;
      return feed;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      feed.ended = true;
      return feed;
    }
    // Checked whatever poll saw: a child that keeps taking a trickle of a
    // long message must not run past the limit either.
    if (timeout == 0) return feed;
  }
}

// /dev/null, where the mail program's output and errors go: opened once and
// kept for the run, above the standard streams so that the dup2s onto them in
// the child never overwrite it. Opened in the child for every mail, it cost a
// path lookup while the command waited for the child to start.
common::Result<int> devNull() {
  static common::Fd held;
  if (held.valid()) return held.get();
  common::Fd opened(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (opened.valid() && opened.get() <= STDERR_FILENO) {
    opened = common::Fd(::fcntl(opened.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  }
  if (!opened.valid()) return common::fail(common::sysError("open", "/dev/null", errno));
  held = std::move(opened);
  return held.get();
}

}  // namespace

MailSettings defaultMailSettings() {
  return MailSettings{std::string(config::sendmailPath), config::mailTimeoutSeconds};
}

common::Status SendLocalEmail(const MailSettings& settings, std::string_view username, std::string_view subject,
                              std::string_view body) {
  const std::string& program = settings.program;
  // The mail program would take such a recipient for an option.
  if (!username.empty() && username.front() == '-') {
    return sendError(common::Error("recipient " + std::string(username) + " begins with \"-\""));
  }

  std::string message = "Subject: ";
  message += subject;
  message += "\n\n";
  message += body;

  // Both ends are close-on-exec, so only the copy placed on the child's
  // standard input survives into the mail program; a stray copy of the write
  // end in the child would keep it from ever seeing the end of the message.
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return sendError(common::sysError("pipe", errno));
  common::Fd readEnd(ends[0]);
  common::Fd writeEnd(ends[1]);
  // A fresh pipe takes PIPE_BUF bytes at once, so a message no longer than
  // that (a welcome mail) goes in with one plain write. A longer one is
  // written as the child makes room, which needs the write end non-blocking;
  // the flag is on the write end's own open file, not on the child's end.
  if (message.size() > PIPE_BUF && ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return sendError(common::sysError("pipe", errno));
  }

  const auto null = devNull();
  if (!null) return sendError(null.error());
  FileActions actions;
  if (actions.initError() != 0) {
    return sendError(common::sysError("prepare to start", program, actions.initError()));
  }
  // The program gets its three streams and nothing else: whatever else the
  // command holds open without close-on-exec (a library's socket to the Gitea
  // server, say) is closed in the child before it starts.
  for (int rc : {posix_spawn_file_actions_adddup2(actions.get(), readEnd.get(), STDIN_FILENO),
                 posix_spawn_file_actions_adddup2(actions.get(), *null, STDOUT_FILENO),
                 posix_spawn_file_actions_adddup2(actions.get(), *null, STDERR_FILENO),
                 posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)}) {
    if (rc != 0) return sendError(common::sysError("prepare to start", program, rc));
  }

  SpawnAttr attr;
  if (attr.initError() != 0) return sendError(common::sysError("prepare to start", program, attr.initError()));

  std::string recipient(username);
  std::array<char*, 3> argv{const_cast<char*>(program.c_str()), recipient.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn reports its failure, including a failed exec, in its return
  // value; errno carries nothing here.
  const int spawnRc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (spawnRc != 0) return sendError(common::sysError("start", program, spawnRc));
  Child child(pid);
  // The limit counts from the start, so it bounds writing and waiting together.
  constexpr long maxTimeoutSeconds = 100L * 365 * 24 * 3600;
  const auto deadline =
      Clock::now() + std::chrono::seconds(std::clamp(settings.timeoutSeconds, 0L, maxTimeoutSeconds));
  readEnd.reset();

  common::Fd pidfd(::pidfd_open(pid, 0));
  if (!pidfd.valid()) return sendError(common::sysError("watch", program, errno));

  const Feed feed = feedAndWait(std::move(writeEnd), pidfd, message, deadline);
  if (feed.pollErr != 0) return sendError(common::sysError("wait for", program, feed.pollErr));
  if (!feed.ended) child.kill();

  int status = 0;
  const int waitErr = child.wait(status);
  if (waitErr != 0) return sendError(common::sysError("wait for", program, waitErr));
  // A program that ended on its own just as the limit passed is judged by
  // how it ended.
  if (!feed.ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    return sendError(common::Error("no answer within " + std::to_string(settings.timeoutSeconds) + " s, killed"));
  }
  if (auto ending = describeEnding(status)) return sendError(std::move(*ending));
  // A child that exits 0 having closed its input early has accepted the mail.
  if (feed.writeErr != 0 && feed.writeErr != EPIPE) {
    return sendError(common::sysError("write to", program, feed.writeErr));
  }
  return std::nullopt;
}

common::Status SendLocalEmail(std::string_view username, std::string_view subject, std::string_view body) {
  return SendLocalEmail(defaultMailSettings(), username, subject, body);
}

}  // namespace email
