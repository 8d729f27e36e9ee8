#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error.h"
#include "request/gitea/client_settings.h"

namespace request {

// The most of an answer's body that is kept; the rest is read and dropped, so
// that whatever a server sends, the run's memory stays bounded.
inline constexpr std::size_t kMaxKeptBody = 1024 * 1024;

// The status code of the final answer (after redirects) and, when asked for,
// the first kMaxKeptBody bytes of its body.
struct GiteaResponse {
  long status = 0;
  std::string body;
  // How often the request that got this answer went out: libcurl sends it
  // once more on a new connection when a reused one closed before any byte of
  // an answer came back, so a server may have acted on it more than once.
  int sends = 0;
  // Whether the request was answered with a redirect on the way: one that was
  // followed, or the redirect that is this answer.
  bool redirected = false;
};

// Which answers' bodies send() keeps: none, every one, or only one whose
// status is not 201 (a refused creation).
enum class ResponseBody { discard, keep, keepUnlessCreated };

// One prepared request to the Gitea API. It owns its libcurl handle, headers
// and body, and is sent at most once.
class GiteaRequest {
 public:
  GiteaRequest(GiteaRequest&&) noexcept;
  GiteaRequest& operator=(GiteaRequest&&) noexcept;
  GiteaRequest(const GiteaRequest&) = delete;
  GiteaRequest& operator=(const GiteaRequest&) = delete;
  ~GiteaRequest();

  // Sends the request, follows redirects that stay on the request's scheme,
  // host and port, and waits for the whole answer. A redirect elsewhere is not
  // followed: its own status is the answer. Nor is a 301, 302 or 303 to a
  // POST: it would go on as a GET, whose answer says nothing of the POST. An answer counts once its status
  // line and all its headers are in; a body cut short after them is what
  // arrived. A transport failure (name resolution, connection, TLS, a time
  // limit, an answer that ends inside its headers, too many redirects) is an
  // error "METHOD URL: " followed by what went wrong; the token never appears
  // in it.
  [[nodiscard]] common::Result<GiteaResponse> send(ResponseBody body);

  // How often the last request of the last send() (the final one when it
  // followed redirects) went out, answered or not; see GiteaResponse::sends.
  [[nodiscard]] int timesSent() const;

  // Whether the last send() failed for want of a server to talk to: a time
  // limit (the connect, stall or call limit), or no connection or name.
  [[nodiscard]] bool lastFailureWasTransport() const;

  [[nodiscard]] const std::string& method() const;
  [[nodiscard]] const std::string& url() const;

  struct State;

 private:
  explicit GiteaRequest(std::unique_ptr<State> state);
  friend common::Result<GiteaRequest> giteaAPIReq(const GiteaClientSettings&, std::string_view, std::string_view,
                                                  std::string_view, std::optional<std::string_view>);
  std::unique_ptr<State> state_;
};

// Whether the token can travel in the Authorization header: it holds no
// control character (bytes below 0x20 and DEL).
[[nodiscard]] bool tokenFitsHeader(std::string_view apiToken);

// Builds, without sending it, a request with method ("GET" or "POST") to
// settings.basePath + path (path has no leading slash), carrying body (none means an
// empty body; a GET never has one) and the headers "Authorization: token
// APITOKEN" and "Content-Type: application/json". Fails when the method is not
// supported, the URL cannot be parsed, or the token holds a control character
// (it could not travel in a header).
//
// Every request of the process shares one connection cache, so consecutive
// calls reuse the server's kept-alive connection; its sockets are closed on
// exec, so no program the command starts can use them. Certificates are always
// verified; only HTTPS is spoken, and redirects are followed up to 10 times,
// only to the request's own scheme, host and port, so the token and the
// payload never go anywhere else.
[[nodiscard]] common::Result<GiteaRequest> giteaAPIReq(const GiteaClientSettings& settings,
                                                       std::string_view apiToken, std::string_view method,
                                                       std::string_view path,
                                                       std::optional<std::string_view> body = std::nullopt);

}  // namespace request
