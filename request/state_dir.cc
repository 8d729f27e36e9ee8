#include "request/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/path.h"
#include "common/trust.h"

namespace request {

StatePlace statePlaceFor(uid_t uid, const std::optional<std::string>& home) {
  if (uid == 0) return StatePlace{std::string(config::stateDirPath)};
  // $HOME is not asked: it is whatever the caller's environment says, and the
  // folder is to be this account's own.
  StatePlace place;
  place.optional = true;
  if (!home || home->empty() || home->front() != '/') return place;
  place.home = common::joinPath({*home});
  place.path = common::joinPath({place.home, config::userStateDirPath});
  return place;
}

namespace {

// The names of the folders from `from` to `to`, which lies inside it.
std::vector<std::string> namesBetween(const std::string& from, const std::string& to) {
  std::string_view rest(to);
  rest.remove_prefix(from.size());
  std::vector<std::string> names;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find('/');
    names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return names;
}

}  // namespace

tl::expected<common::Fd, StateDirFailure> openStateDir(const StatePlace& place) {
  const auto failed = [](common::Error err, bool unavailable = false) {
    return tl::unexpected<StateDirFailure>(StateDirFailure{unavailable, std::move(err)});
  };
  if (place.path.empty()) return failed(common::Error("no state folder for this account"), place.optional);

  // The folder the walk starts from, opened by its path: a home as the user
  // database names it, or the folder root's state folder is in.
  std::string at = place.home;
  std::vector<std::string> names;
  if (at.empty()) {
    const std::size_t slash = place.path.rfind('/');
    at = slash == 0 ? "/" : place.path.substr(0, slash);
    names = {place.path.substr(slash + 1)};
  } else {
    names = namesBetween(at, place.path);
  }
  common::Fd dir(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(common::sysError("open", at, errno), place.optional);
  if (!place.home.empty()) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return failed(common::sysError("stat", at, errno));
    // A home that is not this account's is no place for its state, and
    // nothing of it is this account's to mend; one that others can write to
    // is, as any folder on the way.
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self) {
      return failed(common::Error(at + ": owned by uid " + std::to_string(st.st_uid) + ", not by root or uid " +
                                  std::to_string(self)),
                    place.optional);
    }
    if (auto err = common::checkTrustedFolder(at, st)) return failed(std::move(*err));
  }

  // Each folder from there is entered through the one before it, never
  // through a link, so what is checked is what the next step is made in.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string next = common::joinPath({at, name});
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    common::Fd sub(::openat(dir.get(), name.c_str(), flags));
    if (!sub.valid() && errno == ENOENT) {
      // Made with no access for anyone else from the start, whatever the
      // umask. Where one cannot be made, an optional place has none.
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
        if (errno != EEXIST) return failed(common::sysError("mkdir", next, errno), place.optional);
      } else {
        // A record later synced inside the new folder is lost with the
        // folder in a power cut unless the folder it is in is synced too.
        // The best that can be done: a folder that was made is used even
        // when the sync fails.
        static_cast<void>(::fsync(dir.get()));
      }
      sub.reset(::openat(dir.get(), name.c_str(), flags));
    }
    if (!sub.valid()) {
      // A folder on the way that this account cannot enter is a way that
      // cannot be had (its next folder could never be made); a link or a
      // file in the way, or a state folder it cannot open, is for the admin.
      const int err = errno;
      return failed(common::sysError("open", next, err), place.optional && err == EACCES && i + 1 < names.size());
    }
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) return failed(common::sysError("stat", next, errno));
    if (auto err = common::checkTrustedFolder(next, st)) return failed(std::move(*err));
    dir = std::move(sub);
    at = next;
  }
  return dir;
}

}  // namespace request
