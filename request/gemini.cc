#include "request/gemini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/config.h"
#include "common/fd.h"
#include "common/output.h"
#include "common/path.h"
#include "common/trust.h"
#include "email/email.h"
#include "request/filer_share.h"
#include "request/queue.h"

namespace request {
namespace {

std::string welcomeBody(const std::string& username, const RequestKind& kind) {
  return "hi " + username + "!\n\n" + kind.welcome + "\n\nif you did _not_ request this, please let an admin know.";
}

// Opens the folder at the absolute path `path` one component at a time from
// "/", following no symbolic link, and checks every folder on the way, the
// last included: so that nobody but root or the caller can have put
// anything in the path, or can swap a part of it later.
common::Result<common::Fd> openTrustedPath(const std::string& path) {
  common::Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return common::fail(common::sysError("open", "/", errno));
  std::string walked;
  std::size_t pos = 0;
  while (true) {
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return common::fail(common::sysError("stat", walked.empty() ? "/" : walked, errno));
    if (S_ISLNK(st.st_mode)) return common::fail(common::Error(walked + ": a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return common::fail(common::sysError("open", walked, ENOTDIR));
    if (auto err = common::checkTrustedFolder(walked.empty() ? "/" : walked, st)) return common::fail(*err);
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) return at;
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string name = path.substr(pos, slash - pos);
    pos = slash;
    walked += "/" + name;
    // O_PATH with O_NOFOLLOW opens a link itself, which the check above then
    // refuses; ".." cannot occur, the path is cleaned.
    common::Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return common::fail(common::sysError("open", walked, errno));
    at = std::move(next);
  }
}

// Opens the links folder as a directory. It lies in the Gemini server's own
// home, so that account could put a symbolic link in its place and have root
// create members' links wherever it points: a link there is followed only
// when root owns it (an admin who moved the folder), and then only to a
// folder that the Gemini account cannot reach either (see openTrustedPath).
// The folder is opened once, so every later step works in the very directory
// that was checked.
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
  // A relative target is read from the link's own folder; the cleaned path
  // then has no "..", and with no link followed on the way it names what the
  // kernel would have reached.
  resolved = resolved.starts_with('/') ? common::joinPath({resolved}) : common::joinPath({path, "..", resolved});
  auto dir = openTrustedPath(resolved);
  if (!dir) return common::fail(common::Error("open " + path + " -> " + resolved, std::move(dir.error())));
  return dir;
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

common::Status linkGemini(const std::string& username, const RequestKind& kind, const Settings& settings) {
  // The home directory is always homePath/LOGIN, whatever the user database says.
  const std::string pgPath = common::joinPath({settings.homePath, username, kind.memberFolder});
  if (!pathExists(pgPath)) return common::Error(kind.memberFolder + " missing for " + username);

  const auto linkFailed = [&](common::Error cause) {
    return common::Error("failed to link " + kind.memberFolder + " for " + username, std::move(cause));
  };
  auto users = openLinksFolder(kind.linksFolder);
  if (!users) return linkFailed(std::move(users.error()));
  // A name already there is left alone, wherever it points. A dangling link
  // reads as absent, so creating over it fails and is reported.
  struct stat st {};
  if (::fstatat(users->get(), username.c_str(), &st, 0) != 0 &&
      ::symlinkat(pgPath.c_str(), users->get(), username.c_str()) != 0) {
    const int err = errno;
    const std::string geminiPath = common::joinPath({kind.linksFolder, username});
    return linkFailed(common::sysError("symlink", pgPath + " " + geminiPath, err));
  }
  return email::SendLocalEmail(settings.mail, username, kind.subject, welcomeBody(username, kind));
}

common::Status processGemini(const std::string& requestRootPath, const RequestKind& kind, const Settings& settings) {
  const std::string rp = common::joinPath({requestRootPath, kind.queue});
  auto entries = listRequests(rp);
  if (!entries) return common::Error("failed to list directory " + rp, std::move(entries.error()));

  FilerShares shares(kind.queue, config::journalFailuresPerFiler);
  for (const QueueEntry& entry : *entries) {
    const std::string& login = entry.name;
    const auto turn = shares.turn(entry.filer);
    if (auto err = linkGemini(login, kind, settings)) {
      common::writeStderr("failed to process " + kind.queue + " request for " + login + ": " + err->text() + "\n",
                          common::Priority::warning);
    }
    // A request of a link kind is dropped whether or not it succeeded; the
    // member asks again.
    completeRequest(rp, login);
  }
  return std::nullopt;
}

}  // namespace request
