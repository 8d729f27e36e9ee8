#include "email/email.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/support/support.h"

namespace email {
namespace {

namespace fs = std::filesystem;

constexpr size_t oneMiB = 1024 * 1024;

// What a new pipe holds before a writer has to wait.
size_t pipeCapacity() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return oneMiB;
  common::Fd readEnd(ends[0]);
  common::Fd writeEnd(ends[1]);
  const int size = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
  return size > 0 ? static_cast<size_t>(size) : oneMiB;
}

using support::readFile;

// A fresh directory per test holding the fake mail programs and what they record.
class SendLocalEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // The command must survive a mail program that quits early even when
    // nothing in the process ignores SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
  }
  // Writes an executable /bin/sh script whose body may use $D, the test directory.
  fs::path writeProgram(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    fs::path path = dir_ / name;
    support::writeScript(path, "D='" + dir_.string() + "'\n" + body, perms);
    return path;
  }

  // The build's settings with another mail program.
  static MailSettings via(const fs::path& program) {
    MailSettings settings = defaultMailSettings();
    settings.program = program.string();
    return settings;
  }

  support::TempDir tmp_{"email_test"};
  fs::path dir_;
};

TEST_F(SendLocalEmailTest, HandsOverExactlySubjectLineEmptyLineAndBody) {
  const fs::path program = writeProgram("sendmail", "cat > \"$D/message\"");
  struct Case {
    std::string subject, body, expected;
  };
  const Case cases[] = {
      {"gemini", "hi alice!\n\nwelcome", "Subject: gemini\n\nhi alice!\n\nwelcome"},
      {"gitea", "", "Subject: gitea\n\n"},
      {"", "ends with a line feed\n", "Subject: \n\nends with a line feed\n"},
      // Nothing is encoded, wrapped or converted.
      {"caf\xc3\xa9", "crlf\r\nstays\r\n\ttab", "Subject: caf\xc3\xa9\n\ncrlf\r\nstays\r\n\ttab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove(dir_ / "message");
    EXPECT_EQ(SendLocalEmail(via(program), "alice", c.subject, c.body), std::nullopt);
    EXPECT_EQ(readFile(dir_ / "message"), c.expected);
  }
}

// Restores the working directory and an environment variable when the test ends.
class ProcessStateGuard {
 public:
  ProcessStateGuard() : cwd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;
  ~ProcessStateGuard() {
    ::unsetenv("EMAIL_TEST_MARK");
    if (cwd_.valid()) (void)::fchdir(cwd_.get());
  }

 private:
  common::Fd cwd_;
};

TEST_F(SendLocalEmailTest, StartsTheProgramDirectlyWithOneArgumentTheEnvironmentAndTheWorkingDirectory) {
  const fs::path program = writeProgram("sendmail",
                                        "printf '%s\\n' \"$0\" > \"$D/argv0\"\n"
                                        "printf '%s\\n' \"$#\" \"$@\" > \"$D/args\"\n"
                                        "printf '%s' \"$EMAIL_TEST_MARK\" > \"$D/env\"\n"
                                        "pwd -P > \"$D/cwd\"\n"
                                        "cat > /dev/null");
  const fs::path work = dir_ / "work dir";
  fs::create_directory(work);
  ProcessStateGuard guard;
  ASSERT_EQ(::setenv("EMAIL_TEST_MARK", "a b=c", 1), 0);
  ASSERT_EQ(::chdir(work.c_str()), 0);

  // A shell would split this recipient and run the substitution.
  const std::string recipient = "bob $(touch \"$D/shell-ran\") 'q' *";
  EXPECT_EQ(SendLocalEmail(via(program), recipient, "s", "b"), std::nullopt);

  EXPECT_EQ(readFile(dir_ / "argv0"), program.string() + "\n");
  EXPECT_EQ(readFile(dir_ / "args"), "1\n" + recipient + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "shell-ran"));
  EXPECT_EQ(readFile(dir_ / "env"), "a b=c");
  EXPECT_EQ(readFile(dir_ / "cwd"), fs::canonical(work).string() + "\n");
}

