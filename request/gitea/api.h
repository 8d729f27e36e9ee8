#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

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
  // A transfer that moves no byte for this long fails.
  long stallTimeoutSeconds = 0;
};

// The shipped settings: "https://" + giteaHost + "/api/v1/", the system trust
// store and the build-time time limits.
[[nodiscard]] GiteaClientSettings defaultGiteaClientSettings();

// For tests only: every later request of this process uses these settings.
void setGiteaClientSettingsForTesting(GiteaClientSettings settings);

// The status code of the final answer (after redirects) and, when asked for,
// its body.
struct GiteaResponse {
  long status = 0;
  std::string body;
};

enum class ResponseBody { discard, keep };

// One prepared request to the Gitea API. It owns its libcurl handle, headers
// and body, and is sent at most once.
class GiteaRequest {
 public:
  GiteaRequest(GiteaRequest&&) noexcept;
  GiteaRequest& operator=(GiteaRequest&&) noexcept;
  GiteaRequest(const GiteaRequest&) = delete;
  GiteaRequest& operator=(const GiteaRequest&) = delete;
  ~GiteaRequest();

  // Sends the request, follows redirects and waits for the whole answer. A
  // transport failure (name resolution, connection, TLS, time limit, broken
  // answer) is an error "METHOD URL: " followed by libcurl's wording; the
  // token never appears in it.
  [[nodiscard]] common::Result<GiteaResponse> send(ResponseBody body);

  [[nodiscard]] const std::string& method() const;
  [[nodiscard]] const std::string& url() const;

  struct State;

 private:
  explicit GiteaRequest(std::unique_ptr<State> state);
  friend common::Result<GiteaRequest> giteaAPIReq(std::string_view, std::string_view, std::string_view,
                                                  std::optional<std::string_view>);
  std::unique_ptr<State> state_;
};

// Builds, without sending it, a request with method ("GET" or "POST") to
// basePath + path (path has no leading slash), carrying body (none means an
// empty body; a GET never has one) and the headers "Authorization: token
// APITOKEN" and "Content-Type: application/json". Fails when the method is not
// supported, the URL cannot be parsed, or the token holds a control character
// (it could not travel in a header).
//
// Every request of the process shares one connection cache, so consecutive
// calls reuse the server's kept-alive connection. Certificates are always
// verified; redirects are followed up to 10 times over HTTPS only, and libcurl
// sends the Authorization header to the original host and port only.
[[nodiscard]] common::Result<GiteaRequest> giteaAPIReq(std::string_view apiToken, std::string_view method,
                                                       std::string_view path,
                                                       std::optional<std::string_view> body = std::nullopt);

// Asks whether the Gitea login username exists: status 200 is yes, 404 no; any
// other status is the error "unexpected response code: N", and a transport
// failure is returned as it is. The login travels as one path segment with
// every byte but letters, digits and "-._~" written as %XX.
[[nodiscard]] common::Result<bool> giteaUserExists(const std::string& apiToken, const std::string& username);

// Creates the Gitea account username with a newly generated password, which
// it must change at first login, and returns that password. Any status other
// than 201 writes "DBG " and the quoted answer body as one line to standard
// output and is the error "failed to create user for LOGIN; error code N".
[[nodiscard]] common::Result<std::string> createGiteaUser(const std::string& apiToken, const std::string& username);

}  // namespace request
