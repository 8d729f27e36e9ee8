#include "request/gemini.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "request/queue.h"
#include "tests/support/mails.h"
#include "tests/support/support.h"

namespace request {

// A kind as the test's name and messages show it.
void PrintTo(const RequestKind& kind, std::ostream* os) { *os << kind.queue; }

namespace {

namespace fs = std::filesystem;

using support::readFile;

// Every link kind of the build in turn (the Gemini kind, and any other the
// table adds), each in a scratch tree standing in for the request root, /home,
// the kind's links folder and the mail program, which records every call it
// gets.
std::vector<RequestKind> linkKinds() {
  std::vector<RequestKind> kinds;
  for (const RequestKind& kind : buildKinds()) {
    if (kind.processor == Processor::link) kinds.push_back(kind);
  }
  return kinds;
}

class GeminiTest : public ::testing::TestWithParam<RequestKind> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    kind_ = GetParam();
    queue_ = dir_ / "requests" / kind_.queue;
    fs::create_directories(queue_);
    fs::create_directories(users());
    // The shipped mail settings with this test's program; the link processor
    // never reaches the Gitea server.
    settings_ = Settings{home().string(), {(dir_ / "state").string()}, email::defaultMailSettings(), {}};
    settings_.mail.program = (dir_ / "sendmail").string();
    settings_.mail.timeoutSeconds = 10;
    // The build's own kind, its links folder moved into the scratch tree.
    kind_.linksFolder = users().string();
    // Records the recipient and the message of every call; fails, after
    // reading, for a recipient with a file fail-LOGIN in the tree.
    support::writeScript(settings_.mail.program, "D='" + dir_.string() + "'\n"
                                              "{ printf 'to %s\\n' \"$*\"; cat; printf '\\n--\\n'; } >> \"$D/mail\"\n"
                                              "[ ! -e \"$D/fail-$1\" ]");
  }

  fs::path home() const { return dir_ / "home"; }
  // Beside the homes, as the Gemini kind's is.
  fs::path users() const { return dir_ / "home" / kind_.queue / "users"; }
  fs::path publicGemini(const std::string& login) const { return home() / login / kind_.memberFolder; }
  fs::path link(const std::string& login) const { return users() / login; }

  // The entry's name carries the whole request and its content stays empty. The temporary stream
  // closes at the end of the statement, so the file is there before run() lists the queue.
  void request(const std::string& login) const { std::ofstream(queue_ / login).flush(); }
  void addPublicGemini(const std::string& login) const { fs::create_directories(publicGemini(login)); }

  // Runs the processor; returns what it wrote to standard error.
  std::string run() {
    support::Capture capture(STDERR_FILENO, dir_ / "stderr");
    // The status is kept as a side effect, so check status_ only after calling run().
    // processGemini has returned before the capture is finished, so lines written by its
    // destructors are caught too.
    status_ = processGemini((dir_ / "requests").string(), kind_, settings_);
    return capture.finish();
  }

  std::string mails() const { return readFile(dir_ / "mail"); }
  std::string mailFor(const std::string& login) const {
    return "to " + login + "\n" + support::welcomeMail(kind_.queue, {{"login", login}}) + "\n--\n";
  }
  // The start of each line about a failed request of this kind.
  std::string failed(const std::string& login) const {
    return "failed to process " + kind_.queue + " request for " + login + ": ";
  }
  std::string missing(const std::string& login) const { return kind_.memberFolder + " missing for " + login; }
  std::string notLinked(const std::string& login) const {
    return "failed to link " + kind_.memberFolder + " for " + login + ": ";
  }
  std::vector<std::string> queueLeft() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(queue_)) names.push_back(e.path().filename().string());
    return names;
  }

  support::TempDir tmp_{"gemini_test"};
  fs::path dir_;
  fs::path queue_;
  Settings settings_;
  RequestKind kind_;
  common::Status status_;
};

TEST_P(GeminiTest, ActivatesASpaceWithTheLinkAndTheMail) {
  addPublicGemini("alice");
  request("alice");

  EXPECT_EQ(run(), "");
  EXPECT_EQ(status_, std::nullopt);
  ASSERT_TRUE(fs::is_symlink(link("alice")));
  EXPECT_EQ(fs::read_symlink(link("alice")), publicGemini("alice"));
  EXPECT_TRUE(publicGemini("alice").is_absolute());
  EXPECT_EQ(mails(), mailFor("alice"));
  EXPECT_TRUE(queueLeft().empty());
}