// The descriptors this process holds without close-on-exec, above the
// standard three: those exec alone would hand to a child.
std::set<int> inheritableDescriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST_F(SendLocalEmailTest, ChildGetsItsThreeStreamsAndNoOtherDescriptor) {
  // The standard three as the program got them, then every descriptor it holds
  // (the listing adds one of its own, on /proc/PID/fd).
  const fs::path program = writeProgram("sendmail",
                                        "std=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                        "printf '%s\\n' \"$std\" > \"$D/std\"\n"
                                        "exec ls -l /proc/self/fd/ > \"$D/fds\"");
  // Descriptors a library might leave open without close-on-exec, as libcurl
  // does with its connection: a file, a socket, and one far up.
  common::Fd file(::open("/dev/null", O_RDONLY));
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
  common::Fd sock0(pair[0]);
  common::Fd sock1(pair[1]);
  common::Fd high(::fcntl(file.get(), F_DUPFD, 200));
  ASSERT_TRUE(file.valid() && high.valid());
  const std::set<int> held = inheritableDescriptors();
  for (int fd : {file.get(), sock0.get(), sock1.get(), high.get()}) ASSERT_TRUE(held.count(fd) == 1) << fd;

  ASSERT_EQ(SendLocalEmail(via(program), "alice", "s", "a body"), std::nullopt);

  const std::string std = readFile(dir_ / "std");
  EXPECT_EQ(std.rfind("pipe:[", 0), 0U) << std;
  EXPECT_EQ(std.substr(std.find('\n') + 1), "/dev/null\n/dev/null\n");

  std::set<int> seen;
  std::istringstream lines(readFile(dir_ / "fds"));
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd") continue;
    const size_t nameStart = line.rfind(' ', arrow - 1) + 1;
    seen.insert(std::stoi(line.substr(nameStart, arrow - nameStart)));
  }
  EXPECT_EQ(seen, (std::set<int>{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})) << readFile(dir_ / "fds");
}

TEST_F(SendLocalEmailTest, ReportsHowTheProgramEndedAheadOfTheBrokenInput) {
  struct Case {
    std::string body, expected;
  };
  const Case cases[] = {
      {"exit 1", "failed to send local email: exit status 1"},
      {"cat > /dev/null; exit 75", "failed to send local email: exit status 75"},
      {"kill -KILL $$", "failed to send local email: killed by signal 9 (Killed)"},
      {"cat > /dev/null; kill -TERM $$", "failed to send local email: killed by signal 15 (Terminated)"},
  };
  // A short message goes in with one write; one larger than a pipe holds
  // breaks the pipe of a program that does not read it.
  for (const std::string& body : {std::string("b"), std::string(oneMiB, 'x')}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body + ", body of " + std::to_string(body.size()));
      const fs::path program = writeProgram("sendmail", c.body);
      const common::Status err = SendLocalEmail(via(program), "alice", "s", body);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), c.expected);
    }
  }
}

TEST_F(SendLocalEmailTest, ProgramThatAcceptsWithoutReadingEverythingIsASuccess) {
  for (const std::string& body : {std::string("a short body"), std::string(oneMiB, 'y')}) {
    for (const std::string script : {"exit 0", "head -c 10 > \"$D/head\"; exit 0"}) {
      SCOPED_TRACE(script + ", body of " + std::to_string(body.size()));
      fs::remove(dir_ / "head");
      const fs::path program = writeProgram("sendmail", script);
      // A SIGPIPE reaching this process would end the test binary here.
      EXPECT_EQ(SendLocalEmail(via(program), "alice", "s", body), std::nullopt);
      // Nor is one left pending or the signal left blocked, to strike later.
      sigset_t set;
      ASSERT_EQ(sigpending(&set), 0);
      EXPECT_EQ(sigismember(&set, SIGPIPE), 0);
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &set), 0);
      EXPECT_EQ(sigismember(&set, SIGPIPE), 0);
    }
    EXPECT_EQ(readFile(dir_ / "head"), "Subject: s");
  }
}

