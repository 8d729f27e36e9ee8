#include "request/gitea/api.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/fd.h"
#include "request/gitea/payload.h"
#include "tests/support/standin.h"
#include "tests/support/support.h"

namespace request {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kToken = "t0k-3xample-SECRET";

using support::bodyOf;
using support::headerValues;
using support::ServerCert;
using support::Standin;

// Standard output of the calls made while it lives, read back by finish().
class StdoutCapture : public support::Capture {
 public:
  explicit StdoutCapture(const std::string& path) : support::Capture(STDOUT_FILENO, path) {}
};

ServerCert makeCert(const std::string& dir, const std::string& name, const std::vector<std::string>& names) {
  auto cert = support::makeServerCert(dir, name, names);
  EXPECT_TRUE(cert) << cert.error().text();
  return cert ? *cert : ServerCert{};
}

// Per test process: a temporary directory, a test CA with certificates, a
// second CA nobody trusts, and the stand-in most tests talk to.
class StandinEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp = std::make_unique<support::TempDir>("gitea-api-test");
    ASSERT_FALSE(tmp->path().empty());
    dir = tmp->path();
    fs::create_directories(dir + "/ca");
    fs::create_directories(dir + "/rogue");
    ASSERT_NO_FATAL_FAILURE(server = makeCert(dir + "/ca", "server", {"localhost", "127.0.0.1", "127.0.0.2"}));
    ASSERT_NO_FATAL_FAILURE(wrongName = makeCert(dir + "/ca", "wrongname", {"other.example"}));
    ASSERT_NO_FATAL_FAILURE(rogue = makeCert(dir + "/rogue", "server", {"localhost", "127.0.0.1"}));
    caFile = dir + "/ca/ca.pem";
    main = std::make_unique<Standin>(dir, "main", server, "127.0.0.1", json::object());
    ASSERT_TRUE(main->ready()) << main->diagnostics();
  }
  void TearDown() override {
    main.reset();
    tmp.reset();
  }

  std::unique_ptr<support::TempDir> tmp;
  std::string dir;
  std::string caFile;
  ServerCert server, wrongName, rogue;
  std::unique_ptr<Standin> main;
};

StandinEnvironment* env = nullptr;

// The settings the calls of the running case use.
GiteaClientSettings client;
void useSettings(GiteaClientSettings settings) { client = std::move(settings); }

// A path under the build's API base, which the stand-in serves too.
std::string api(const std::string& path) { return std::string(config::giteaApiPath) + path; }

// The creation's keys bound in exact case, as Gitea's binding after 1.25 does.
json defaultState() { return {{"token", kToken}, {"users", {{"alice", json::object()}}}, {"exact_keys", true}}; }

// The shipped settings pointed at a stand-in, with short limits: a setting
// added later starts at its build value here too.
GiteaClientSettings settingsFor(const std::string& baseUrl, std::string caFile) {
  GiteaClientSettings s = defaultGiteaClientSettings();
  s.basePath = baseUrl;
  s.caFile = std::move(caFile);
  s.connectTimeoutSeconds = 10;
  s.stallTimeoutSeconds = 2;
  s.callTimeoutSeconds = 60;
  return s;
}

class GiteaApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(env, nullptr);
    main().setState(defaultState());
    main().clearLog();
    useSettings(settingsFor(main().baseUrl(), env->caFile));
  }
  void TearDown() override { useSettings(defaultGiteaClientSettings()); }

  static Standin& main() { return *env->main; }

  // Sets the scripted answers of kind ("lookup" or "create") on the main stand-in.
  static void script(const std::string& kind, const json& answers) {
    json state = defaultState();
    state[kind] = answers;
    main().setState(state);
  }

  static std::unique_ptr<Standin> extraStandin(const std::string& name, const ServerCert& cert,
                                               const std::string& host, const json& state) {
    auto s = std::make_unique<Standin>(env->dir, name, cert, host, state);
    EXPECT_TRUE(s->ready()) << s->diagnostics();
    return s;
  }

  static std::string capturePath() { return env->dir + "/stdout.txt"; }
};

std::string errorText(const common::Error& error) { return error.text(); }
std::string errorText(const CreateFailure& failure) { return failure.error.text(); }
std::string errorText(const LookupFailure& failure) { return failure.error.text(); }

template <class T, class E>
void expectError(const tl::expected<T, E>& result, const std::string& text) {
  ASSERT_FALSE(result) << "expected the error " << text;
  EXPECT_EQ(errorText(result.error()), text);
  EXPECT_EQ(errorText(result.error()).find(kToken), std::string::npos);
}

template <class T, class E>
void expectErrorStartingWith(const tl::expected<T, E>& result, const std::string& prefix) {
  ASSERT_FALSE(result) << "expected an error starting with " << prefix;
  EXPECT_EQ(errorText(result.error()).rfind(prefix, 0), 0u) << errorText(result.error());
  EXPECT_EQ(errorText(result.error()).find(kToken), std::string::npos) << errorText(result.error());
}