TEST_P(GeminiTest, WhatCountsAsAPublicGemini) {
  fs::create_directories(dir_ / "elsewhere");
  struct Case {
    std::string login;
    bool present;
  };
  const Case cases[] = {{"dir", true}, {"file", true}, {"linkToDir", true}, {"danglingLink", false}, {"absent", false}};
  fs::create_directories(publicGemini("dir"));
  fs::create_directories(home() / "file");
  std::ofstream(publicGemini("file")).flush();
  fs::create_directories(home() / "linkToDir");
  fs::create_directory_symlink(dir_ / "elsewhere", publicGemini("linkToDir"));
  fs::create_directories(home() / "danglingLink");
  fs::create_symlink(dir_ / "nowhere", publicGemini("danglingLink"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    fs::remove(dir_ / "mail");
    request(c.login);
    const std::string err = run();
    EXPECT_EQ(status_, std::nullopt);
    EXPECT_TRUE(queueLeft().empty());
    if (c.present) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(fs::read_symlink(link(c.login)), publicGemini(c.login));
      EXPECT_EQ(mails(), mailFor(c.login));
    } else {
      EXPECT_EQ(err, failed(c.login) + missing(c.login) + "\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(link(c.login))));
      EXPECT_EQ(mails(), "");
    }
  }
}

TEST_P(GeminiTest, ExistingNameAtTheLinkIsLeftAloneAndTheMailSentAgain) {
  fs::create_directories(dir_ / "old target");
  addPublicGemini("alice");
  addPublicGemini("bob");
  fs::create_directory_symlink(dir_ / "old target", link("alice"));
  std::ofstream(link("bob")) << "not a link";

  request("alice");
  request("bob");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(status_, std::nullopt);
  EXPECT_EQ(fs::read_symlink(link("alice")), dir_ / "old target");
  EXPECT_EQ(readFile(link("bob")), "not a link");
  EXPECT_EQ(mails(), mailFor("alice") + mailFor("bob"));
  EXPECT_TRUE(queueLeft().empty());
}

TEST_P(GeminiTest, LinkThatCannotBeCreatedIsReportedAndTheRequestDropped) {
  addPublicGemini("alice");
  // A dangling link reads as absent, yet its name is taken.
  fs::create_symlink(dir_ / "nowhere", link("alice"));
  request("alice");

  const std::string pg = publicGemini("alice").string();
  EXPECT_EQ(run(), failed("alice") + notLinked("alice") + "symlink " + pg + " " + link("alice").string() + ": File exists\n");
  EXPECT_EQ(status_, std::nullopt);
  EXPECT_EQ(fs::read_symlink(link("alice")), dir_ / "nowhere");
  EXPECT_EQ(mails(), "");
  EXPECT_TRUE(queueLeft().empty());

  // Without the users directory the link cannot be made either.
  fs::remove_all(users());
  request("alice");
  EXPECT_EQ(run(), failed("alice") + notLinked("alice") + "open " + users().string() + ": No such file or directory\n");
  EXPECT_EQ(mails(), "");
  EXPECT_TRUE(queueLeft().empty());
}

// The users directory sits in the Gemini server's home, whose account could
// replace it with a link to a folder of its choosing. The scratch tree lies in
// the system's temporary folder, writable by all, so a root-owned link into
// it is refused as well; the end-to-end suite follows one into a trusted tree.
TEST_P(GeminiTest, UsersDirectoryThatIsALinkIsFollowedOnlyWhenRootOwnsItAndEveryFolderOnTheWayIsTrusted) {
  const bool root = ::geteuid() == 0;
  const fs::path moved = dir_ / "moved users";
  fs::create_directories(moved);
  fs::remove_all(users());
  fs::create_directory_symlink(moved, users());
  addPublicGemini("alice");
  // The first folder on the way that is writable by all.
  fs::path open;
  for (fs::path p = moved; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) open = p;
  }
  struct stat openSt {};
  ASSERT_FALSE(open.empty()) << "the scratch tree is expected under a folder writable by all";
  ASSERT_EQ(::stat(open.c_str(), &openSt), 0);
  struct Case {
    const char* what;
    uid_t owner;
    std::string cause;
  };
  // As non-root, the caller's own link is not followed either.
  std::vector<Case> cases = {{"owned by another account", root ? uid_t{4321} : ::geteuid(), ""}};
  if (root) {
    cases.push_back({"owned by root, into a folder all can write to", 0,
                     "open " + users().string() + " -> " + moved.string() + ": " + open.string() + ": owned by uid " +
                         std::to_string(openSt.st_uid) + " but writable by others too"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "mail");
    if (root) {
      ASSERT_EQ(::lchown(users().c_str(), c.owner, c.owner), 0);
    }
    request("alice");
    const std::string err = run();
    EXPECT_TRUE(queueLeft().empty());
    const std::string cause = c.owner == 0 ? c.cause
                                           : "open " + users().string() + ": a symbolic link owned by uid " +
                                                 std::to_string(c.owner) + ", not by root";
    EXPECT_EQ(err, failed("alice") + notLinked("alice") + cause + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved / "alice")));
    EXPECT_EQ(mails(), "");
  }
}