TEST_F(SendLocalEmailTest, ProgramThatEndsWhileItsOwnChildKeepsTheInputUnreadIsASuccess) {
  // The program leaves a process of its own holding its input, which never
  // reads it; the mail is done when the program exits, not when that input
  // closes.
  // The shell gives a background job /dev/null as its input unless the input
  // is handed over through another descriptor.
  const fs::path program =
      writeProgram("sendmail", "exec 3<&0; sleep 600 <&3 3<&- & echo $! > \"$D/pid\"; exit 0");
  const std::string body(pipeCapacity() * 4, 'w');
  EXPECT_EQ(SendLocalEmail(via(program), "alice", "s", body), std::nullopt);
  const pid_t pid = std::stoi(readFile(dir_ / "pid"));
  // The case holds only if that process really kept the message's pipe.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string().rfind("pipe:", 0), 0u);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
}

TEST_F(SendLocalEmailTest, MessageLargerThanThePipeReachesAProgramThatReadsItSlowly) {
  std::string body;
  for (size_t i = 0; body.size() < pipeCapacity() * 4; ++i) body += "line " + std::to_string(i) + "\n";
  const std::string scripts[] = {
      "cat > \"$D/message\"",
      // Starts reading only once the pipe has long been full.
      "sleep 0.3; cat > \"$D/message\"",
      // Takes one pipeful, pauses with the pipe full again, then the rest.
      "{ dd bs=65536 count=1 iflag=fullblock status=none; sleep 0.3; cat; } > \"$D/message\"",
      // One byte per read.
      "dd bs=1 status=none of=\"$D/message\"",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    fs::remove(dir_ / "message");
    const fs::path program = writeProgram("sendmail", script);
    EXPECT_EQ(SendLocalEmail(via(program), "alice", "big", body), std::nullopt);
    EXPECT_EQ(readFile(dir_ / "message"), "Subject: big\n\n" + body);
  }
}

TEST_F(SendLocalEmailTest, ProgramStillRunningAtTheLimitIsKilledAndReaped) {
  struct Case {
    std::string script;
    std::string recorded;  // what it read before it stopped
  };
  const std::string body(pipeCapacity() * 4, 'z');
  // Each records its pid and keeps it into the endless sleep.
  const Case cases[] = {
      // Reads the whole message, then never ends.
      {"echo $$ > \"$D/pid\"; cat > \"$D/message\"; exec sleep 600", "Subject: s\n\n" + body},
      // Never reads: the message does not fit the pipe, so the writing waits too.
      {"echo $$ > \"$D/pid\"; : > \"$D/message\"; exec sleep 600", ""},
      // Closes its input at once and never ends.
      {"echo $$ > \"$D/pid\"; : > \"$D/message\"; exec sleep 600 <&-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path program = writeProgram("sendmail", c.script);
    MailSettings settings = via(program);
    settings.timeoutSeconds = 1;
    const common::Status err = SendLocalEmail(settings, "alice", "s", body);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "failed to send local email: no answer within 1 s, killed");
    EXPECT_EQ(readFile(dir_ / "message"), c.recorded);
    // Reaped: this process has no child left, not even a zombie; and gone.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    const pid_t pid = std::stoi(readFile(dir_ / "pid"));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(SendLocalEmailTest, ProgramThatCannotBeStarted) {
  const fs::path missing = dir_ / "no such dir" / "sendmail";
  const fs::path notExecutable = writeProgram("sendmail", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program, expected;
  };
  const Case cases[] = {
      {missing.string(), "failed to send local email: start " + missing.string() + ": No such file or directory"},
      {notExecutable.string(), "failed to send local email: start " + notExecutable.string() + ": Permission denied"},
      // No search path: a bare name is not looked up in PATH.
      {"sh", "failed to send local email: start sh: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const common::Status err = SendLocalEmail(via(c.program), "alice", "s", "b");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), c.expected);
  }
}

TEST_F(SendLocalEmailTest, RecipientBeginningWithDashIsRefusedBeforeAnythingStarts) {
  const fs::path program = writeProgram("sendmail", "touch \"$D/started\"");
  for (const std::string recipient : {"-x", "-", "--", "-oi alice"}) {
    SCOPED_TRACE(recipient);
    const common::Status err = SendLocalEmail(via(program), recipient, "s", "b");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "failed to send local email: recipient " + recipient + " begins with \"-\"");
  }
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  // The same program does start for an ordinary recipient, so the check above can fail.
  EXPECT_EQ(SendLocalEmail(via(program), "a-lice", "s", "b"), std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / "started"));
}

}  // namespace
}  // namespace email
