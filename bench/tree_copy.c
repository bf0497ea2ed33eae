/* The benchmark's copies of a block directory, with threads: millions of
 * names are linked or removed in seconds instead of minutes.
 *
 *   tree_copy link SRC DST [THREADS]  DST (which must not exist) gets
 *                                     SRC's subdirectories with every file
 *                                     in them hard-linked; SRC's own files
 *                                     are copied
 *   tree_copy remove DIR [THREADS]    removes DIR, one level of
 *                                     subdirectories deep, and the files
 *   tree_copy list DIR [THREADS]      lists every subdirectory of DIR (the
 *                                     benchmark's warm-up read); prints
 *                                     the number of names
 *
 * The subdirectories are shared out among THREADS (default 8). Anything
 * deeper than one level of subdirectories is refused: a block directory
 * has none. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *src, *dst;
static char (*subdirs)[256];
static size_t nsubdirs;
static int nthreads = 8;
static int linking;
static int listing;
static long listed;

static void die(const char *what) {
  perror(what);
  exit(1);
}

static void copy_file(const char *from, const char *to) {
  int in = open(from, O_RDONLY);
  if (in < 0) die(from);
  struct stat st;
  if (fstat(in, &st) != 0) die(from);
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
  if (out < 0) die(to);
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, (size_t)n) != n) die(to);
  if (n < 0) die(from);
  close(in);
  if (close(out) != 0) die(to);
}

/* One subdirectory: its files linked into DST, or removed. */
static void one(const char *name) {
  char from[4096], to[4096];
  snprintf(from, sizeof from, "%s/%s", src, name);
  int sfd = open(from, O_RDONLY | O_DIRECTORY);
  if (sfd < 0) die(from);
  int dfd = -1;
  if (linking) {
    snprintf(to, sizeof to, "%s/%s", dst, name);
    if (mkdir(to, 0755) != 0) die(to);
    dfd = open(to, O_RDONLY | O_DIRECTORY);
    if (dfd < 0) die(to);
  }
  DIR *d = fdopendir(sfd);
  if (!d) die(from);
  struct dirent *e;
  long names = 0;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (listing) {
      names++;
      continue;
    }
    if (e->d_type == DT_DIR) {
      fprintf(stderr, "tree_copy: %s/%s: a directory two levels deep\n", from, e->d_name);
      exit(1);
    }
    if (linking) {
      if (linkat(sfd, e->d_name, dfd, e->d_name, 0) != 0) die(e->d_name);
    } else if (unlinkat(sfd, e->d_name, 0) != 0 && errno != ENOENT) {
      die(e->d_name);
    }
  }
  closedir(d);
  if (listing) {
    __atomic_add_fetch(&listed, names, __ATOMIC_RELAXED);
  } else if (linking) {
    close(dfd);
  } else if (rmdir(from) != 0) {
    die(from);
  }
}

static void *worker(void *arg) {
  const size_t id = (size_t)arg;
  for (size_t i = id; i < nsubdirs; i += (size_t)nthreads) one(subdirs[i]);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "link") == 0) {
    linking = 1;
    src = argv[2];
    dst = argv[3];
    if (argc > 4) nthreads = atoi(argv[4]);
  } else if (argc >= 3 && (strcmp(argv[1], "remove") == 0 || strcmp(argv[1], "list") == 0)) {
    listing = strcmp(argv[1], "list") == 0;
    src = argv[2];
    if (argc > 3) nthreads = atoi(argv[3]);
  } else {
    fprintf(stderr,
            "usage: tree_copy link SRC DST [THREADS] | remove DIR [THREADS] | list DIR [THREADS]\n");
    return 2;
  }
  if (nthreads < 1) nthreads = 1;
  if (linking && mkdir(dst, 0755) != 0) die(dst);
  DIR *top = opendir(src);
  if (!top) {
    if (!linking && !listing && errno == ENOENT) return 0;
    die(src);
  }
  size_t cap = 1024;
  subdirs = malloc(cap * sizeof *subdirs);
  struct dirent *e;
  while ((e = readdir(top)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", src, e->d_name);
    struct stat st;
    if (lstat(path, &st) != 0) die(path);
    if (S_ISDIR(st.st_mode)) {
      if (strlen(e->d_name) >= sizeof subdirs[0]) die(path);
      if (nsubdirs == cap) subdirs = realloc(subdirs, (cap *= 2) * sizeof *subdirs);
      strcpy(subdirs[nsubdirs++], e->d_name);
    } else if (listing) {
      listed++;
    } else if (linking) {
      char to[4096];
      snprintf(to, sizeof to, "%s/%s", dst, e->d_name);
      copy_file(path, to);
    } else if (unlink(path) != 0) {
      die(path);
    }
  }
  closedir(top);
  pthread_t *tids = calloc((size_t)nthreads, sizeof *tids);
  for (int t = 0; t < nthreads; t++)
    if (pthread_create(&tids[t], NULL, worker, (void *)(size_t)t) != 0) die("pthread_create");
  for (int t = 0; t < nthreads; t++) pthread_join(tids[t], NULL);
  if (listing) printf("%ld\n", listed);
  else if (!linking && rmdir(src) != 0) die(src);
  return 0;
}
