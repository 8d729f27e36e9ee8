#pragma once

#include <string>

#include "common/error.h"
#include "email/email.h"
#include "request/kinds.h"
#include "request/settings.h"

namespace request {

// Works through the queue of the Gitea kind (the "gitea" queue) under
// requestRootPath: for each login makes
// sure a Gitea account exists on settings.gitea's server, creating it with a
// generated initial password and mailing the member the credentials. An entry
// is removed when the account already existed or was created (mailed or not);
// it stays when the lookup, the organisation check of an account found or the
// creation failed, or when the name is an organisation's, so the next run
// tries again, and when another run that could not be kept apart from this
// one is creating the account, which that run's to end. A creation whose
// answer was lost counts as made when a second lookup finds the account. Per-request failures go to standard error; only a
// missing or unusable GITEA_TOKEN, an unlistable queue, or a server that three
// calls in a row could not reach or that let a time limit run out (the rest of
// the queue is then left for the next run) is returned.
[[nodiscard]] common::Status processGitea(const std::string& requestRootPath, const RequestKind& kind,
                                          const Settings& settings);

// Mails `username` the login and initial password of the new account.
[[nodiscard]] common::Status sendGiteaEmail(const email::MailSettings& mail, const std::string& username,
                                            const std::string& password);

}  // namespace request