// libcurl's text for an error code, as the linked release words it: the
// releases word the same failure differently.
std::string curlText(CURLcode code) { return curl_easy_strerror(code); }

// A transport failure of the call "METHOD URL": libcurl's text for one of
// codes follows (a peer that hangs up gives one code on one release and
// another on the next), and then, if anything, ": " and libcurl's detail.
template <class T, class E>
void expectTransportFailure(const tl::expected<T, E>& result, const std::string& call,
                            const std::vector<CURLcode>& codes) {
  ASSERT_FALSE(result) << "expected a transport failure of " << call;
  const std::string text = errorText(result.error());
  bool matched = false;
  for (CURLcode code : codes) {
    const std::string head = call + ": " + curlText(code);
    matched = matched || text == head || text.rfind(head + ": ", 0) == 0;
  }
  EXPECT_TRUE(matched) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

TEST_F(GiteaApiTest, LookupCarriesBothHeadersAndNoBody) {
  auto exists = giteaUserExists(client, kToken, "alice");
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_TRUE(*exists);
  const auto requests = main().requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& req = requests[0];
  EXPECT_EQ(req.at("method"), "GET");
  EXPECT_EQ(req.at("path"), api("users/alice"));
  EXPECT_EQ(headerValues(req, "Authorization"), std::vector<std::string>{"token " + kToken});
  EXPECT_EQ(headerValues(req, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(headerValues(req, "Content-Length").empty());
  EXPECT_TRUE(headerValues(req, "Transfer-Encoding").empty());
  EXPECT_EQ(bodyOf(req), "");
}

TEST_F(GiteaApiTest, LoginTravelsAsOnePercentEncodedSegment) {
  struct Case {
    std::string login;
    std::string path;
    std::string serverSees;  // the segment decoded once, invalid UTF-8 as U+FFFD
  };
  const std::vector<Case> cases = {
      {"a?b", api("users/a%3Fb"), "a?b"},
      {"a#b", api("users/a%23b"), "a#b"},
      {"100%", api("users/100%25"), "100%"},
      {"a b", api("users/a%20b"), "a b"},
      {"a\xff" "b", api("users/a%FFb"), "a\ufffdb"},
      {"a/b", api("users/a%2Fb"), "a/b"},
      {"zoë", api("users/zo%C3%AB"), "zoë"},
      {"x-y.z_~09", api("users/x-y.z_~09"), "x-y.z_~09"},
  };
  json state = defaultState();
  for (const auto& c : cases) state["users"][c.serverSees] = json::object();
  main().setState(state);
  for (const auto& c : cases) {
    auto exists = giteaUserExists(client, kToken, c.login);
    ASSERT_TRUE(exists) << c.path << ": " << exists.error().text();
    EXPECT_TRUE(*exists) << c.path;
  }
  const auto requests = main().requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i].at("path"), cases[i].path);
}

// A 200 is an account only when it names one: Gitea answers users/search,
// the lookup of a member named "search", with its user search's list.
TEST_F(GiteaApiTest, LookupAnswerIsItsStatusAndTheAccountA200Names) {
  struct Case {
    json answer;
    std::optional<bool> exists;  // none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", "{\"id\":3,\"login\":\"bob\"}\n"}}, true, ""},
      {{{"status", 200}, {"body", "not even JSON"}}, false, ""},
      {{{"status", 200}, {"body", "{\"ok\":true,\"data\":[{\"login\":\"bob\"}]}\n"}}, false, ""},
      {{{"status", 200}, {"body", "{\"login\":3}"}}, false, ""},
      {{{"status", 200}, {"body", "{\"login\":\"\"}"}}, false, ""},
      {{{"status", 404}}, false, ""},
      {{{"status", 401}, {"body", "{\"message\":\"token is required\"}\n"}}, std::nullopt,
       "unexpected response code: 401"},
      {{{"status", 403}}, std::nullopt, "unexpected response code: 403"},
      {{{"status", 500}}, std::nullopt, "unexpected response code: 500"},
      // Once the status and headers are in, a broken body does not matter to
      // a status that says all; a 200 cut short names no account.
      {{{"status", 404}, {"body", "0123456789"}, {"close", "mid"}}, false, ""},
      {{{"status", 200}, {"body", "{\"login\":\"bob\"}"}, {"close", "mid"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    script("lookup", {{"bob", c.answer}});
    auto exists = giteaUserExists(client, kToken, "bob");
    if (c.exists) {
      ASSERT_TRUE(exists) << exists.error().text();
      EXPECT_EQ(*exists, *c.exists);
    } else {
      expectError(exists, c.error);
    }
  }
  // The stand-in's own answers: an unknown login, and a token it does not know.
  main().setState(defaultState());
  auto missing = giteaUserExists(client, kToken, "nobody");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  expectError(giteaUserExists(client, "wrong-token", "alice"), "unexpected response code: 401");
}

// GET orgs/NAME tells an organisation (200) from any other name (404); any
// other answer is a failure, a gateway's counted as one that did not reach
// the server.
TEST_F(GiteaApiTest, OrganisationCheckAsksForTheLoginAmongTheOrganisations) {
  struct Case {
    const char* what;
    json state;
    std::string login;
    std::optional<bool> organisation;  // none: the error below
    std::string error;
    bool transport;
  };
  const std::vector<Case> cases = {
      {"an organisation, in another case", {{"orgs", {"team"}}}, "Team", true, "", false},
      {"a member", json::object(), "alice", false, "", false},
      {"a bot", {{"bots", {"ci"}}}, "ci", false, "", false},
      {"a token without read:organization", {{"orgs", {"team"}}, {"token_scopes", {"write:admin", "read:user"}}},
       "team", std::nullopt, "unexpected response code: 403", false},
      {"a server error", {{"org", {{"*", {{"status", 500}}}}}}, "alice", std::nullopt,
       "unexpected response code: 500", false},
      {"a gateway's answer", {{"org", {{"*", {{"status", 502}}}}}}, "alice", std::nullopt,
       "unexpected response code: 502", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json state = defaultState();
    state.update(c.state);
    main().setState(state);
    main().clearLog();
    auto organisation = giteaIsOrganisation(client, kToken, c.login);
    if (c.organisation) {
      ASSERT_TRUE(organisation) << organisation.error().text();
      EXPECT_EQ(*organisation, *c.organisation);
    } else {
      ASSERT_FALSE(organisation);
      EXPECT_EQ(organisation.error().text(), c.error);
      EXPECT_EQ(organisation.error().transport, c.transport);
    }
    const auto requests = main().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("path"), api("orgs/") + c.login);
  }
}

TEST_F(GiteaApiTest, RedirectsOnTheSameOriginAreFollowed) {
  // Reached as localhost, so that a redirect may name the host in other case.
  const std::string origin = "https://localhost:" + std::to_string(main().port());
  useSettings(settingsFor(origin + api(""), env->caFile));
  json state = defaultState();
  state["renamed"] = {{"oldalice", "alice"}};
  state["lookup"] = {{"loop", {{"location", api("users/loop")}}},
                     {"shouty", {{"location", "https://LocalHost:" + std::to_string(main().port()) +
                                                  api("users/alice")}}}};
  main().setState(state);

  // Gitea answers a renamed account's old login with 307 to the new one.
  for (const char* login : {"oldalice", "shouty"}) {
    SCOPED_TRACE(login);
    main().clearLog();
    auto exists = giteaUserExists(client, kToken, login);
    ASSERT_TRUE(exists) << exists.error().text();
    EXPECT_TRUE(*exists);
    const auto requests = main().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at("path"), api("users/alice"));
    EXPECT_EQ(headerValues(requests[1], "Authorization"), std::vector<std::string>{"token " + kToken});
  }

  main().clearLog();
  expectError(giteaUserExists(client, kToken, "loop"), "GET " + origin + api("users/loop: stopped after 10 redirects"));
  EXPECT_EQ(main().requests().size(), 11u);  // the request and ten redirects
}

TEST_F(GiteaApiTest, ARedirectedCreationIsNeverSentAsAGetAndItsOutcomeIsUnknown) {
  struct Case {
    int status;
    bool followed;  // sent again, as the same POST with the same body
  };
  const std::vector<Case> cases = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    json state = defaultState();
    state["create"] = {{"ivan", {{"status", c.status}, {"location", api("moved")}, {"body", "moved\n"}}}};
    main().setState(state);
    main().clearLog();
    StdoutCapture capture(capturePath());
    auto created = createGiteaUser(client, kToken, "ivan");
    const std::string out = capture.finish();
    // The stand-in knows no moved route under the API.
    expectError(created, "failed to create user for ivan; error code " + std::to_string(c.followed ? 404 : c.status));
    EXPECT_EQ(out, c.followed ? "DBG \"404 page not found\\n\"\n" : "DBG \"moved\\n\"\n");
    // Whatever the server did with the POST it redirected is not known.
    EXPECT_TRUE(created.error().outcomeUnknown);
    EXPECT_EQ(created.error().password.size(), 23u);
    const auto requests = main().requests();
    ASSERT_EQ(requests.size(), c.followed ? 2u : 1u);
    if (!c.followed) continue;
    EXPECT_EQ(requests[1].at("method"), "POST");
    EXPECT_EQ(requests[1].at("path"), api("moved"));
    EXPECT_EQ(headerValues(requests[1], "Authorization"), std::vector<std::string>{"token " + kToken});
    EXPECT_EQ(bodyOf(requests[1]), bodyOf(requests[0]));
  }
  // A lookup is followed as a GET whatever the redirect.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    json state = defaultState();
    state["users"]["ivan2"] = json::object();
    state["lookup"] = {{"ivan", {{"status", status}, {"location", api("users/ivan2")}}}};
    main().setState(state);
    main().clearLog();
    auto exists = giteaUserExists(client, kToken, "ivan");
    ASSERT_TRUE(exists) << errorText(exists.error());
    EXPECT_TRUE(*exists);
    const auto requests = main().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at("method"), "GET");
  }
}

