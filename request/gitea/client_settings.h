#pragma once

#include <string>

namespace request {

// Where and how the Gitea API is reached.
struct GiteaClientSettings {
  // The API base; every request path is appended to it.
  std::string basePath;
  // A CA bundle to trust instead of the system trust store; empty means the
  // system trust store. Verification is on either way.
  std::string caFile;
  // Time allowed to set up the connection (TCP and TLS).
  long connectTimeoutSeconds = 0;
  // A call fails when, once its request has gone out, no byte moves either
  // way for this long.
  long stallTimeoutSeconds = 0;
  // One whole call, followed redirects included, fails after this long, so
  // that an answer that never ends or trickles in cannot hold the run.
  // 0: no limit of its own.
  long callTimeoutSeconds = 0;
};

// The shipped settings: "https://" + giteaHost + giteaApiPath, the system trust
// store and the build-time time limits.
[[nodiscard]] GiteaClientSettings defaultGiteaClientSettings();

}  // namespace request
