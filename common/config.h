#pragma once

// The command's constants. The command's only run-time setting is the
// GITEA_TOKEN environment variable; everything here is fixed when it is built.

#include <string_view>

namespace config {

// Fixed locations on every host.

// Root of the request queues; each kind of request has a subdirectory.
inline constexpr std::string_view requestRootPath = "/bramlet/requests";
// Members' home directories: a member's content is in homePath/LOGIN/public_gemini.
inline constexpr std::string_view homePath = "/home";
// The Gemini server's users directory, where the command places one link per member.
inline constexpr std::string_view geminiUsersPath = "/home/gemini/users";
// The mail submission program, started directly (no shell, no search path).
inline constexpr std::string_view sendmailPath = "/usr/sbin/sendmail";
// The command's own state, readable by root alone: what must outlive a run
// (or coordinate two runs) lives here, never in a folder members can write.
inline constexpr std::string_view stateDirPath = "/var/lib/request";
// Members of this system group may run the command.
inline constexpr std::string_view adminGroup = "admin";

// Build settings, chosen when the command is configured. They are defined in
// one object of their own (the generated config.cc), so that a test build of
// the command links the same objects with another definition of them.

// Host name of the community's Gitea server, reached over HTTPS.
extern const std::string_view giteaHost;
// Mail domain of new Gitea accounts: LOGIN@mailDomain.
extern const std::string_view mailDomain;
// Limits on talking to the Gitea server, so that a dead, stuck or trickling
// server cannot hang a run: setting up a connection, going without a byte,
// and one whole call (redirects included).
extern const long giteaConnectTimeoutSeconds;
extern const long giteaStallTimeoutSeconds;
extern const long giteaCallTimeoutSeconds;
// How long the mail program may take for one message before it is killed.
extern const long mailTimeoutSeconds;

}  // namespace config
