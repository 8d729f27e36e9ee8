#include "request/gitea.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "request/in_flight.h"
#include "request/queue.h"
#include "tests/support/standin.h"
#include "tests/support/mails.h"
#include "tests/support/support.h"

// The Gitea queue processor against the HTTPS stand-in and a recording mail
// program in a scratch tree: which requests stay, which are completed, what
// the member is mailed and what the admin reads. The end-to-end suites run
// the same road with the real binary and its real paths.

// Which of the record's change and the entry's removal comes first shows
// only in the order of their calls, so this test's build wraps unlinkat and
// renameat (the record's) and unlink (the entry's) (-Wl,--wrap) and, while
// asked to, notes each that succeeds.
namespace {
std::vector<std::string> removals;
bool notingRemovals = false;
// While set, every rename fails as a disk that gives out would.
bool failingRenames = false;
void noteRemoval(int rc, const std::string& what) {
  if (rc == 0 && notingRemovals) removals.push_back(what);
}
}  // namespace

extern "C" {
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);

int __wrap_unlink(const char* path) {
  const int rc = __real_unlink(path);
  noteRemoval(rc, std::string("unlink ") + path);
  return rc;
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  const int rc = __real_unlinkat(dirfd, path, flags);
  noteRemoval(rc, std::string("unlink ") + path);
  return rc;
}

int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if (failingRenames) {
    errno = EIO;
    return -1;
  }
  const int rc = __real_renameat(olddirfd, oldpath, newdirfd, newpath);
  noteRemoval(rc, std::string("rename ") + oldpath + " " + newpath);
  return rc;
}
}

