/*
 * Does the file and process work that tests need, with system resources tied to objects: TempDir
 * removes its folder and Capture puts the descriptor back when destroyed. Capture::finish restores
 * the descriptor first and only then reads the file through readFile. runChild forks and collects
 * the child's output through a pipe before it reaps the child.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

namespace support {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator gives a directory before it descends into it, so the owner's rights are back in
    // time for the descent and for remove_all.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
  }
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string data;
  if (!fd.valid()) return data;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void writeScript(const fs::path& path, std::string_view body, fs::perms perms) {
  writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, perms);
}

Capture::Capture(int fd, fs::path file) : fd_(fd), file_(std::move(file)), saved_(::dup(fd)) {
  common::Fd out(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.valid()) ::dup2(out.get(), fd_);
}

Capture::~Capture() { restore(); }

std::string Capture::finish() {
  restore();
  return readFile(file_);
}

void Capture::restore() {
  if (saved_.valid()) ::dup2(saved_.get(), fd_);
  // Dropping the saved copy makes a second call do nothing, as when the destructor runs after
  // finish().
  saved_.reset();
}

bool ChildResult::exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

ChildResult runChild(const std::function<void(int out)>& body) {
  ChildResult result;
  result.status = -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  common::Fd readEnd(fds[0]);
  common::Fd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    readEnd.reset();
    body(writeEnd.get());
    ::_exit(0);
  }
  // While the parent held this end open, its read below would never see the end of the pipe.
  writeEnd.reset();
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after reading, because a child blocked on a full pipe would never end.
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace support