TEST_F(GiteaApiTest, RedirectElsewhereIsNotFollowedAndItsStatusIsTheAnswer) {
  json otherState = defaultState();
  otherState["users"]["carol"] = json::object();
  auto other = extraStandin("other", env->server, "127.0.0.2", otherState);
  ASSERT_TRUE(other->ready());
  const std::string port = std::to_string(main().port());
  // Another host, another scheme, another port: each answer stands as it is.
  const std::vector<std::string> elsewhere = {other->baseUrl() + "users/carol",
                                              "http://127.0.0.1:" + port + api("users/carol"),
                                              "https://127.0.0.1:" + std::to_string(other->port()) +
                                                  api("users/carol")};
  for (const auto& location : elsewhere) {
    SCOPED_TRACE(location);
    json state = defaultState();
    state["lookup"] = {{"carol", {{"location", location}}}};
    state["create"] = {{"carol", {{"location", location}, {"body", "moved\n"}}}};
    main().setState(state);
    main().clearLog();
    expectError(giteaUserExists(client, kToken, "carol"), "unexpected response code: 307");
    StdoutCapture capture(capturePath());
    auto created = createGiteaUser(client, kToken, "carol");
    const std::string out = capture.finish();
    expectError(created, "failed to create user for carol; error code 307");
    EXPECT_TRUE(created.error().outcomeUnknown);
    EXPECT_EQ(out, "DBG \"moved\\n\"\n");
    EXPECT_EQ(main().requests().size(), 2u);
  }
  // Neither the token nor the payload went there.
  EXPECT_TRUE(other->requests().empty());
}