namespace request {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::readFile;

const std::string kToken = "pr0cess-t0ken";

std::string welcome(const std::string& login, const std::string& password) {
  return support::welcomeMail("gitea", {{"login", login}, {"host", std::string(config::giteaHost)}, {"password", password}});
}

// One scratch tree and one stand-in for the whole test program.
struct World {
  support::TempDir tmp{"gitea_test"};
  support::ServerCert cert;
  std::unique_ptr<support::Standin> gitea;
};
World* world = nullptr;

class GiteaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(world->gitea && world->gitea->ready());
    dir_ = world->tmp.path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(queue());
    settings_.state = {(dir_ / "state").string()};
    // The shipped settings, with the places and limits of this test: a
    // setting added later starts at its build value here too.
    settings_.mail = email::defaultMailSettings();
    settings_.mail.program = (dir_ / "sendmail").string();
    settings_.mail.timeoutSeconds = 10;
    settings_.gitea = defaultGiteaClientSettings();
    settings_.gitea.basePath = world->gitea->baseUrl();
    settings_.gitea.caFile = (world->tmp.path() / "ca.pem").string();
    settings_.gitea.connectTimeoutSeconds = 10;
    settings_.gitea.stallTimeoutSeconds = 10;
    settings_.gitea.callTimeoutSeconds = 30;
    // Records the recipient and the message; fails, after reading, for a
    // recipient with a file fail-LOGIN in the tree.
    support::writeScript(settings_.mail.program, "D='" + dir_.string() +
                                                     "'\n"
                                                     "{ printf 'to %s\\n' \"$*\"; cat; printf '\\n--\\n'; } >> "
                                                     "\"$D/mail\"\n"
                                                     "[ ! -e \"$D/fail-$1\" ]");
    ASSERT_EQ(::setenv("GITEA_TOKEN", kToken.c_str(), 1), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path queue() const { return dir_ / "requests" / "gitea"; }
  void request(const std::string& login) const { std::ofstream(queue() / login).flush(); }
  std::vector<std::string> queueLeft() const {
    auto left = listQueue(queue().string());
    return left ? *left : std::vector<std::string>{"(unlistable)"};
  }
  std::string mails() const { return readFile(dir_ / "mail"); }

  struct Output {
    std::string out, err;
  };
  Output run() {
    support::Capture out(STDOUT_FILENO, dir_ / "stdout");
    support::Capture err(STDERR_FILENO, dir_ / "stderr");
    status_ = processGitea((dir_ / "requests").string(), RequestKind{"gitea", Processor::gitea, "", "", "", ""},
                           settings_);
    return {out.finish(), err.finish()};
  }

  fs::path dir_;
  Settings settings_;
  common::Status status_;
};

std::string passwordOf(const std::string& login) {
  return world->gitea->state().at("users").at(login).at("password").get<std::string>();
}

TEST_F(GiteaTest, EachRequestEndsAsItsLookupCreationAndMailGo) {
  struct Case {
    const char* what;
    json state;                         // the stand-in's users and scripts
    std::vector<std::string> queue;     // requests filed
    std::vector<std::string> failMail;  // recipients whose mail fails
    std::string out, err;               // what the run writes
    std::vector<std::string> left;      // requests still pending after it
    std::vector<std::string> mailed;    // whose welcome the mail program got, in order
    int creations;                      // POSTs the server got; -1: not counted
    std::vector<std::string> inFlight;  // creations whose outcome stays unknown
    long stallSeconds = 0;              // the stall limit, when not the test's own
  };
  const std::string refusal = "{\"message\":\"[Username]: invalid username\"}\n";
  const std::vector<Case> cases = {
      {"a missing account is created and mailed", {{"users", {"carol"}}}, {"dave"}, {}, "", "", {}, {"dave"}, 1, {}},
      {"an existing account completes the request without mail", {{"users", {"carol"}}}, {"carol"}, {}, "", "", {},
       {}, 0, {}},
      {"a failed lookup keeps the request and the walk goes on",
       {{"users", json::array()}, {"lookup", {{"ann", {{"status", 500}}}, {"bea", {{"status", 403}}}}}},
       {"ann", "bea", "cid"},
       {},
       "",
       "unable to check for existing account for ann: unexpected response code: 500\n"
       "unable to check for existing account for bea: unexpected response code: 403\n",
       {"ann", "bea"},
       {"cid"},
       1, {}},
      {"a refused creation keeps the request, after the debug line",
       {{"users", json::array()}, {"create", {{"eve", {{"status", 422}, {"body", refusal}}}}}},
       {"eve"},
       {},
       "DBG \"{\\\"message\\\":\\\"[Username]: invalid username\\\"}\\n\"\n",
       "unable to create account for eve: failed to create user for eve; error code 422\n",
       {"eve"},
       {},
       1, {}},
      {"a creation answered 200 is refused too",
       {{"users", json::array()}, {"create", {{"*", {{"status", 200}, {"body", "ok"}}}}}},
       {"fay"},
       {},
       "DBG \"ok\"\n",
       "unable to create account for fay: failed to create user for fay; error code 200\n",
       {"fay"},
       {},
       1, {}},
      {"a failed mail still completes the request, and the admin is told",
       {{"users", json::array()}},
       {"gus"},
       {"gus"},
       "",
       "failed to send email to gus; reach out manually: failed to send local email: exit status 1\n",
       {},
       {"gus"},
       1, {}},
      {"an account made whose answer was lost is found again and mailed",
       {{"users", json::array()}, {"create", {{"hal", {{"close", "after"}}}}}},
       {"hal"},
       {},
       "",
       "",
       {},
       {"hal"},
       // Sent once or twice, as libcurl resends on a reused connection.
       -1, {}},
      // A server error or a redirect leaves the creation's outcome open: the
      // login is looked up again, and an account there now is the one made
      // with the password sent, so it is mailed.
      {"an account made behind a gateway error is found again and mailed",
       {{"users", json::array()},
        {"create",
         {{"ian", {{"status", 504}, {"acted", true}}},
          {"jo", {{"status", 502}, {"acted", true}, {"body", "bad gateway"}}},
          {"kit", {{"status", 500}, {"acted", true}}}}}},
       {"ian", "jo", "kit"},
       {},
       "DBG \"\"\nDBG \"bad gateway\"\nDBG \"\"\n",
       "",
       {},
       {"ian", "jo", "kit"},
       3, {}},
      {"an account made and redirected is found again and mailed, never created by a GET",
       {{"users", json::array()},
        {"create",
         {{"lu", {{"status", 303}, {"acted", true}, {"location", std::string(config::giteaApiPath) + "users/lu"}}},
          {"max", {{"status", 307}, {"acted", true}, {"location", std::string(config::giteaApiPath) + "admin/users"}, {"times", 1}}}}}},
       {"lu", "max"},
       {},
       // max's creation is sent again by the 307, and refused: the name is taken.
       "DBG \"\"\nDBG \"{\\\"message\\\":\\\"user already exists [name: max]\\\",\\\"url\\\":\\\"https://git.bramlet.example/api/swagger\\\"}\\n\"\n",
       "",
       {},
       {"lu", "max"},
       3, {}},
      {"a server error without an account keeps the request",
       {{"users", json::array()}, {"create", {{"ned", {{"status", 503}}}}}},
       {"ned"},
       {},
       "DBG \"\"\n",
       "unable to create account for ned: failed to create user for ned; error code 503\n",
       {"ned"},
       {},
       1,
       // Kept: the server may yet finish a creation it failed to answer.
       {"ned"}},
      // A lookup after a lost creation that fails leaves the outcome as
      // unknown as one that finds nothing.
      {"a server error, then a lookup that fails, keeps the creation in flight",
       {{"users", json::array()},
        {"create", {{"oz", {{"status", 500}}}}},
        {"lookup", {{"oz", {{"status", 404}, {"times", 1}}}, {"*", {{"status", 500}}}}}},
       {"oz"},
       {},
       "DBG \"\"\n",
       "unable to create account for oz: failed to create user for oz; error code 500\n",
       {"oz"},
       {},
       1,
       {"oz"}},
      {"a server error, then a lookup that times out, keeps the creation in flight",
       {{"users", json::array()},
        {"create", {{"pia", {{"status", 502}}}}},
        {"lookup", {{"pia", {{"status", 404}, {"times", 1}}}, {"*", {{"stall", true}}}}}},
       {"pia"},
       {},
       "DBG \"\"\n",
       "unable to create account for pia: failed to create user for pia; error code 502\n",
       {"pia"},
       {},
       1,
       {"pia"},
       1},
      {"requests are handled in byte order of their names",
       {{"users", json::array()}},
       {"bob", "alice", "Carl", "0zed"},
       {},
       "",
       "",
       {},
       {"0zed", "Carl", "alice", "bob"},
       4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "mail");
    json state = c.state;
    state["token"] = kToken;
    state["exact_keys"] = true;
    world->gitea->setState(state);
    world->gitea->clearLog();
    for (const auto& login : c.queue) request(login);
    for (const auto& login : c.failMail) std::ofstream(dir_ / ("fail-" + login)).flush();
    settings_.gitea.stallTimeoutSeconds = c.stallSeconds > 0 ? c.stallSeconds : 10;

    const Output got = run();
    EXPECT_EQ(status_, std::nullopt);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(queueLeft(), c.left);
    std::string expected;
    for (const auto& login : c.mailed) {
      expected += "to " + login + "\n" + welcome(login, passwordOf(login)) + "\n--\n";
      // The password goes to the member's mailbox and nowhere else.
      EXPECT_EQ((got.out + got.err).find(passwordOf(login)), std::string::npos);
    }
    EXPECT_EQ(mails(), expected);
    // Only a creation whose outcome stays unknown is left in flight.
    const fs::path record = fs::path(settings_.state.path) / kInFlightFileName;
    std::string inFlight;
    for (const auto& login : c.inFlight) inFlight += login + '\0';
    EXPECT_EQ(fs::exists(fs::symlink_status(record)) ? support::readFile(record) : "", inFlight);
    fs::remove(record);
    if (c.creations >= 0) {
      int posts = 0;
      for (const auto& req : world->gitea->requests()) posts += req.at("method") == "POST";
      EXPECT_EQ(posts, c.creations);
    }

    for (const auto& login : c.left) fs::remove(queue() / login);
    for (const auto& login : c.failMail) fs::remove(dir_ / ("fail-" + login));
  }
}

// A run gives up on the server after three calls in a row that did not
// reach it: a transport failure or a gateway's answer (502, 503, 504), to a
// lookup, a creation or the organisation check alike. A server that answers
// itself, a 500 included, was reached, and every request is tried.
TEST_F(GiteaTest, WhatCountsTowardGivingUpOnTheServer) {
  struct Case {
    const char* what;
    json state;
    long stallSeconds;
    std::string error;  // the run's error; empty: none
  };
  const std::string gaveUp = "gave up on the Gitea server after 3 transport failures in a row: ";
  const std::vector<Case> cases = {
      // ann's creation, her second lookup and bob's lookup: cid and dan wait.
      {"a gateway's answer to the creation counts",
       {{"users", json::array()},
        {"lookup", {{"ann", {{"status", 404}, {"times", 1}}}, {"*", {{"status", 502}}}}},
        {"create", {{"ann", {{"status", 503}}}}}},
       0,
       gaveUp + "2 requests left for the next run"},
      {"a server's own 500 does not count", {{"users", json::array()}, {"lookup", {{"*", {{"status", 500}}}}}}, 0,
       ""},
      // ann's organisation check, then bob's and cid's lookups: dan waits.
      {"a gateway's answer to the organisation check counts",
       {{"users", {"ann"}},
        {"lookup", {{"ann", json::object()}, {"*", {{"status", 504}}}}},
        {"org", {{"ann", {{"status", 504}}}}}},
       0,
       gaveUp + "1 request left for the next run"},
      {"an organisation check that times out counts",
       {{"users", {"ann"}},
        {"lookup", {{"ann", json::object()}, {"*", {{"status", 504}}}}},
        {"org", {{"ann", {{"stall", true}}}}}},
       1,
       gaveUp + "1 request left for the next run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json state = c.state;
    state["token"] = kToken;
    state["exact_keys"] = true;
    world->gitea->setState(state);
    for (const auto& login : {"ann", "bob", "cid", "dan"}) request(login);
    settings_.gitea.stallTimeoutSeconds = c.stallSeconds > 0 ? c.stallSeconds : 10;
    const Output got = run();
    EXPECT_EQ(status_ ? status_->text() : "", c.error) << got.err;
    EXPECT_EQ(queueLeft(), (std::vector<std::string>{"ann", "bob", "cid", "dan"}));
    for (const auto& login : queueLeft()) fs::remove(queue() / login);
    fs::remove(fs::path(settings_.state.path) / kInFlightFileName);
  }
}

// The record forgets a login before its entry goes: a run cut off in between
// leaves the account and the entry, which the next run completes without a
// word, as it should. The other way round it would leave the login in the
// record with no entry, and a later request for that name would have the
// admin told, wrongly, that its password is lost.
TEST_F(GiteaTest, TheRecordForgetsALoginBeforeItsEntryGoes) {
  const std::string rewrite = std::string("rename creations-in-flight.new ") + kInFlightFileName;
  const std::string removal = std::string("unlink ") + kInFlightFileName;
  struct Case {
    const char* what;
    std::vector<std::string> users;     // accounts on the server
    std::vector<std::string> inFlight;  // the record before the run
    std::string login;                  // the one request
    std::vector<std::string> calls;     // the removals and renames, in order
  };
  const std::vector<Case> cases = {
      {"an account created and mailed", {}, {}, "dave", {rewrite, removal, "unlink " + (queue() / "dave").string()}},
      {"an account an interrupted run made", {"carol"}, {"carol", "ned"}, "carol",
       {rewrite, "unlink " + (queue() / "carol").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->gitea->setState({{"token", kToken}, {"users", c.users}});
    {
      // As a run that was cut off left it.
      auto record = InFlightRecord::open(settings_.state);
      ASSERT_TRUE(record) << record.error().error.text();
      for (const auto& login : c.inFlight) ASSERT_EQ(record->add(login), std::nullopt);
    }
    request(c.login);

    removals.clear();
    notingRemovals = true;
    const Output got = run();
    notingRemovals = false;
    EXPECT_EQ(status_, std::nullopt) << got.err;
    EXPECT_EQ(queueLeft(), std::vector<std::string>{});
    EXPECT_EQ(removals, c.calls);
    fs::remove(fs::path(settings_.state.path) / kInFlightFileName);
  }
}

// A record that cannot be rewritten once an interrupted run's account is
// found is said, and the request is complete all the same: the account is
// there.
TEST_F(GiteaTest, ARecordThatCannotBeClearedIsSaid) {
  world->gitea->setState({{"token", kToken}, {"users", {"carol"}}});
  {
    // As a run that was cut off left it: closed, so that no run holds it.
    auto record = InFlightRecord::open(settings_.state);
    ASSERT_TRUE(record) << record.error().error.text();
    for (const auto& login : {"carol", "ned"}) ASSERT_EQ(record->add(login), std::nullopt);
  }
  request("carol");
  failingRenames = true;
  const Output got = run();
  failingRenames = false;
  EXPECT_EQ(status_, std::nullopt);
  EXPECT_EQ(got.out, "");
  const std::string interrupted =
      "account carol was created by an interrupted run; its initial password is unknown: reset it\n";
  const std::string clear = "unable to clear the record of the creation of carol: ";
  ASSERT_EQ(got.err.rfind(interrupted + clear, 0), 0u) << got.err;
  const std::string reason = got.err.substr(interrupted.size() + clear.size());
  EXPECT_NE(reason.find(std::strerror(EIO)), std::string::npos) << reason;
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << reason;
  EXPECT_EQ(queueLeft(), std::vector<std::string>{});
  fs::remove(fs::path(settings_.state.path) / kInFlightFileName);
}

// Two runs that could not be kept apart both find ann's account missing:
// the one that recorded her first creates it and mails her; the other
// leaves her to it, with no creation of its own and no line.
TEST_F(GiteaTest, ACreationAnotherRunHasInHandIsLeftToIt) {
  world->gitea->setState({{"token", kToken}, {"users", json::object()}});
  auto other = InFlightRecord::open(settings_.state);
  ASSERT_TRUE(other) << other.error().error.text();
  ASSERT_EQ(other->add("ann"), std::nullopt);
  request("ann");
  world->gitea->clearLog();
  const Output got = run();
  EXPECT_EQ(status_, std::nullopt);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  int posts = 0;
  for (const auto& req : world->gitea->requests()) posts += req.at("method") == "POST";
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(mails(), "");
  EXPECT_EQ(queueLeft(), std::vector<std::string>{"ann"});
  ASSERT_EQ(other->remove("ann"), std::nullopt);
}

TEST_F(GiteaTest, WhatStopsTheWholeQueue) {
  world->gitea->setState({{"token", kToken}, {"users", json::array()}});
  world->gitea->clearLog();
  request("ann");
  struct Case {
    const char* what;
    const char* token;  // nullptr: unset
    bool queueIsFile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", nullptr, false, "need GITEA_TOKEN"},
      {"an empty token", "", false, "need GITEA_TOKEN"},
      {"a token saved with CRLF", "t0k\r", false, "GITEA_TOKEN contains a control character"},
      {"a queue that is a file", kToken.c_str(), true, "open " + queue().string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.token == nullptr) {
      ASSERT_EQ(::unsetenv("GITEA_TOKEN"), 0);
    } else {
      ASSERT_EQ(::setenv("GITEA_TOKEN", c.token, 1), 0);
    }
    if (c.queueIsFile) {
      fs::remove_all(queue());
      std::ofstream(queue()).flush();
    }
    const Output got = run();
    ASSERT_TRUE(status_.has_value());
    EXPECT_EQ(status_->text(), c.error);
    EXPECT_EQ(got.out + got.err, "");
  }
  // Nothing was asked of the server, and no mail went out.
  EXPECT_TRUE(world->gitea->requests().empty());
  EXPECT_EQ(mails(), "");
}

}  // namespace
}  // namespace request

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  auto world = std::make_unique<request::World>();
  auto cert = support::makeServerCert(world->tmp.path().string(), "server", {"127.0.0.1"});
  if (cert) {
    world->cert = *cert;
    world->gitea = std::make_unique<support::Standin>(world->tmp.path().string(), "gitea", world->cert,
                                                      "127.0.0.1", nlohmann::json::object());
  }
  request::world = world.get();
  const int rc = RUN_ALL_TESTS();
  world.reset();
  curl_global_cleanup();
  return rc;
}
