#include "request/gitea.h"

#include <cstdlib>
#include <optional>

#include "common/config.h"
#include "common/output.h"
#include "common/path.h"
#include "common/signal_hold.h"
#include "email/email.h"
#include "request/filer_share.h"
#include "request/gitea/api.h"
#include "request/in_flight.h"
#include "request/queue.h"

namespace request {

common::Status sendGiteaEmail(const email::MailSettings& mail, const std::string& username,
                              const std::string& password) {
  std::string body;
  body += "hi " + username + "!\n";
  body += "\n";
  body += "you requested a " + std::string(config::giteaHost) + " account and now you have one~\n";
  body += "\n";
  body += "please log in with username " + username + " and password " + password + "\n";
  body += "\n";
  body += "you'll be prompted to change the password.\n";
  body += "\n";
  body += "if you did _not_ request this, please let an admin know.\n";
  return email::SendLocalEmail(mail, username, "gitea", body);
}

namespace {
constexpr int kMaxTransportFailures = 3;
}  // namespace

common::Status processGitea(const std::string& requestRootPath, const RequestKind& kind, const Settings& settings) {
  const char* token = std::getenv("GITEA_TOKEN");
  if (token == nullptr || *token == '\0') return common::Error("need GITEA_TOKEN");
  const std::string apiToken(token);
  // Such a token (a line saved with CRLF, say) could not travel in a header:
  // every request would fail alike, so it is one failure of the whole queue.
  if (!tokenFitsHeader(apiToken)) return common::Error("GITEA_TOKEN contains a control character");

  const std::string gtPath = common::joinPath({requestRootPath, kind.queue});
  auto usernames = listRequests(gtPath);
  if (!usernames) return usernames.error();

  // The record of creations in flight, read when first needed: a run with
  // nothing to create or find never touches the state folder.
  std::optional<tl::expected<InFlightRecord, StateDirFailure>> inFlight;
  const auto record = [&]() -> tl::expected<InFlightRecord, StateDirFailure>& {
    if (!inFlight) inFlight = InFlightRecord::open(settings.state);
    return *inFlight;
  };
  const auto forget = [&](const std::string& username) {
    auto& rec = record();
    if (!rec) return;
    if (auto err = rec->remove(username)) {
      common::writeStderr("unable to clear the record of the creation of " + username + ": " + err->text() + "\n",
                          common::Priority::warning);
    }
  };

  // Calls in a row that did not reach the server: a transport failure, or a
  // gateway's 502, 503 or 504 (a proxy in front of a hung Gitea answers each
  // call so, after its own time limit). Each costs up to a time limit and
  // members choose how many requests there are, so past
  // kMaxTransportFailures the rest of the queue waits for the next run, and
  // the Gemini queue is not kept waiting behind it.
  int transportFailures = 0;
  const auto note = [&transportFailures](bool transport) { transportFailures = transport ? transportFailures + 1 : 0; };

  // Made before the loop's Turns, and so ends after each; its count comes
  // before the line of a run that gives up.
  FilerShares shares(kind.queue, config::journalFailuresPerFiler);
  for (std::size_t i = 0; i < usernames->size(); ++i) {
    if (transportFailures >= kMaxTransportFailures) {
      const std::size_t left = usernames->size() - i;
      return common::Error("gave up on the Gitea server after " + std::to_string(kMaxTransportFailures) +
                           " transport failures in a row: " + std::to_string(left) +
                           (left == 1 ? " request" : " requests") + " left for the next run");
    }
    const std::string& username = (*usernames)[i].name;
    const auto turn = shares.turn((*usernames)[i].filer);
    const auto cannotCheck = [&username](const LookupFailure& failure) {
      common::writeStderr("unable to check for existing account for " + username + ": " + failure.text() + "\n",
                          common::Priority::warning);
    };
    auto exists = giteaFindUser(settings.gitea, apiToken, username);
    note(!exists && exists.error().transport);
    if (!exists) {
      cannotCheck(exists.error());
      continue;
    }
    if (*exists) {
      // Gitea answers a lookup of an organisation's name as it does a
      // member's: the request would end with no account and no word.
      auto organisation = giteaIsOrganisation(settings.gitea, apiToken, **exists);
      note(!organisation && organisation.error().transport);
      if (!organisation) {
        cannotCheck(organisation.error());
        continue;
      }
      if (*organisation) {
        common::writeStderr("unable to create account for " + username +
                                ": the name is taken by an organisation on the Gitea server\n",
                            common::Priority::warning);
        continue;
      }
      // A run cut off where nothing could hold it (SIGKILL, a power cut)
      // made this account and never mailed its password.
      auto& rec = record();
      const InFlight recorded = rec ? rec->creation(username) : InFlight::none;
      // Another run that could not be kept apart from this one is creating
      // it now: that run mails the member and ends the request, or, cut
      // off, leaves it for the run after it to find.
      if (recorded == InFlight::inAnotherRun) continue;
      if (recorded == InFlight::leftBehind) {
        common::writeStderr("account " + username +
                                " was created by an interrupted run; its initial password is unknown: reset it\n",
                            common::Priority::err);
        forget(username);
      }
      completeRequest(gtPath, username);
      continue;
    }

    // From here until the request is completed, a signal to stop waits: a
    // run cut between creating the account and mailing its password would
    // leave an account whose password nobody knows, and the next run would
    // find the account and drop the request without a word. What cannot be
    // held is recorded first, so that the next run can say so.
    const common::SignalHold hold;
    auto& rec = record();
    // A caller that has no state folder to be had goes without the record,
    // as runs by hand always could; that is nothing for the admin to mend.
    const bool unavailable = !rec && rec.error().unavailable;
    bool inAnotherRun = false;
    if (auto err = rec ? rec->add(username, &inAnotherRun) : common::Status(rec.error().error);
        err && !unavailable) {
      common::writeStderr("unable to record the creation of " + username + " before it goes out: " + err->text() +
                              "; if this run is cut off before the mail, nothing will tell that its password "
                              "is lost\n",
                          common::Priority::err);
    }
    // Another run that could not be kept apart from this one found the
    // account missing too and is creating it now: a second creation would
    // be refused, or, its answer lost, mail the member a second password.
    if (inAnotherRun) continue;
    auto created = createGiteaUser(settings.gitea, apiToken, username);
    note(!created && created.error().transport);
    if (!created) {
      // The answer was lost, or answered a copy of the request, or was a
      // server error or a redirect: if the account is there now (the lookup
      // above said it was not), this creation made it, with the password it
      // carried.
      const CreateFailure& failure = created.error();
      bool madeAnyway = false;
      if (failure.outcomeUnknown) {
        auto existsNow = giteaUserExists(settings.gitea, apiToken, username);
        note(!existsNow && existsNow.error().transport);
        madeAnyway = existsNow && *existsNow;
      }
      if (!madeAnyway) {
        common::writeStderr("unable to create account for " + username + ": " + failure.error.text() + "\n",
                            common::Priority::warning);
        // Kept while the account may yet be there with a password nobody
        // knows: a server that lost its answer, or a gateway that gave up
        // waiting for it, may finish the creation after the lookup above
        // found nothing, and the run that finds the account must say so.
        // Only a refusal that made nothing is a known end.
        if (!failure.outcomeUnknown) forget(username);
        continue;
      }
    }
    const std::string& password = created ? *created : created.error().password;
    // The account exists now whatever happens to the mail, so the request is
    // complete either way; the admin is told to reach the member by hand. The
    // password is shown nowhere else, so it goes with this mail.
    if (auto err = sendGiteaEmail(settings.mail, username, password)) {
      common::writeStderr("failed to send email to " + username + "; reach out manually: " +
                          err->text() + "\n",
                          common::Priority::err);
    }
    // Before the entry: cut off in between, the next run finds the account
    // and the entry and, rightly, says nothing.
    forget(username);
    completeRequest(gtPath, username);
  }
  return std::nullopt;
}

}  // namespace request
