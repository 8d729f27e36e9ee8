#pragma once

#include <string>

#include "email/email.h"
#include "request/gitea/client_settings.h"

namespace request {

// Everything a run reaches besides the request queues: the members' homes and
// the Gemini server's users directory, the mail program, and the Gitea
// server. main builds it from this build's constants and hands it to both
// processors; tests build their own.
struct Settings {
  // Members' homes: a member's content is in homePath/LOGIN/public_gemini.
  std::string homePath;
  // The Gemini server's users directory, where a link is placed per member.
  std::string geminiUsersPath;
  // The command's own state folder (see openStateDir).
  std::string stateDirPath;
  email::MailSettings mail;
  GiteaClientSettings gitea;
};

}  // namespace request