TEST_F(GiteaApiTest, CreationSendsThePayloadWithItsExactLength) {
  StdoutCapture capture(capturePath());
  auto password = createGiteaUser(client, kToken, "dave");
  const std::string out = capture.finish();
  ASSERT_TRUE(password) << errorText(password.error());
  EXPECT_EQ(out, "");
  ASSERT_EQ(password->size(), 23u);
  EXPECT_EQ(password->substr(20), "?5K");

  const auto requests = main().requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& req = requests[0];
  const std::string body = bodyOf(req);
  EXPECT_EQ(req.at("method"), "POST");
  EXPECT_EQ(req.at("path"), api("admin/users"));
  EXPECT_EQ(headerValues(req, "Authorization"), std::vector<std::string>{"token " + kToken});
  EXPECT_EQ(headerValues(req, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(headerValues(req, "Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(body, encodeCreatePayload("dave", *password));

  // The stand-in decoded the keys the way Gitea does and kept the account.
  const json user = main().state().at("users").at("dave");
  EXPECT_EQ(user.at("password"), *password);
  EXPECT_EQ(user.at("must_change_password"), true);
  EXPECT_EQ(user.at("login_name"), "dave");
}

TEST_F(GiteaApiTest, GeneratedPasswordsReachTheServerUnchanged) {
  // Over 30 passwords the characters that JSON escapes ("<", ">", "&") turn up
  // all but surely; each must arrive escaped and decode to the same password.
  for (int i = 0; i < 30; ++i) {
    const std::string login = "user" + std::to_string(i);
    auto password = createGiteaUser(client, kToken, login);
    ASSERT_TRUE(password) << errorText(password.error());
    EXPECT_EQ(main().state().at("users").at(login).at("password"), *password);
  }
  for (const auto& req : main().requests()) {
    EXPECT_EQ(bodyOf(req).find_first_of("<>&"), std::string::npos) << bodyOf(req);
  }
}

TEST_F(GiteaApiTest, InvalidUtf8LoginReachesThePayloadAsReplacementCharacters) {
  StdoutCapture capture(capturePath());
  auto created = createGiteaUser(client, kToken, "e\xff" "e");
  const std::string out = capture.finish();
  // Gitea refuses such a name.
  expectError(created, "failed to create user for e\xff" "e; error code 422");
  EXPECT_EQ(out, "DBG \"{\\\"message\\\":\\\"[Username]: invalid username\\\",\\\"url\\\":"
                 "\\\"https://git.bramlet.example/api/swagger\\\"}\\n\"\n");
  const auto requests = main().requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = bodyOf(requests[0]);
  EXPECT_NE(body.find(R"("username":"e\ufffde")"), std::string::npos) << body;
  EXPECT_EQ(json::parse(body).at("login_name"), "e\ufffde");
}

TEST_F(GiteaApiTest, RefusedCreationWritesTheDebugLineThenFails) {
  struct Case {
    json answer;  // empty: the stand-in's own answer
    std::string login;
    std::string dbg;
    long status;
    // A server error may come after the account was made: its outcome is
    // unknown, and the password comes back for the caller to hand on.
    bool unknown = false;
  };
  const std::vector<Case> cases = {
      {json(), "alice",
       R"(DBG "{\"message\":\"user already exists [name: alice]\",)"
       R"(\"url\":\"https://git.bramlet.example/api/swagger\"}\n")",
       422},
      {{{"status", 422}, {"body", "{\"message\":\"e-mail already in use [email: x\\u003cy]\"}\n"}}, "erin",
       R"(DBG "{\"message\":\"e-mail already in use [email: x\\u003cy]\"}\n")", 422},
      {{{"status", 200}, {"body", "{}\n"}}, "erin", R"(DBG "{}\n")", 200},
      {{{"status", 499}}, "erin", R"(DBG "")", 499},
      {{{"status", 500}}, "erin", R"(DBG "")", 500, true},
      {{{"status", 502}, {"body", "bad gateway"}}, "erin", R"(DBG "bad gateway")", 502, true},
      {{{"status", 504}}, "erin", R"(DBG "")", 504, true},
      {{{"status", 400}, {"body_b64", support::base64Encode("\xff\x01\u00e9\t")}}, "erin", R"(DBG "\xff\x01é\t")", 400},
      // A body cut short after the status: what arrived is shown.
      {{{"status", 422}, {"body", "0123456789"}, {"close", "mid"}}, "erin", R"(DBG "01234")", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    if (c.answer.is_null()) {
      main().setState(defaultState());
    } else {
      script("create", {{c.login, c.answer}});
    }
    StdoutCapture capture(capturePath());
    auto created = createGiteaUser(client, kToken, c.login);
    const std::string out = capture.finish();
    expectError(created, "failed to create user for " + c.login + "; error code " + std::to_string(c.status));
    EXPECT_EQ(out, c.dbg + "\n");
    EXPECT_EQ(created.error().outcomeUnknown, c.unknown);
    EXPECT_EQ(created.error().password.size(), c.unknown ? 23u : 0u);
  }
}

TEST_F(GiteaApiTest, UntrustedServerIsATransportFailureAndGetsNoRequest) {
  auto rogue = extraStandin("rogue", env->rogue, "127.0.0.1", defaultState());
  auto wrongName = extraStandin("wrongname", env->wrongName, "127.0.0.1", defaultState());
  ASSERT_TRUE(rogue->ready() && wrongName->ready());
  struct Case {
    const char* what;
    Standin* server;
    std::string caFile;
  };
  const std::vector<Case> cases = {
      {"test CA not in the system trust store", &main(), ""},
      {"certificate from another CA", rogue.get(), env->caFile},
      {"certificate for another name", wrongName.get(), env->caFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.server->clearLog();
    useSettings(settingsFor(c.server->baseUrl(), c.caFile));
    expectTransportFailure(giteaUserExists(client, kToken, "alice"), "GET " + c.server->baseUrl() + "users/alice",
                           {CURLE_PEER_FAILED_VERIFICATION});
    EXPECT_FALSE(c.server->connections().empty());
    EXPECT_TRUE(c.server->requests().empty());
  }
}

TEST_F(GiteaApiTest, TransportFailuresAreErrors) {
  // A port nobody listens on.
  int closedPort = 0;
  {
    common::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closedPort = ntohs(addr.sin_port);
  }
  const std::string closedBase = "https://127.0.0.1:" + std::to_string(closedPort) + api("");
  useSettings(settingsFor(closedBase, env->caFile));
  expectTransportFailure(giteaUserExists(client, kToken, "alice"), "GET " + closedBase + "users/alice",
                         {CURLE_COULDNT_CONNECT});

  useSettings(settingsFor(main().baseUrl(), env->caFile));
  json state = defaultState();
  state["lookup"] = {{"stall", {{"stall", true}}}, {"hangup", {{"close", "before"}}}};
  state["create"] = {{"*", {{"close", "before"}}}};
  main().setState(state);
  expectTransportFailure(giteaUserExists(client, kToken, "stall"), "GET " + main().baseUrl() + "users/stall",
                         {CURLE_OPERATION_TIMEDOUT});
  expectErrorStartingWith(giteaUserExists(client, kToken, "hangup"), "GET " + main().baseUrl() + "users/hangup: ");
  StdoutCapture capture(capturePath());
  auto created = createGiteaUser(client, kToken, "frank");
  const std::string out = capture.finish();
  expectErrorStartingWith(created, "POST " + main().baseUrl() + "admin/users: ");
  EXPECT_EQ(out, "");  // no answer, so no debug line
  // It went out, so the server may have acted on it.
  EXPECT_TRUE(created.error().outcomeUnknown);

  // Nothing went out: the outcome is known.
  useSettings(settingsFor(closedBase, env->caFile));
  auto refused = createGiteaUser(client, kToken, "frank");
  expectTransportFailure(refused, "POST " + closedBase + "admin/users", {CURLE_COULDNT_CONNECT});
  EXPECT_FALSE(refused.error().outcomeUnknown);
  EXPECT_EQ(refused.error().password, "");
}

TEST_F(GiteaApiTest, AnAnswerEndingInsideItsHeadIsATransportFailure) {
  const std::string cut = "connection closed before the end of the answer's headers";
  const std::string slow =
      curlText(CURLE_OPERATION_TIMEDOUT) + ": Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds";
  struct Case {
    json answer;
    std::string error;  // after "METHOD URL: "
  };
  const std::vector<Case> cases = {
      {{{"close", "status"}}, cut},
      // Ended with a reset rather than a FIN: the server ended it all the same.
      {{{"close", "status-reset"}}, cut},
      {{{"close", "headers"}}, cut},
      {{{"status", 200}, {"close", "headers"}}, cut},
      {{{"stall", "headers"}}, slow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    json state = defaultState();
    state["lookup"] = {{"bob", c.answer}};
    state["create"] = {{"bob", c.answer}};
    main().setState(state);
    main().clearLog();
    expectError(giteaUserExists(client, kToken, "bob"), "GET " + main().baseUrl() + "users/bob: " + c.error);
    StdoutCapture capture(capturePath());
    auto created = createGiteaUser(client, kToken, "bob");
    const std::string out = capture.finish();
    expectError(created, "POST " + main().baseUrl() + "admin/users: " + c.error);
    EXPECT_TRUE(created.error().outcomeUnknown);
    EXPECT_EQ(out, "");
  }
}

TEST_F(GiteaApiTest, AHeadThatNeverCompletesSaysWhatHappened) {
  GiteaClientSettings settings = settingsFor(main().baseUrl(), env->caFile);
  settings.stallTimeoutSeconds = 2;
  settings.callTimeoutSeconds = 5;
  useSettings(settings);
  struct Case {
    const char* head;
    CURLcode code;  // libcurl's, whose text begins the reason
  };
  // A head trickling in a byte at a time is bytes moving: the call's own
  // limit ends it, not the stall limit. Headers past libcurl's limit and
  // interim answers without end are no closed connection.
  const std::vector<Case> cases = {{"trickle", CURLE_OPERATION_TIMEDOUT},
                                   {"huge", CURLE_OK},
                                   {"continue", CURLE_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    json state = defaultState();
    state["lookup"] = {{"bob", {{"head", c.head}}}};
    main().setState(state);
    auto exists = giteaUserExists(client, kToken, "bob");
    ASSERT_FALSE(exists);
    const std::string text = errorText(exists.error());
    const std::string prefix = "GET " + main().baseUrl() + "users/bob: ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("connection closed"), std::string::npos) << text;
    EXPECT_EQ(text.find("too slow"), std::string::npos) << text;
    if (c.code != CURLE_OK) {
      EXPECT_EQ(text.rfind(prefix + curl_easy_strerror(c.code), 0), 0u) << text;
    }
  }
  // A final answer after an interim one is whole only once its own head has
  // ended: a 404 cut short there is no answer, and so no "missing".
  json state = defaultState();
  state["lookup"] = {{"bob", {{"head", "continue-then-cut"}}}};
  main().setState(state);
  expectError(giteaUserExists(client, kToken, "bob"),
              "GET " + main().baseUrl() + "users/bob: connection closed before the end of the answer's headers");
  // A head whose lines end in a bare line feed is whole at its blank line.
  state["lookup"] = {{"bob", {{"head", "bare-lf"}}}};
  main().setState(state);
  auto exists = giteaUserExists(client, kToken, "bob");
  ASSERT_TRUE(exists) << errorText(exists.error());
  EXPECT_FALSE(*exists);
}

TEST_F(GiteaApiTest, AnEarlierCallsClosedConnectionIsNoEndOfThisOnesConnection) {
  // A connection the server ended before bob's lookup last went out: ann's
  // answer ends after its status line, or in its body, or the kept-alive
  // connection ends under bob's first copy, which libcurl sends again on a
  // new one. bob's head then grows past libcurl's limit on a connection the
  // server keeps open: libcurl's own failure, whatever became of the
  // connections before.
  const json huge = {{"head", "huge"}};
  struct Case {
    const char* what;
    json lookups;
    bool annAnswered;
  };
  const std::vector<Case> cases = {
      {"the earlier answer cut after its status line", {{"ann", {{"close", "status"}}}, {"bob", huge}}, false},
      // The server ends the connection inside that call, which is answered.
      {"the earlier answer's body cut", {{"ann", {{"close", "mid"}}}, {"bob", huge}}, true},
      {"the kept-alive connection ended under this call's first copy",
       {{"ann", json::object()}, {"bob", {{"close", "before"}, {"times", 1}}}, {"*", huge}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json state = defaultState();
    state["lookup"] = c.lookups;
    main().setState(state);
    auto ann = giteaUserExists(client, kToken, "ann");
    if (c.annAnswered) {
      ASSERT_TRUE(ann) << ann.error().text();
    } else {
      expectError(ann, "GET " + main().baseUrl() + "users/ann: connection closed before the end of the answer's headers");
    }
    auto exists = giteaUserExists(client, kToken, "bob");
    ASSERT_FALSE(exists);
    const std::string text = errorText(exists.error());
    EXPECT_EQ(text.rfind("GET " + main().baseUrl() + "users/bob: ", 0), 0u) << text;
    EXPECT_EQ(text.find("connection closed"), std::string::npos) << text;
  }
}

TEST_F(GiteaApiTest, EachCallEndsWithinItsTimeLimit) {
  GiteaClientSettings settings = settingsFor(main().baseUrl(), env->caFile);
  settings.stallTimeoutSeconds = 5;
  settings.callTimeoutSeconds = 2;
  useSettings(settings);
  json state = defaultState();
  // A body that never ends; and two hops that each fit the limit, together not.
  state["lookup"] = {{"endless", {{"endless", true}}},
                     {"slowold", {{"delay", 1.2}, {"location", api("users/slownew")}}},
                     {"slownew", {{"delay", 1.2}, {"status", 200}}}};
  main().setState(state);
  for (const char* login : {"endless", "slowold"}) {
    SCOPED_TRACE(login);
    auto exists = giteaUserExists(client, kToken, login);
    expectTransportFailure(exists, "GET " + main().baseUrl() + "users/" + login, {CURLE_OPERATION_TIMEDOUT});
    // The call's limit, not the stall limit, which the command words itself.
    if (!exists) {
      EXPECT_EQ(exists.error().text().find("Operation too slow"), std::string::npos);
    }
  }
}

TEST_F(GiteaApiTest, AtMostTheFirstMebibyteOfABodyIsKept) {
  const std::size_t size = 3 * kMaxKeptBody + 7;
  json state = defaultState();
  state["lookup"] = {{"alice", {{"huge", size}}}};
  state["create"] = {{"hugo", {{"status", 422}, {"huge", size}}}, {"*", {{"huge", size}}}};
  main().setState(state);

  auto lookup = giteaAPIReq(client, kToken, "GET", "users/alice");
  ASSERT_TRUE(lookup);
  auto kept = lookup->send(ResponseBody::keep);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->body, std::string(kMaxKeptBody, 'x'));

  // A created account's body is not kept at all.
  auto create = giteaAPIReq(client, kToken, "POST", "admin/users", encodeCreatePayload("ina", "pw-123456789"));
  ASSERT_TRUE(create);
  auto created = create->send(ResponseBody::keepUnlessCreated);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "");

  StdoutCapture capture(capturePath());
  auto refused = createGiteaUser(client, kToken, "hugo");
  const std::string out = capture.finish();
  expectError(refused, "failed to create user for hugo; error code 422");
  EXPECT_EQ(out, "DBG \"" + std::string(kMaxKeptBody, 'x') + "\"\n");

  // Written in pieces whose size does not divide the cap, so that one piece
  // straddles it: of that piece only what fits is kept.
  for (const std::size_t chunk : {std::size_t{1000}, std::size_t{65537}}) {
    SCOPED_TRACE(chunk);
    state["lookup"] = {{"alice", {{"huge", size}, {"chunk", chunk}}}};
    state["create"] = {{"hugo", {{"status", 422}, {"huge", size}, {"chunk", chunk}}}};
    main().setState(state);
    auto again = giteaAPIReq(client, kToken, "GET", "users/alice");
    ASSERT_TRUE(again);
    auto whole = again->send(ResponseBody::keep);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->body.size(), kMaxKeptBody);
    StdoutCapture refusal(capturePath());
    auto refusedAgain = createGiteaUser(client, kToken, "hugo");
    EXPECT_EQ(refusal.finish(), "DBG \"" + std::string(kMaxKeptBody, 'x') + "\"\n");
    expectError(refusedAgain, "failed to create user for hugo; error code 422");
  }
}

// A creation whose answer is lost may still have made the account: the
// failure says so and carries the password the server stored.
TEST_F(GiteaApiTest, CreationWhoseAnswerIsLostHasAnUnknownOutcome) {
  struct Case {
    const char* what;
    json script;
    std::string error;  // prefix; or with codes, the call that failed in transport
    std::string dbg;
    std::size_t posts;
    std::vector<CURLcode> codes = {};
  };
  const std::string already = R"(DBG "{\"message\":\"user already exists [name: kim]\",)"
                              R"(\"url\":\"https://git.bramlet.example/api/swagger\"}\n")" "\n";
  const std::vector<Case> cases = {
      // On the reused connection libcurl sends it again; the copy is refused.
      {"closed after making it, once", {{"close", "after"}, {"times", 1}},
       "failed to create user for kim; error code 422", already, 2},
      {"closed after making it, every time", {{"close", "after"}},
       "POST " + main().baseUrl() + "admin/users", "", 2, {CURLE_GOT_NOTHING, CURLE_RECV_ERROR}},
      // Ended by the stall limit, not by the far longer limit of the call.
      {"never answered after making it", {{"stall", "after"}},
       "POST " + main().baseUrl() + "admin/users: " + curlText(CURLE_OPERATION_TIMEDOUT) +
           ": Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds",
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json state = defaultState();
    state["create"] = {{"kim", c.script}};
    main().setState(state);
    main().clearLog();
    // The lookup leaves a connection to reuse.
    ASSERT_TRUE(giteaUserExists(client, kToken, "alice"));
    StdoutCapture capture(capturePath());
    auto created = createGiteaUser(client, kToken, "kim");
    const std::string out = capture.finish();
    if (c.codes.empty()) {
      expectErrorStartingWith(created, c.error);
    } else {
      expectTransportFailure(created, c.error, c.codes);
    }
    EXPECT_EQ(out, c.dbg);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().outcomeUnknown);
    EXPECT_EQ(created.error().password, main().state().at("users").at("kim").at("password").get<std::string>());
    std::size_t posts = 0;
    for (const auto& req : main().requests()) posts += req.at("method") == "POST";
    EXPECT_EQ(posts, c.posts);
  }

  // An ordinary refusal of a request sent once is no such case.
  main().setState(defaultState());
  StdoutCapture capture(capturePath());
  auto refused = createGiteaUser(client, kToken, "alice");
  (void)capture.finish();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().outcomeUnknown);
  EXPECT_EQ(refused.error().password, "");
}

// The sockets of connections to the server, that is. libcurl's own wake-up
// pair, a local socket pair kept with the reused handle, is not close-on-exec
// in this libcurl; it leads nowhere, and the mail program starts with only its
// three streams anyway.
TEST_F(GiteaApiTest, KeptConnectionsAreClosedOnExec) {
  ASSERT_TRUE(giteaUserExists(client, kToken, "alice"));
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6)) {
      continue;
    }
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " " << target;
  }
  EXPECT_GT(sockets, 0);  // the kept-alive connection
}

// Calls in a row go over one connection, and each is only itself: a lookup
// after a creation carries no part of it (method, body, length).
TEST_F(GiteaApiTest, CallsInARowShareOneConnectionAndNothingElse) {
  auto fresh = extraStandin("fresh", env->server, "127.0.0.1", defaultState());
  ASSERT_TRUE(fresh->ready());
  useSettings(settingsFor(fresh->baseUrl(), env->caFile));
  for (const char* login : {"alice", "gina", "hank"}) {
    auto exists = giteaUserExists(client, kToken, login);
    ASSERT_TRUE(exists) << exists.error().text();
    if (!*exists) {
      auto password = createGiteaUser(client, kToken, login);
      ASSERT_TRUE(password) << errorText(password.error());
    }
  }
  const auto requests = fresh->requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto connections = fresh->connections();
  ASSERT_EQ(connections.size(), 1u);
  for (const auto& req : requests) EXPECT_EQ(req.at("conn"), connections[0].at("conn"));
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"GET", api("users/alice")}, {"GET", api("users/gina")}, {"POST", api("admin/users")},
      {"GET", api("users/hank")},  {"POST", api("admin/users")}};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].at("method"), sent[i].first);
    EXPECT_EQ(requests[i].at("path"), sent[i].second);
    EXPECT_EQ(headerValues(requests[i], "Authorization"), std::vector<std::string>{"token " + kToken});
    if (sent[i].first == "GET") {
      EXPECT_TRUE(headerValues(requests[i], "Content-Length").empty());
      EXPECT_EQ(bodyOf(requests[i]), "");
    } else {
      EXPECT_EQ(json::parse(bodyOf(requests[i])).at("username"), i == 2 ? "gina" : "hank");
    }
  }
}

