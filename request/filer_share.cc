/*
 * Rations the warnings a run writes per filer. turn() picks, before a request is handled, whether
 * its lines are held back; the Turn's destructor charges the filer if a warning came up, and
 * ~FilerShares reports the surplus. Turns point back into their FilerShares, so each must end
 * first.
 */
#include "request/filer_share.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>


namespace request {

namespace {

// The filer as an admin knows them: "mallory (uid 1001)", or the uid alone
// for an owner the user database does not know.
std::string filerName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  // An unknown uid returns 0 with found null, so both are tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

}  // namespace

FilerShares::FilerShares(std::string word, long perFiler, bool active)
    : word_(std::move(word)), perFiler_(perFiler), active_(active) {}

FilerShares::~FilerShares() {
  for (const auto& [uid, count] : counts_) {
    if (count.heldBack == 0) continue;
    common::writeStderr(std::to_string(count.heldBack) + " more " + word_ + " requests filed by " + filerName(uid) +
                            " failed: the journal gets the lines of the first " + std::to_string(perFiler_) +
                            " of a filer's failed requests in a run\n",
                        common::Priority::warning);
  }
}

FilerShares::Turn FilerShares::turn(std::optional<uid_t> filer) {
  if (!active_ || !filer || *filer == 0) return Turn(this, std::nullopt, false);
  return Turn(this, filer, counts_[*filer].shown >= perFiler_);
}

FilerShares::Turn::Turn(FilerShares* shares, std::optional<uid_t> filer, bool quiet)
    : shares_(shares), filer_(filer), quiet_(quiet) {}

FilerShares::Turn::~Turn() {
  // A warning that was held back counts here too; without a filer nothing is charged.
  if (!filer_ || !quiet_.sawWarning()) return;
  auto& count = shares_->counts_[*filer_];
  // shown stops at the share: with perFiler 2, five failures end as shown 2, heldBack 3.
  ++(count.shown < shares_->perFiler_ ? count.shown : count.heldBack);
}

}  // namespace request
