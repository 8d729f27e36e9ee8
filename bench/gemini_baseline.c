/* gemini_baseline QUEUE HOMES USERS MAIL_FORMAT
 *
 * QUEUE is the Gemini queue, HOMES the members' homes, USERS the links folder
 * (the command's places, from the build); MAIL_FORMAT is the welcome mail as a
 * printf format, %1$s the login (the bench makes it from the mail texts the
 * tests share).
 *
 * The least a Gemini run can do: list the queue, lstat each entry, stat the
 * member's public_gemini, open the links folder without following a link
 * and check it, make the link there unless the name is taken, hand the
 * welcome mail to the mail program through a pipe, wait for it (bounded) and
 * remove the entry. Nothing else: no user database, no error texts, no second
 * thread, no HTTP library. */
#include "minimal.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: gemini_baseline QUEUE HOMES USERS MAIL_FORMAT\n");
    return 2;
  }
  const char *queueDir = argv[1], *homes = argv[2], *usersDir = argv[3], *mailFormat = argv[4];
  struct queue q = listQueue(queueDir);
  int devNull = openDevNull();
  char pg[4096], message[1024];
  size_t failed = 0;
  for (size_t i = 0; i < q.count; i++) {
    const char *name = q.names[i];
    snprintf(pg, sizeof pg, "%s/%s/public_gemini", homes, name);
    struct stat st;
    int users = -1;
    int linked = stat(pg, &st) == 0 &&
                 (users = open(usersDir, O_PATH | O_NOFOLLOW | O_CLOEXEC)) >= 0 &&
                 fstatat(users, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                 fstatat(users, name, &st, 0) != 0 && symlinkat(pg, users, name) == 0;
    if (users >= 0) close(users);
    if (linked) {
      int n = snprintf(message, sizeof message, mailFormat, name);
      if (sendMail(devNull, name, message, (size_t)n, MAIL_TIMEOUT_SECONDS) != 0) failed++;
    } else {
      failed++;
    }
    unlinkat(dirfd(q.dir), name, 0);
  }
  if (failed) fprintf(stderr, "gemini_baseline: %zu requests failed\n", failed);
  return failed ? 1 : 0;
}
