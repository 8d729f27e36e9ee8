// The command's entry: identify the caller, let only administrators through,
// take the lock that keeps runs apart, work the Gitea queue and then the
// Gemini queue, and report what stopped a processor as a whole in one line
// with exit status 1.

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <unistd.h>

#include "common/config.h"
#include "common/error.h"
#include "common/output.h"
#include "request/gemini.h"
#include "request/gitea.h"
#include "request/kinds.h"
#include "request/run_lock.h"
#include "request/settings.h"
#include "user/user.h"

namespace request {

// One run over every queue. Failures of single requests are reported by the
// processors themselves and never reach this function.
common::Status _main(std::span<char* const> args) {
  static_cast<void>(args);  // The command takes no options; extra arguments change nothing.

  auto account = user::LookupAccount(::getuid());
  if (!account) return account.error();

  auto admin = user::IsAdmin(*account);
  if (!admin) return admin.error();
  if (!*admin) return common::Error("must be a bramlet admin");

  const std::string root(config::requestRootPath);
  // The state belongs to the account whose files the run makes, the
  // effective one; without an entry for it there is none.
  const uid_t owner = ::geteuid();
  auto ownerAccount = owner == account->uid ? account : user::LookupAccount(owner);
  const StatePlace state =
      statePlaceFor(owner, ownerAccount ? std::optional<std::string>(ownerAccount->home) : std::nullopt);
  const Settings settings{std::string(config::homePath), state, email::defaultMailSettings(),
                          defaultGiteaClientSettings()};
  // After the gate, so that only an administrator can make runs wait. A run
  // waits for the one before it as long as that one may hold a single request
  // (a creation, its second lookup and the mail); one that is still running by
  // then is left alone, and this one touches nothing. Where the lock cannot be
  // had at all, the run goes on as runs always could: in silence where this
  // account has no state folder to be had (see StatePlace), saying so where
  // the one there cannot be used or trusted.
  const auto lockWait = std::chrono::seconds(2 * config::giteaCallTimeoutSeconds + config::mailTimeoutSeconds);
  auto lock = holdRunLock(settings.state, lockWait);
  if (!lock && !lock.error().unavailable) {
    if (lock.error().busy) return lock.error().error;
    common::writeStderr("runs are not kept apart: " + lock.error().error.text() + "\n",
                        common::Priority::warning);
  }

  std::vector<common::Error> errs;
  // The Gitea queue, then the Gemini queue: every kind's processor runs, in
  // the order of the build's table, whatever the ones before it gave.
  for (const RequestKind& kind : buildKinds()) {
    auto err = kind.processor == Processor::gitea ? processGitea(root, kind, settings)
                                                  : processGemini(root, kind, settings);
    if (err) errs.push_back(*err);
  }
  if (errs.empty()) return std::nullopt;

  std::string errMsg = "errors encountered during request processing: ";
  for (const auto& err : errs) {
    errMsg += err.text();
    errMsg += ' ';
  }
  return common::Error(errMsg);
}

}  // namespace request

namespace {

// A descriptor among 0-2 that the command was started without would be handed
// to the next file it opens, such as the connection to the Gitea server, and
// lines meant for standard error would go there. Each is opened on /dev/null
// first, so the standard streams are never anything else's.
void openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardStreams();
  // A mail program that exits without reading its input, or a standard stream
  // whose reader has gone, must not end the run: such writes see EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Started with SIGCHLD ignored, the kernel would reap the mail program on
  // its own, and waiting for it would fail after the mail went out.
  std::signal(SIGCHLD, SIG_DFL);
  // Before any thread starts: libcurl's global setup is not thread-safe.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    common::writeStderr("failed to initialise the HTTP client\n", common::Priority::err);
    return 1;
  }

  int retcode = 0;
  try {
    if (auto err = request::_main(std::span<char* const>(argv, static_cast<size_t>(argc)))) {
      common::writeStderr(err->text() + "\n", common::Priority::err);
      retcode = 1;
    }
  } catch (const std::bad_alloc&) {
    // Nothing below throws on purpose; memory running out is the one thing
    // that can, and it still ends the run with a line and a status. The line
    // is written as it is: building another string could fail again.
    constexpr std::string_view line = "out of memory\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    retcode = 1;
  }
  curl_global_cleanup();
  return retcode;
}