TEST_P(GeminiTest, FailedMailKeepsTheLinkAndDropsTheRequest) {
  struct Case {
    std::string login, cause;
  };
  const Case cases[] = {
      {"alice", "exit status 1"},
      // Refused before the mail program starts, so nothing is recorded.
      {"-x", "recipient -x begins with \"-\""},
  };
  std::ofstream(dir_ / "fail-alice").flush();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    fs::remove(dir_ / "mail");
    addPublicGemini(c.login);
    request(c.login);
    EXPECT_EQ(run(), failed(c.login) + "failed to send local email: " + c.cause + "\n");
    EXPECT_EQ(status_, std::nullopt);
    EXPECT_EQ(fs::read_symlink(link(c.login)), publicGemini(c.login));
    EXPECT_TRUE(queueLeft().empty());
  }
  EXPECT_EQ(mails(), "");
}

TEST_P(GeminiTest, RequestsAreHandledInByteOrderOfTheirNames) {
  for (const std::string login : {"bob", "alice", ".carol", "Zoe", "dave"}) {
    request(login);
    if (login != "dave") addPublicGemini(login);
  }
  EXPECT_EQ(run(), failed("dave") + missing("dave") + "\n");
  EXPECT_EQ(status_, std::nullopt);
  EXPECT_EQ(mails(), mailFor(".carol") + mailFor("Zoe") + mailFor("alice") + mailFor("bob"));
  EXPECT_TRUE(queueLeft().empty());
}

TEST_P(GeminiTest, QueueThatCannotBeListedStopsTheProcessor) {
  addPublicGemini("alice");
  fs::remove_all(queue_);
  for (bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "queue is a file" : "queue is missing");
    if (asFile) std::ofstream(queue_).flush();
    const auto listing = listQueue(queue_.string());
    ASSERT_FALSE(listing.has_value());

    EXPECT_EQ(run(), "");
    ASSERT_TRUE(status_.has_value());
    EXPECT_EQ(status_->text(), "failed to list directory " + queue_.string() + ": " + listing.error().text());
    ASSERT_NE(status_->cause(), nullptr);
    EXPECT_EQ(status_->cause()->text(), listing.error().text());
    EXPECT_EQ(mails(), "");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("alice"))));
}

INSTANTIATE_TEST_SUITE_P(LinkKinds, GeminiTest, ::testing::ValuesIn(linkKinds()),
                         [](const ::testing::TestParamInfo<RequestKind>& param) {
                           std::string name = param.param.queue;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The lines above are made from each kind's row; the Gemini kind's row holds
// the names its lines, its mail and its link are known by.
TEST(GeminiKind, IsTheRowItsLinesAndMailAreKnownBy) {
  const auto kinds = linkKinds();
  const auto gemini = std::find_if(kinds.begin(), kinds.end(), [](const RequestKind& k) { return k.queue == "gemini"; });
  ASSERT_NE(gemini, kinds.end());
  EXPECT_EQ(gemini->subject, "gemini");
  EXPECT_EQ(gemini->memberFolder, "public_gemini");
  EXPECT_EQ(gemini->linksFolder, config::geminiUsersPath);
}

TEST(PathExists, FollowsLinksAndAnswersNoToAnyFailure) {
  const support::TempDir tmp("gemini_test");
  const fs::path dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir / "file").flush();
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "linkToDir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The link points to itself, so following it fails with too many levels of links.
  fs::create_symlink(dir / "loop", dir / "loop");

  EXPECT_TRUE(pathExists((dir / "file").string()));
  EXPECT_TRUE(pathExists((dir / "sub").string()));
  EXPECT_TRUE(pathExists((dir / "linkToDir").string()));
  EXPECT_FALSE(pathExists((dir / "dangling").string()));
  EXPECT_FALSE(pathExists((dir / "loop").string()));
  EXPECT_FALSE(pathExists((dir / "absent").string()));
  // Fails because "file" is not a folder, a different error from a missing name but the same
  // answer.
  EXPECT_FALSE(pathExists((dir / "file" / "below").string()));
}

}  // namespace
}  // namespace request
