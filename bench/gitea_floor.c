/* gitea_floor QUEUE STATE API_BASE_URL MAIL_DOMAIN MAIL_FORMAT
 *
 * QUEUE is the Gitea queue and STATE the state folder (the command's, from
 * the build); MAIL_FORMAT is the welcome mail as a printf format, %1$s the login and %2$s
 * the password (the bench makes it from the mail texts the tests share).
 *
 * The least a Gitea run can do against a server that keeps connections alive:
 * list the queue, and for each login send the lookup GET and the creation POST
 * over one kept-alive connection with one reused libcurl handle, hand the
 * credentials mail to the mail program and remove the entry. Around each
 * creation, as every run must, the login is recorded in flight in the state
 * folder and synced to disk, and the record is cleared (synced) once the mail
 * is out. The token comes
 * from GITEA_TOKEN, the certificate is checked against the system's store. */
#include "minimal.h"

#include <curl/curl.h>
#include <sys/random.h>

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

/* The record of creations in flight: written whole and synced, then renamed
 * into place and the folder synced; cleared by removing it, synced. */
static void recordInFlight(int state, const char *name) {
  int fd = openat(state, "creations-in-flight.new", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, name, strlen(name) + 1) < 0 || fsync(fd) != 0) die("record", name);
  close(fd);
  if (renameat(state, "creations-in-flight.new", state, "creations-in-flight") != 0 || fsync(state) != 0) {
    die("record", name);
  }
}

static void clearInFlight(int state) {
  if (unlinkat(state, "creations-in-flight", 0) != 0 || fsync(state) != 0) die("clear", "creations-in-flight");
}

static long perform(CURL *h, const char *url) {
  curl_easy_setopt(h, CURLOPT_URL, url);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    fprintf(stderr, "gitea_floor: %s: %s\n", url, curl_easy_strerror(rc));
    exit(1);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: gitea_floor QUEUE STATE API_BASE_URL MAIL_DOMAIN MAIL_FORMAT\n");
    return 2;
  }
  const char *queueDir = argv[1], *api = argv[3], *domain = argv[4], *mailFormat = argv[5];
  int state = open(argv[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (state < 0) die("open", argv[2]);
  const char *token = getenv("GITEA_TOKEN");
  if (token == NULL || *token == '\0') {
    fprintf(stderr, "gitea_floor: need GITEA_TOKEN\n");
    return 2;
  }
  struct queue q = listQueue(queueDir);
  int devNull = openDevNull();

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *h = curl_easy_init();
  char auth[1024];
  snprintf(auth, sizeof auth, "Authorization: token %s", token);
  struct curl_slist *headers = curl_slist_append(NULL, auth);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char url[4096], payload[2048], message[2048], password[24];
  size_t failed = 0;
  for (size_t i = 0; i < q.count; i++) {
    const char *name = q.names[i];
    snprintf(url, sizeof url, "%susers/%s", api, name);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (perform(h, url) != 404) {
      failed++;
      continue;
    }
    unsigned char rnd[23];
    if (getrandom(rnd, sizeof rnd, 0) != (ssize_t)sizeof rnd) die("getrandom", name);
    for (size_t k = 0; k < sizeof rnd; k++) password[k] = alphabet[rnd[k] % (sizeof alphabet - 1)];
    password[sizeof rnd] = '\0';
    int n = snprintf(payload, sizeof payload,
                     "{\"email\":\"%s@%s\",\"full_name\":\"%s\",\"login_name\":\"%s\",\"must_change_password\":true,"
                     "\"password\":\"%s\",\"send_notify\":false,\"username\":\"%s\",\"source_id\":0}",
                     name, domain, name, name, password, name);
    snprintf(url, sizeof url, "%sadmin/users", api);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)n);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload);
    recordInFlight(state, name);
    if (perform(h, url) != 201) {
      failed++;
      continue;
    }
    n = snprintf(message, sizeof message, mailFormat, name, password);
    if (sendMail(devNull, name, message, (size_t)n, MAIL_TIMEOUT_SECONDS) != 0) failed++;
    clearInFlight(state);
    unlinkat(dirfd(q.dir), name, 0);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  if (failed) fprintf(stderr, "gitea_floor: %zu requests failed\n", failed);
  return failed ? 1 : 0;
}
