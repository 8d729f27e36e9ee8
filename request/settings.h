#pragma once

#include <string>

#include "email/email.h"
#include "request/gitea/client_settings.h"

namespace request {

// Everything a run reaches besides the request queues and the folders of the
// kinds of request (request/kinds.h): the members' homes, the command's own
// state, the mail program, and the Gitea server. main builds it from this
// build's constants and hands it to every processor; tests build their own.
struct Settings {
  // Members' homes: a member's folder that a link kind links is in
  // homePath/LOGIN.
  std::string homePath;
  // The command's own state folder (see openStateDir).
  std::string stateDirPath;
  email::MailSettings mail;
  GiteaClientSettings gitea;
};

}  // namespace request
