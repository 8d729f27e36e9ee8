#pragma once

#include <string>

#include "email/email.h"
#include "request/gitea/client_settings.h"
#include "request/state_dir.h"

namespace request {

// Everything a run reaches besides the request queues and the folders of the
// kinds of request (request/kinds.h): the members' homes, the command's own
// state, the mail program, and the Gitea server. main builds it from this
// build's constants and hands it to every processor; tests build their own.
struct Settings {
  // Members' homes: a member's folder that a link kind links is in
  // homePath/LOGIN.
  std::string homePath;
  // Where the command keeps its own state for the account it runs as (see
  // statePlaceFor).
  StatePlace state;
  email::MailSettings mail;
  GiteaClientSettings gitea;
};

}  // namespace request
