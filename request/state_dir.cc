#include "request/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/config.h"
#include "common/path.h"
#include "common/trust.h"

namespace request {

StatePlace statePlaceFor(uid_t uid, const std::optional<std::string>& home) {
  if (uid == 0) return StatePlace{std::string(config::stateDirPath), {}, false};
  // $HOME is not asked: it is whatever the caller's environment says, and the
  // folder is to be this account's own.
  StatePlace place{{}, {}, true};
  if (!home || home->empty() || home->front() != '/') return place;
  std::string path = common::joinPath({*home});
  std::string_view rest = config::userStateDirPath;
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    path = common::joinPath({path, rest.substr(0, slash)});
    place.madeOnTheWay.push_back(path);
    rest.remove_prefix(slash + 1);
  }
  place.path = common::joinPath({path, rest});
  return place;
}

namespace {

// Makes folder (mode 0700), and once made, syncs the folder it is in, so that
// a record later synced inside it is not lost with the folder in a power cut.
// The sync is the best that can be done: a folder that was made is used even
// when it fails. EEXIST is no failure.
int makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
  const std::string parent = folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1));
  common::Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.valid()) static_cast<void>(::fsync(up.get()));
  return 0;
}

}  // namespace

tl::expected<common::Fd, StateDirFailure> openStateDir(const StatePlace& place) {
  const auto failed = [](common::Error err, bool unavailable = false) {
    return tl::unexpected<StateDirFailure>(StateDirFailure{unavailable, std::move(err)});
  };
  if (place.path.empty()) return failed(common::Error("no state folder for this account"), place.optional);
  // Made with no access for anyone else from the start, whatever the umask.
  // Where one cannot be made, an optional place has none; what is there
  // already is judged below whichever place it is.
  for (const std::string& folder : place.madeOnTheWay) {
    if (const int err = makeFolder(folder)) return failed(common::sysError("mkdir", folder, err), place.optional);
  }
  if (const int err = makeFolder(place.path)) return failed(common::sysError("mkdir", place.path, err), place.optional);
  common::Fd dir(::open(place.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return failed(common::sysError("open", place.path, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return failed(common::sysError("stat", place.path, errno));
  if (auto err = common::checkTrustedFolder(place.path, st)) return failed(std::move(*err));
  return dir;
}

}  // namespace request
