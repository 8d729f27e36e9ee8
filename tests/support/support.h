#pragma once

// What the unit tests share: a scratch folder, whole-file reads and writes,
// capturing a standard stream, and a child process whose output is collected.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace support {

namespace fs = std::filesystem;

// A new folder under the system's temporary directory, removed with all it
// holds (modes a case took away given back first) when this goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty when the folder could not be made.
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file's bytes, or "" when it cannot be opened.
[[nodiscard]] std::string readFile(const fs::path& path);
// Writes the file anew with exactly `content`.
void writeFile(const fs::path& path, std::string_view content);
// Writes a shell script (the "#!/bin/sh" line added) with the given mode.
void writeScript(const fs::path& path, std::string_view body,
                 fs::perms perms = fs::perms::owner_all);

// Sends one of the process's descriptors (standard output or error) to a file
// while it lives.
class Capture {
 public:
  Capture(int fd, fs::path file);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  // Puts the descriptor back and returns what was written to it meanwhile.
  [[nodiscard]] std::string finish();

 private:
  void restore();

  int fd_;
  fs::path file_;
  common::Fd saved_;
};

// How a child ended and what it wrote to the pipe it was given.
struct ChildResult {
  std::string output;
  int status = 0;  // as waitpid reports it; -1 when no child could be started

  [[nodiscard]] bool exitedWith(int code) const;
};

// Forks; the child runs `body` with the writing end of a pipe and must end
// with _exit (or exec). The parent reads the pipe to its end and waits.
[[nodiscard]] ChildResult runChild(const std::function<void(int out)>& body);

}  // namespace support
