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

// Whether an answer's status says the Gitea server itself could not be
// reached: a gateway's 502, 503 or 504, given by a proxy in front of it that
// found no server or waited for one in vain.
[[nodiscard]] bool isGatewayFailure(long status);

// Why a lookup failed, and whether the server could not be reached: a
// transport failure (see GiteaRequest::lastFailureWasTransport) or a
// gateway's answer (see isGatewayFailure).
struct LookupFailure {
  common::Error error;
  bool transport = false;
  [[nodiscard]] std::string text() const { return error.text(); }
};

// Asks whether the Gitea login username exists: status 200 is yes, 404 no; any
// other status is the error "unexpected response code: N", and a transport
// failure is returned as it is. The login travels as one path segment with
// every byte but letters, digits and "-._~" written as %XX.
[[nodiscard]] tl::expected<bool, LookupFailure> giteaUserExists(const GiteaClientSettings& settings, const std::string& apiToken,
                                                   const std::string& username);

// The lookup of giteaUserExists, with the login of the account it found: the
// "login" of the answer (a renamed account's old login is answered for the
// new one), or username where the answer names none; nullopt for 404.
[[nodiscard]] tl::expected<std::optional<std::string>, LookupFailure> giteaFindUser(
    const GiteaClientSettings& settings, const std::string& apiToken, const std::string& username);

// Whether an account that the lookup found (status 200) is a member's own
// and not an organisation's: Gitea answers a lookup of an organisation's name
// as it does a user's, with no field to tell them apart, but its user search
// (GET users/search, with the scope read:user that the lookup needs too)
// lists individuals only. The search is paged through until the login comes
// up, compared as Gitea compares names (letters in any case), or a page comes
// back empty. Errors are as for giteaUserExists.
[[nodiscard]] tl::expected<bool, LookupFailure> giteaIsIndividual(const GiteaClientSettings& settings,
                                                                  const std::string& apiToken,
                                                                  const std::string& username);

// Why a creation failed. When its outcome is unknown (the request went out
// and its answer was lost; or the answer was a server error (5xx), which a
// gateway in front of the server gives when it lost the server's answer, or a
// server that failed after making the account; or the request was redirected;
// or a refusal answered a request that had gone out more than once, so an
// earlier copy may have made the account), password is
// the one the request carried, so that the caller can still hand it on if the
// account turns out to exist.
struct CreateFailure {
  common::Error error;
  bool outcomeUnknown = false;
  std::string password;
  // The server could not be reached, as for LookupFailure::transport.
  bool transport = false;
};

// Creates the Gitea account username with a newly generated password, which
// it must change at first login, and returns that password. Only a 201 that
// answers the creation's own POST (sent again by a 307 or 308) is a creation.
// Any status other than 201 writes "DBG " and the first kMaxKeptBody bytes of the answer body,
// quoted, as one line to standard output and is the error "failed to create
// user for LOGIN; error code N".
[[nodiscard]] tl::expected<std::string, CreateFailure> createGiteaUser(const GiteaClientSettings& settings,
                                                                       const std::string& apiToken,
                                                                       const std::string& username);

}  // namespace request
