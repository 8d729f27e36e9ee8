#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "common/output.h"

namespace request {

// The journal is the whole host's, and rotates: lines past its size limits
// push out what every other service wrote before them. One member can file
// any number of entries, each a failed request with a line of its own, run
// after run, so in the journal a run writes the lines of at most `perFiler`
// failed requests of each filer (the account that owns the entries) and
// queue, and one line that counts the rest. Root's entries, which no member
// can make, are never held back; nor is a line at err, or anything when
// standard error is not the journal (a terminal, cron's mail): those belong
// to the one caller.
class FilerShares {
 public:
  // `word` names the queue's requests in the count ("gemini").
  FilerShares(std::string word, long perFiler, bool active = common::stderrIsJournal());
  FilerShares(const FilerShares&) = delete;
  FilerShares& operator=(const FilerShares&) = delete;
  // Writes the count of each filer whose share was used up.
  ~FilerShares();

  // One request's handling, from its making to its end: its lines are
  // written while its filer's share lasts, and a line at warning in between
  // uses one up. `filer` is the entry's owner when the queue was listed
  // (see listRequests), nullopt when unknown.
  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class FilerShares;
    Turn(FilerShares* shares, std::optional<uid_t> filer, bool quiet);
    FilerShares* shares_;
    std::optional<uid_t> filer_;
    common::QuietLines quiet_;
  };
  [[nodiscard]] Turn turn(std::optional<uid_t> filer);

 private:
  struct Count {
    long shown = 0;
    long heldBack = 0;
  };
  std::string word_;
  long perFiler_;
  bool active_;
  std::map<uid_t, Count> counts_;
};

}  // namespace request
