/* The bench's mail program: reads its whole input and exits 0, so that what
 * is measured is the caller's work, not a mail system's. */
#include <unistd.h>

int main(void) {
  char buf[65536];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
