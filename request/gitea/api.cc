#include "request/gitea/api.h"

#include <new>

#include <nlohmann/json.hpp>

#include "common/output.h"
#include "request/gitea/debug_quote.h"
#include "request/gitea/password.h"
#include "request/gitea/payload.h"

namespace request {
namespace {

// Every byte but the unreserved ones as %XX, so that nothing in a login can end
// the path segment or start a query or fragment.
std::string pathSegment(std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

tl::unexpected<LookupFailure> lookupFailed(common::Error error, bool transport = false) {
  return tl::unexpected<LookupFailure>(LookupFailure{std::move(error), transport});
}

// GET path: the answer's status and, when asked for, its body; or why there
// is none.
tl::expected<GiteaResponse, LookupFailure> getAnswer(const GiteaClientSettings& settings,
                                                     const std::string& apiToken, const std::string& path,
                                                     ResponseBody body) {
  auto req = giteaAPIReq(settings, apiToken, "GET", path);
  if (!req) return lookupFailed(req.error());
  auto resp = req->send(body);
  if (!resp) return lookupFailed(resp.error(), req->lastFailureWasTransport());
  return std::move(*resp);
}

tl::unexpected<LookupFailure> unexpectedStatus(long status) {
  return lookupFailed(common::Error("unexpected response code: " + std::to_string(status)),
                      isGatewayFailure(status));
}

}  // namespace

bool isGatewayFailure(long status) { return status == 502 || status == 503 || status == 504; }

tl::expected<bool, LookupFailure> giteaUserExists(const GiteaClientSettings& settings, const std::string& apiToken,
                                                  const std::string& username) {
  auto found = giteaFindUser(settings, apiToken, username);
  if (!found) return tl::unexpected<LookupFailure>(std::move(found.error()));
  return found->has_value();
}

tl::expected<std::optional<std::string>, LookupFailure> giteaFindUser(const GiteaClientSettings& settings,
                                                                      const std::string& apiToken,
                                                                      const std::string& username) {
  try {
    auto resp = getAnswer(settings, apiToken, "users/" + pathSegment(username), ResponseBody::keep);
    if (!resp) return tl::unexpected(std::move(resp.error()));
    if (resp->status == 200) {
      // The account's own name: a renamed account's old login is answered
      // for the new one. An answer that names none is no account.
      const auto answer = nlohmann::json::parse(resp->body, nullptr, false);
      const auto login = answer.is_object() ? answer.find("login") : answer.end();
      if (login != answer.end() && login->is_string() && !login->get_ref<const std::string&>().empty()) {
        return std::optional<std::string>(login->get<std::string>());
      }
      return std::optional<std::string>();
    }
    if (resp->status == 404) return std::optional<std::string>();
    return unexpectedStatus(resp->status);
  } catch (const std::bad_alloc&) {
    return lookupFailed(common::Error("look up " + username, common::Error("out of memory")));
  }
}

tl::expected<bool, LookupFailure> giteaIsOrganisation(const GiteaClientSettings& settings,
                                                      const std::string& apiToken, const std::string& login) {
  try {
    auto resp = getAnswer(settings, apiToken, "orgs/" + pathSegment(login), ResponseBody::discard);
    if (!resp) return tl::unexpected(std::move(resp.error()));
    if (resp->status == 200) return true;
    if (resp->status == 404) return false;
    return unexpectedStatus(resp->status);
  } catch (const std::bad_alloc&) {
    return lookupFailed(common::Error("look up organisation " + login, common::Error("out of memory")));
  }
}

tl::expected<std::string, CreateFailure> createGiteaUser(const GiteaClientSettings& settings,
                                                         const std::string& apiToken, const std::string& username) {
  const auto failed = [](common::Error error, bool outcomeUnknown = false, std::string password = {}) {
    return tl::unexpected<CreateFailure>(CreateFailure{std::move(error), outcomeUnknown, std::move(password)});
  };
  std::string password;
  // Set once the request may have reached the server.
  bool sent = false;
  try {
    // Made before anything is sent; lost if the creation fails.
    auto generated = genGiteaPassword();
    if (!generated) return failed(common::Error("generate password", generated.error()));
    password = std::move(*generated);
    const std::string payload = encodeCreatePayload(username, password);
    auto req = giteaAPIReq(settings, apiToken, "POST", "admin/users", payload);
    if (!req) return failed(req.error());
    sent = true;
    auto resp = req->send(ResponseBody::keepUnlessCreated);
    if (!resp) {
      // Once it went out, the server may have made the account and lost the
      // answer.
      const bool transport = req->lastFailureWasTransport();
      if (req->timesSent() == 0) return tl::unexpected<CreateFailure>(CreateFailure{resp.error(), false, {}, transport});
      return tl::unexpected<CreateFailure>(CreateFailure{resp.error(), true, std::move(password), transport});
    }
    if (resp->status == 201) return password;
    common::writeStdout("DBG " + quoteDebug(resp->body) + "\n");
    common::Error error("failed to create user for " + username + "; error code " + std::to_string(resp->status));
    // A request that went out more than once may have made the account the
    // first time; this refusal (the name is taken) may answer the copy. A
    // server error may come after the account was made (or from a gateway
    // that lost the server's answer), and a redirect of the creation leaves
    // open what the server did with it.
    if (resp->sends > 1 || resp->status >= 500 || resp->redirected) {
      return tl::unexpected<CreateFailure>(
          CreateFailure{std::move(error), true, std::move(password), isGatewayFailure(resp->status)});
    }
    return failed(std::move(error));
  } catch (const std::bad_alloc&) {
    return failed(common::Error("create user for " + username, common::Error("out of memory")), sent,
                  sent ? std::move(password) : std::string());
  }
}

}  // namespace request
