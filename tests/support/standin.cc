/*
 * Runs a Python server as a child process for tests and reads back what it recorded. A Standin
 * writes its state file, starts the script through Process, then polls for the ready file that
 * carries the port. From then on data moves through files: state goes to the child, and a log with
 * one JSON record per line comes back. The certificate and key paths a Standin takes can come from
 * makeServerCert, which runs its helper script through Process too. Waits on a child poll against
 * a deadline, so a hung one cannot block a test for ever.
 */
#include "tests/support/standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

extern char** environ;

namespace support {
namespace {

const std::string kStandinDir = GITEA_STANDIN_DIR;
const std::string kPython = STANDIN_PYTHON;

// Waits for pid at most limit; true when it was reaped.
bool waitBounded(pid_t pid, int* status, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    // An interrupted call is tried again; any other error, such as no such child, gives false at
    // once.
    if (r == pid || (r < 0 && errno != EINTR)) return r == pid;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Replaces the file at once, so that a reader never sees half of it.
void replaceFile(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target because rename is atomic only within one filesystem.
  const std::string tmp = path + ".tmp";
  writeFile(tmp, data);
  fs::rename(tmp, path);
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const common::Fd& in, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (in.valid()) {
    posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error becomes a copy of the descriptor just opened, so this action must follow the
  // one that opens the output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // argv needs writable char pointers; they point into this copy, which must stay unchanged until
  // the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // Guards the kill below: a pid of -1 would signal every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!waitBounded(pid_, &status, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitBounded(pid_, &status, std::chrono::seconds(5));
  }
}

std::optional<int> Process::wait(int seconds) {
  int status = 0;
  if (pid_ <= 0 || !waitBounded(pid_, &status, std::chrono::seconds(seconds))) return std::nullopt;
  // Once reaped, the pid may be given to another process, so the destructor must not signal it.
  pid_ = -1;
  return status;
}

bool Process::ended() {
  int status = 0;
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

common::Result<ServerCert> makeServerCert(const std::string& dir, const std::string& name,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> args = {kPython, kStandinDir + "/standin_lib.py", "make-tls", dir, name};
  for (const auto& san : names) {
    const bool ip = san.find_first_not_of("0123456789.") == std::string::npos;
    args.push_back(ip ? "--ip" : "--dns");
    args.push_back(san);
  }
  const std::string log = dir + "/make-tls.log";
  Process helper(args, common::Fd(), log);
  if (!helper.started()) return common::fail(common::Error("cannot start " + args[1]));
  const auto status = helper.wait(60);
  // No status means the 60 seconds ran out; a helper killed by a signal fails the WIFEXITED test.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return common::fail(common::Error(args[1] + " failed:\n" + readFile(log)));
  }
  return ServerCert{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
}

Standin::Standin(const std::string& dir, const std::string& name, const ServerCert& cert, const std::string& host,
                 const json& state)
    : host_(host),
      statePath_(dir + "/" + name + "-state.json"),
      logPath_(dir + "/" + name + "-log.jsonl"),
      readyPath_(dir + "/" + name + "-ready.json"),
      stderrPath_(dir + "/" + name + "-stderr.txt") {
  setState(state);
  int fds[2];
  // Close-on-exec keeps the writing end out of the child, which would otherwise hold its own input
  // open and never see it end. The dup2 onto standard input clears the flag for the reading end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const common::Fd readEnd(fds[0]);
  stdin_ = common::Fd(fds[1]);
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kPython, kStandinDir + "/gitea_standin.py", "--host", host, "--port", "0", "--cert",
                               cert.cert, "--key", cert.key, "--state", statePath_, "--log", logPath_,
                               "--ready-file", readyPath_, "--watch-stdin", "--max-lifetime", "600", "--api-base",
                               std::string(config::giteaApiPath)},
      readEnd, stderrPath_);
  if (!process_->started()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A child that dies early ends the loop before the 20 seconds are up; port_ then stays 0 and
  // ready() is false.
  while (std::chrono::steady_clock::now() < deadline && !process_->ended()) {
    const std::string ready = readFile(readyPath_);
    if (!ready.empty()) {
      port_ = json::parse(ready).at("port").get<int>();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Standin::diagnostics() const { return readFile(stderrPath_); }
void Standin::setState(const json& state) const { replaceFile(statePath_, state.dump()); }
json Standin::state() const { return json::parse(readFile(statePath_)); }
void Standin::clearLog() const { replaceFile(logPath_, ""); }

std::vector<json> Standin::records(const std::string& type) const {
  std::vector<json> out;
  std::istringstream in(readFile(logPath_));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json record = json::parse(line);
    if (record.at("type") == type) out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::string> headerValues(const json& request, const std::string& name) {
  std::vector<std::string> out;
  // Headers are recorded as [name, value] pairs, so a repeated header keeps all its values.
  for (const auto& h : request.at("headers")) {
    const std::string key = h.at(0);
    if (strcasecmp(key.c_str(), name.c_str()) == 0) out.push_back(h.at(1));
  }
  return out;
}

std::string bodyOf(const json& request) { return base64Decode(request.at("body").get<std::string>()); }

std::string base64Decode(const std::string& in) {
  constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const auto pos = digits.find(c);
    if (pos == std::string_view::npos) continue;  // padding
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    // At most one byte is complete per digit. For "TWE=", the digits 19 and 22 make 12 bits,
    // giving 77 ('M') with 4 left; 4 brings them to 10, giving 97 ('a'), and the last 2 bits are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::string base64Encode(std::string_view in) {
  constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char stops a byte of 0x80 or more from sign-extending over the other
    // bits.
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    // Missing input bytes count as zero bits and their digits become padding: "Ma" gives "TWE=",
    // "M" gives "TQ==".
    out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[n & 63] : '=';
  }
  return out;
}

}  // namespace support
