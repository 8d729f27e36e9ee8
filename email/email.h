#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace email {

// What SendLocalEmail starts and how long it lets it run.
struct MailSettings {
  // Absolute path of the mail submission program; started directly, never
  // through a shell or a search path.
  std::string program;
  // Seconds the program may take for one message, from its start to its end;
  // past them it is killed and the mail counts as failed.
  long timeoutSeconds;
};

// The mail program and time limit of this build: config::sendmailPath and
// config::mailTimeoutSeconds.
[[nodiscard]] MailSettings defaultMailSettings();

// Hands the message "Subject: SUBJECT\n\nBODY" for the local account
// `username` to the mail program of `settings`, with `username` as its only
// argument, and waits until the program has ended. Returns none when the
// program exited with status 0. Every failure is "failed to send local email: "
// followed by its cause: a recipient beginning with "-" (refused before
// anything starts), a program that cannot be started, a non-zero exit or death
// by a signal (which takes precedence over a failed write), a program still
// running at the time limit ("no answer within N s, killed"), or a failure to
// write the message. A program that exits 0 after closing its input early is a
// success.
[[nodiscard]] common::Status SendLocalEmail(const MailSettings& settings, std::string_view username,
                                            std::string_view subject, std::string_view body);

// SendLocalEmail with defaultMailSettings().
[[nodiscard]] common::Status SendLocalEmail(std::string_view username, std::string_view subject,
                                            std::string_view body);

}  // namespace email
