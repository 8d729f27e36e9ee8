// The command's entry: identify the caller, let only administrators through,
// work the Gitea queue and then the Gemini queue, and report what stopped a
// processor as a whole in one line with exit status 1.

#include <csignal>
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
  std::vector<common::Error> errs;
  if (auto err = processGitea(root)) errs.push_back(*err);
  if (auto err = processGemini(root)) errs.push_back(*err);
  if (errs.empty()) return std::nullopt;

  std::string errMsg = "errors encountered during request processing: ";
  for (const auto& err : errs) {
    errMsg += err.text();
    errMsg += ' ';
  }
  return common::Error(errMsg);
}

}  // namespace request

int main(int argc, char** argv) {
  // A mail program that exits without reading its input must not end the run;
  // the writer sees EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: libcurl's global setup is not thread-safe.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    common::writeStderr("failed to initialise the HTTP client\n");
    return 1;
  }

  int retcode = 0;
  if (auto err = request::_main(std::span<char* const>(argv, static_cast<size_t>(argc)))) {
    common::writeStderr(err->text() + "\n");
    retcode = 1;
  }
  curl_global_cleanup();
  return retcode;
}
