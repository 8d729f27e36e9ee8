/* timer OUT PROGRAM [ARG...]
 *
 * Runs PROGRAM with the caller's environment and standard streams, waits for
 * it and appends one line to OUT:
 *   wall_ns maxrss_kb user_us sys_us wait_status
 * The peak resident size is that of PROGRAM itself (wait4 reports the largest
 * of it and the children it waited for; the bench's mail program is far
 * smaller than either side). Only PROGRAM's lifetime is timed, not the
 * namespace set-up around it. */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long micros(struct timeval tv) { return (long long)tv.tv_sec * 1000000LL + tv.tv_usec; }

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: timer OUT PROGRAM [ARG...]\n");
    return 2;
  }
  const long long start = nowNs();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ);
  if (rc != 0) {
    fprintf(stderr, "timer: start %s: %s\n", argv[2], strerror(rc));
    return 2;
  }
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("timer: wait4");
      return 2;
    }
  }
  const long long wall = nowNs() - start;
  FILE *out = fopen(argv[1], "a");
  if (out == NULL) {
    perror(argv[1]);
    return 2;
  }
  fprintf(out, "%lld %ld %lld %lld %d\n", wall, ru.ru_maxrss, micros(ru.ru_utime), micros(ru.ru_stime), status);
  if (fclose(out) != 0) {
    perror(argv[1]);
    return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
