#pragma once

// The Gitea API calls the command makes, over the HTTPS transport of
// transport.h.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/error.h"
#include "request/gitea/client_settings.h"
#include "request/gitea/transport.h"

namespace request {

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
[[nodiscard]] tl::expected<bool, LookupFailure> giteaUserExists(const GiteaClientSettings& settings,
                                                                const std::string& apiToken,
                                                                const std::string& username);

// The lookup of giteaUserExists, with the login of the account it found: the
// "login" of the answer (a renamed account's old login is answered for the
// new one). A 200 whose body is not a JSON object with a non-empty string
// "login" names no account and counts as a 404, nullopt: Gitea routes
// users/search to its user search, so a member named "search" is answered
// with a list.
[[nodiscard]] tl::expected<std::optional<std::string>, LookupFailure> giteaFindUser(
    const GiteaClientSettings& settings, const std::string& apiToken, const std::string& username);

// Whether the account login that the lookup found (status 200) is an
// organisation: Gitea answers a lookup of an organisation's name as it does
// a user's, with no field to tell them apart, but GET orgs/LOGIN (the scope
// read:organization) answers 200 for an organisation alone and 404 for any
// other name, in one call whatever the server's size or explore settings.
// Errors are as for giteaUserExists.
[[nodiscard]] tl::expected<bool, LookupFailure> giteaIsOrganisation(const GiteaClientSettings& settings,
                                                                    const std::string& apiToken,
                                                                    const std::string& login);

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
