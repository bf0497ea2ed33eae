/* Runs a command with its standard output and error going to one pipe and
 * prints every line of it prefixed with the seconds elapsed since just
 * before the command started, then a last line "<seconds> END <status>".
 * The command's own texts are left as they are; only the reader adds the
 * stamps, so a run can be split into phases by the lines it prints.
 *
 *   stamp_lines CMD [ARG ...]
 *
 * Exits with the command's exit status (128 + signal when it was killed).
 * A line longer than the buffer is stamped once, where it starts; a status
 * line rewritten with carriage returns counts as one line per '\r'. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static struct timespec start;

static double elapsed(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: stamp_lines CMD [ARG ...]\n");
    return 2;
  }
  int p[2];
  if (pipe(p) != 0) {
    perror("pipe");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    close(p[0]);
    if (dup2(p[1], 1) < 0 || dup2(p[1], 2) < 0) _exit(127);
    close(p[1]);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "stamp_lines: %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  close(p[1]);
  char buf[65536];
  int at_line_start = 1;
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    /* One time per read: the lines of one read came out together. */
    const double t = elapsed();
    for (ssize_t i = 0; i < n; i++) {
      if (at_line_start) {
        printf("%.3f ", t);
        at_line_start = 0;
      }
      char c = buf[i];
      if (c == '\r') c = '\n';
      putchar(c);
      if (c == '\n') at_line_start = 1;
    }
    fflush(stdout);
  }
  if (!at_line_start) putchar('\n');
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("waitpid");
      return 1;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.3f END %d\n", elapsed(), code);
  return code;
}
