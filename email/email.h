#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace email {

// Hands the message "Subject: SUBJECT\n\nBODY" for the local account
// `username` to the host's mail submission program (config::sendmailPath) and
// waits until the program has ended. Returns none when the program exited with
// status 0. Every failure is "failed to send local email: " followed by its
// cause: a recipient beginning with "-" (refused before anything starts), a
// program that cannot be started, a non-zero exit or death by a signal (which
// takes precedence), or a failure to write the message. A program that exits
// 0 after closing its input early is a success.
[[nodiscard]] common::Status SendLocalEmail(std::string_view username, std::string_view subject,
                                            std::string_view body);

// SendLocalEmail with the mail program given by its absolute path; the program
// is started directly, never through a shell or a search path. SendLocalEmail
// calls it with config::sendmailPath; tests and callers with their own seams
// pass a stand-in.
[[nodiscard]] common::Status sendLocalEmailVia(const std::string& program, std::string_view username,
                                               std::string_view subject, std::string_view body);

}  // namespace email
