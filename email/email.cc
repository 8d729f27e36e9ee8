#include "email/email.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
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
// handling and nothing blocked: the command itself ignores SIGPIPE, and an
// ignored signal would otherwise carry over into the program.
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
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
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
// function, the child is reaped and never left behind as a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    int status = 0;
    if (pid_ > 0) (void)wait(status);
  }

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

// Writes the whole message to the child's standard input and closes it.
// Returns 0 or the error number of the failed write. Runs on its own thread
// with SIGPIPE blocked there, so a mail program that quits without reading
// turns into an ordinary EPIPE instead of killing the command, whatever the
// rest of the process does with that signal.
int writeMessage(common::Fd fd, std::string_view message) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  int err = 0;
  while (!message.empty()) {
    ssize_t n = ::write(fd.get(), message.data(), message.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    message.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE) {
    // The broken pipe raised SIGPIPE for this thread; take it off the pending
    // set so it can never be delivered.
    const timespec noWait{};
    while (sigtimedwait(&pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  fd.reset();
  return err;
}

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

}  // namespace

common::Status sendLocalEmailVia(const std::string& program, std::string_view username,
                                 std::string_view subject, std::string_view body) {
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

  FileActions actions;
  if (actions.initError() != 0) {
    return sendError(common::sysError("prepare to start", program, actions.initError()));
  }
  for (int rc : {posix_spawn_file_actions_adddup2(actions.get(), readEnd.get(), STDIN_FILENO),
                 posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
                 posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO)}) {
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
  readEnd.reset();

  // The writer runs beside the wait, so a message larger than the pipe can
  // hold never stalls against a child that is busy reading it.
  int writeErr = 0;
  std::optional<common::Error> writerFailure;
  std::jthread writer;
  try {
    writer = std::jthread([&writeErr, &message, fd = std::move(writeEnd)]() mutable {
      writeErr = writeMessage(std::move(fd), message);
    });
  } catch (const std::system_error& e) {
    // Without a writer the child gets an empty input and still has to be waited for.
    writeEnd.reset();
    writerFailure = common::Error("start writer for " + program, common::Error(e.code().message()));
  }

  int status = 0;
  const int waitErr = child.wait(status);
  if (writer.joinable()) writer.join();

  if (waitErr != 0) return sendError(common::sysError("wait for", program, waitErr));
  if (auto ending = describeEnding(status)) return sendError(std::move(*ending));
  if (writerFailure) return sendError(std::move(*writerFailure));
  // A child that exits 0 having closed its input early has accepted the mail.
  if (writeErr != 0 && writeErr != EPIPE) return sendError(common::sysError("write to", program, writeErr));
  return std::nullopt;
}

common::Status SendLocalEmail(std::string_view username, std::string_view subject, std::string_view body) {
  return sendLocalEmailVia(std::string(config::sendmailPath), username, subject, body);
}

}  // namespace email
