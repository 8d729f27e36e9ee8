/* The work every run has to do whatever the implementation, written as
 * plainly as C allows: the yardstick the command is measured against. Shared
 * by gemini_baseline.c and gitea_floor.c. */
#ifndef BENCH_MINIMAL_H
#define BENCH_MINIMAL_H

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* MAIL_TIMEOUT_SECONDS comes from the build: the command's own mail limit. */

struct queue {
  DIR *dir;
  char **names;
  size_t count;
};

static void die(const char *what, const char *arg) {
  fprintf(stderr, "%s %s: %s\n", what, arg, strerror(errno));
  exit(1);
}

static int byName(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b); /* strcmp compares as unsigned char */
}

/* Every entry but . and .., in byte order, each one's status read without
 * following links. */
static struct queue listQueue(const char *path) {
  struct queue q = {opendir(path), NULL, 0};
  if (q.dir == NULL) die("open", path);
  size_t cap = 0;
  struct dirent *ent;
  while ((ent = readdir(q.dir)) != NULL) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    if (q.count == cap) {
      cap = cap ? cap * 2 : 256;
      q.names = realloc(q.names, cap * sizeof *q.names);
      if (q.names == NULL) die("realloc", path);
    }
    q.names[q.count++] = strdup(ent->d_name);
  }
  qsort(q.names, q.count, sizeof *q.names, byName);
  for (size_t i = 0; i < q.count; i++) {
    struct stat st;
    if (fstatat(dirfd(q.dir), q.names[i], &st, AT_SYMLINK_NOFOLLOW) != 0) die("lstat", q.names[i]);
  }
  return q;
}

/* Starts the mail program for one recipient with only its three streams and
 * in a process group of its own, writes the message into its standard input,
 * closes it and waits for it, at most timeoutSeconds (past them it is killed).
 * Returns 0 when it exited 0. */
static int sendMail(int devNull, const char *recipient, const char *message, size_t length, int timeoutSeconds) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe", recipient);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ends[0], 0);
  posix_spawn_file_actions_adddup2(&fa, devNull, 1);
  posix_spawn_file_actions_adddup2(&fa, devNull, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char *argv[] = {(char *)"/usr/sbin/sendmail", (char *)recipient, NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(ends[0]);
  if (rc != 0) {
    errno = rc;
    die("start", argv[0]);
  }
  /* The message is far below a pipe's capacity: one write, no second thread. */
  if (write(ends[1], message, length) != (ssize_t)length) die("write to", argv[0]);
  close(ends[1]);
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) die("watch", argv[0]);
  struct pollfd ended = {pidfd, POLLIN, 0};
  int ready;
  while ((ready = poll(&ended, 1, timeoutSeconds * 1000)) < 0) {
    if (errno != EINTR) die("wait for", argv[0]);
  }
  if (ready == 0) kill(pid, SIGKILL);
  close(pidfd);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("wait for", argv[0]);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static int openDevNull(void) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("open", "/dev/null");
  return fd;
}

#endif
