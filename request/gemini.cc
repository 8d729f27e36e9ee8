#include "request/gemini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/fd.h"
#include "common/output.h"
#include "common/path.h"
#include "email/email.h"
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

// Opens the links folder as a directory. It lies in the Gemini server's own
// home, so that account could put a symbolic link in its place and have root
// create members' links wherever it points: a link there is followed only
// when root owns it (an admin who moved the folder), and the folder is opened
// once, so every later step works in the very directory that was checked.
common::Result<common::Fd> openLinksFolder(const std::string& path) {
  common::Fd at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) return common::fail(common::sysError("open", path, errno));
  struct stat st {};
  if (::fstatat(at.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return common::fail(common::sysError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return at;
  if (!S_ISLNK(st.st_mode)) return common::fail(common::sysError("open", path, ENOTDIR));
  if (st.st_uid != 0) {
    return common::fail(common::Error("open " + path, common::Error("a symbolic link owned by uid " +
                                                                     std::to_string(st.st_uid) + ", not by root")));
  }
  // The target is read from the link that was checked, not looked up again by
  // name, so the link cannot be swapped for another in between.
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(at.get(), "", target, sizeof target);
  if (n < 0) return common::fail(common::sysError("readlink", path, errno));
  if (static_cast<size_t>(n) >= sizeof target) return common::fail(common::sysError("readlink", path, ENAMETOOLONG));
  std::string resolved(target, static_cast<size_t>(n));
  if (!resolved.starts_with('/')) resolved = common::joinPath({path, "..", resolved});
  common::Fd dir(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return common::fail(common::sysError("open", path + " -> " + resolved, errno));
  return dir;
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

common::Status linkGemini(const std::string& username, const Settings& settings) {
  // The home directory is always homePath/LOGIN, whatever the user database says.
  const std::string pgPath = common::joinPath({settings.homePath, username, "public_gemini"});
  if (!pathExists(pgPath)) return common::Error("public_gemini missing for " + username);

  const auto linkFailed = [&username](common::Error cause) {
    return common::Error("failed to link public_gemini for " + username, std::move(cause));
  };
  auto users = openLinksFolder(settings.geminiUsersPath);
  if (!users) return linkFailed(std::move(users.error()));
  // A name already there is left alone, wherever it points. A dangling link
  // reads as absent, so creating over it fails and is reported.
  struct stat st {};
  if (::fstatat(users->get(), username.c_str(), &st, 0) != 0 &&
      ::symlinkat(pgPath.c_str(), users->get(), username.c_str()) != 0) {
    const int err = errno;
    const std::string geminiPath = common::joinPath({settings.geminiUsersPath, username});
    return linkFailed(common::sysError("symlink", pgPath + " " + geminiPath, err));
  }
  return email::SendLocalEmail(settings.mail, username, "gemini", welcomeBody(username));
}

common::Status processGemini(const std::string& requestRootPath, const Settings& settings) {
  const std::string rp = common::joinPath({requestRootPath, "gemini"});
  auto logins = listQueue(rp);
  if (!logins) return common::Error("failed to list directory " + rp, std::move(logins.error()));

  for (const std::string& login : *logins) {
    if (auto err = linkGemini(login, settings)) {
      common::writeStderr("failed to process gemini request for " + login + ": " + err->text() + "\n",
                          common::Priority::warning);
    }
    // A Gemini request is dropped whether or not it succeeded; the member asks again.
    completeRequest(rp, login);
  }
  return std::nullopt;
}

}  // namespace request