TEST_F(GiteaApiTest, PreparedRequestIsSentOnlyWhenAsked) {
  auto req = giteaAPIReq(client, kToken, "GET", "users/alice");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->url(), main().baseUrl() + "users/alice");
  EXPECT_TRUE(main().requests().empty());
  auto resp = req->send(ResponseBody::keep);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(json::parse(resp->body).at("login"), "alice");
  EXPECT_EQ(main().requests().size(), 1u);
}

TEST_F(GiteaApiTest, RequestsThatCannotBeBuiltAreRefused) {
  expectError(giteaAPIReq(client, kToken, "DELETE", "users/alice"), "unsupported HTTP method \"DELETE\"");
  expectError(giteaAPIReq(client, kToken, "GET", "users/alice", "x"), "a GET request carries no body");
  expectErrorStartingWith(giteaAPIReq(client, kToken, "GET", "users/a b"), "invalid URL " + main().baseUrl() + "users/a b: ");
  for (const std::string& token :
       {kToken + "\r\nX-Injected: 1", kToken + "\n", std::string("a\0b", 3), kToken + "\x7f", "\x1f" + kToken}) {
    auto req = giteaAPIReq(client, token, "GET", "users/alice");
    expectError(req, "API token contains a control character");
  }
  useSettings(settingsFor("not a URL/", env->caFile));
  expectErrorStartingWith(giteaAPIReq(client, kToken, "GET", "users/alice"), "invalid URL not a URL/users/alice: ");
  EXPECT_TRUE(main().requests().empty());
}

}  // namespace
}  // namespace request

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  request::env = new request::StandinEnvironment;
  ::testing::AddGlobalTestEnvironment(request::env);  // gtest owns it from here
  const int rc = RUN_ALL_TESTS();
  curl_global_cleanup();
  return rc;
}
