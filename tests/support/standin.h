#pragma once

// The Gitea stand-in (tests/standin/gitea_standin.py) for C++ tests: a test CA
// with server certificates, one stand-in process on loopback, and readers for
// what it recorded.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/error.h"
#include "common/fd.h"

namespace support {

using nlohmann::json;

// A started process that is killed (SIGTERM, then SIGKILL) and reaped, in
// bounded time, when this goes, unless it has been waited for.
class Process {
 public:
  // Starts argv[0] with argv, standard input from `in` (or /dev/null when it
  // is not valid) and standard output and error appended to `output`.
  Process(const std::vector<std::string>& argv, const common::Fd& in, const std::filesystem::path& output);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Waits for the end at most `seconds`; the wait status, or none when the
  // process is still running (it is then killed when this goes).
  [[nodiscard]] std::optional<int> wait(int seconds);
  // Whether the process has ended (and is then reaped).
  [[nodiscard]] bool ended();

 private:
  pid_t pid_ = -1;
};

struct ServerCert {
  std::string cert;
  std::string key;
};

// Makes, in `dir`, a test CA (dir/ca.pem, made once) and a server
// certificate `name` for the given DNS names and IP addresses.
[[nodiscard]] common::Result<ServerCert> makeServerCert(const std::string& dir, const std::string& name,
                                                        const std::vector<std::string>& names);

// One stand-in process on `host`, port chosen by the system, with its state,
// log, ready file and diagnostics as dir/NAME-*. It dies with this process:
// its standard input is a pipe only this process holds.
class Standin {
 public:
  Standin(const std::string& dir, const std::string& name, const ServerCert& cert, const std::string& host,
          const json& state);

  [[nodiscard]] bool ready() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "https://" + host_ + ":" + std::to_string(port_); }
  // The API's base, under the build's path for it, which the stand-in serves.
  [[nodiscard]] std::string baseUrl() const { return origin() + std::string(config::giteaApiPath); }
  [[nodiscard]] std::string diagnostics() const;

  // The state file is replaced at once: the stand-in reads it on every request.
  void setState(const json& state) const;
  [[nodiscard]] json state() const;
  void clearLog() const;

  [[nodiscard]] std::vector<json> records(const std::string& type) const;
  [[nodiscard]] std::vector<json> requests() const { return records("request"); }
  [[nodiscard]] std::vector<json> connections() const { return records("connection"); }

 private:
  std::string host_;
  std::string statePath_, logPath_, readyPath_, stderrPath_;
  common::Fd stdin_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Every value of the header `name` (any case) in a recorded request, in order.
[[nodiscard]] std::vector<std::string> headerValues(const json& request, const std::string& name);
// The body of a recorded request as received.
[[nodiscard]] std::string bodyOf(const json& request);

[[nodiscard]] std::string base64Decode(const std::string& in);
[[nodiscard]] std::string base64Encode(std::string_view in);

}  // namespace support
