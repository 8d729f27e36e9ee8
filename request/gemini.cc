#include "request/gemini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/config.h"
#include "common/output.h"
#include "common/path.h"
#include "email/email.h"
#include "request/filer.h"
#include "request/queue.h"

namespace request {
namespace {

std::string welcomeBody(const std::string& username) {
  return "hi " + username +
         "!\n"
         "\n"
         "you requested a gemini space on the bramlet. this space has been activated and anything you do in "
         "your public_gemini directory should now be reflected by the server.\n"
         "\n"
         "if you did _not_ request this, please let an admin know.";
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

GeminiPaths defaultGeminiPaths() {
  return GeminiPaths{std::string(config::homePath), std::string(config::geminiUsersPath),
                     std::string(config::sendmailPath)};
}

common::Status linkGemini(const std::string& username, const GeminiPaths& paths) {
  // The home directory is always homePath/LOGIN, whatever the user database says.
  const std::string pgPath = common::joinPath({paths.homePath, username, "public_gemini"});
  const std::string geminiPath = common::joinPath({paths.geminiUsersPath, username});

  if (!pathExists(pgPath)) return common::Error("public_gemini missing for " + username);
  // A name already there is left alone, wherever it points. A dangling link
  // reads as absent, so creating over it fails and is reported.
  if (!pathExists(geminiPath) && ::symlink(pgPath.c_str(), geminiPath.c_str()) != 0) {
    return common::Error("failed to link public_gemini for " + username,
                         common::sysError("symlink", pgPath + " " + geminiPath, errno));
  }
  return email::SendLocalEmail({paths.sendmailPath, config::mailTimeoutSeconds}, username, "gemini", welcomeBody(username));
}

common::Status linkGemini(const std::string& username) { return linkGemini(username, defaultGeminiPaths()); }

common::Status processGemini(const std::string& requestRootPath, const GeminiPaths& paths) {
  const std::string rp = common::joinPath({requestRootPath, "gemini"});
  auto entries = listQueue(rp);
  if (!entries) return common::Error("failed to list directory " + rp, std::move(entries.error()));

  for (const QueueEntry& entry : *entries) {
    const std::string& login = entry.name;
    common::Status err;
    if (auto filed = filedByMember(entry); !filed) {
      err = filed.error();
    } else if (!*filed) {
      err = filedByOther(entry);
    } else {
      err = linkGemini(login, paths);
    }
    if (err) common::writeStderr("failed to process gemini request for " + login + ": " + err->text() + "\n");
    // A Gemini request is dropped whether or not it succeeded; the member asks again.
    completeRequest(rp, login);
  }
  return std::nullopt;
}

common::Status processGemini(const std::string& requestRootPath) {
  return processGemini(requestRootPath, defaultGeminiPaths());
}

}  // namespace request
