// The bench's stand-in for a game: the first thing it does is note the time,
// so the runner can tell when the launcher handed over. Linked statically, so
// that nothing of the dynamic loader lies between exec and that note.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);

  // The launcher passes no arguments, only its environment.
  const char* path = argc > 1 ? argv[1] : getenv("QUENWICK_BENCH_STAMP");
  if (path == NULL || *path == '\0') return 2;
  char line[64];
  const int length = snprintf(line, sizeof line, "%lld\n",
                              (long long)now.tv_sec * 1000000000LL + (long long)now.tv_nsec);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  const ssize_t written = write(fd, line, (size_t)length);
  close(fd);
  return written == length ? 0 : 4;
}
