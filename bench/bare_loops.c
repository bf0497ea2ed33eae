/* Bare baselines for the migration benchmarks: the least work a program
 * must do to move a flat-file block store's files to their new names.
 *
 *   bare_loops rename    BLOCKDIR LIST   readdir + mkdir + rename
 *   bare_loops copy      BLOCKDIR LIST   readdir + read + temp write + fsync
 *                                        + rename + unlink of the old file
 *   bare_loops copy-back BLOCKDIR LIST   per line: read the new file, temp
 *                                        write + fsync + rename to the old name
 *
 * LIST holds one "OLD NEW" pair of file names (without ".data") per line.
 * Files are placed by the next-to-last/2 shard rule. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct pair {
  char *old_name, *new_name;
};

static struct pair *pairs;
static size_t npairs;
static char made[128][128];

static int by_old(const void *a, const void *b) {
  return strcmp(((const struct pair *)a)->old_name, ((const struct pair *)b)->old_name);
}

/* next-to-last/2 over "___" + name */
static void shard_of(const char *name, char out[3]) {
  char buf[600];
  snprintf(buf, sizeof buf, "___%s", name);
  size_t m = strlen(buf);
  out[0] = buf[m - 3];
  out[1] = buf[m - 2];
  out[2] = 0;
}

static void ensure_dir(const char *root, const char shard[3]) {
  unsigned char a = (unsigned char)shard[0] & 127, b = (unsigned char)shard[1] & 127;
  if (made[a][b]) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", root, shard);
  if (mkdir(path, 0755) != 0 && errno != EEXIST) {
    perror(path);
    exit(1);
  }
  made[a][b] = 1;
}

static void copy_file(const char *root, const char *from, const char *to, long seq) {
  int in = open(from, O_RDONLY);
  if (in < 0) {
    perror(from);
    exit(1);
  }
  struct stat st;
  fstat(in, &st);
  char *buf = malloc(st.st_size + 1);
  ssize_t got = read(in, buf, st.st_size);
  close(in);
  if (got != st.st_size) {
    perror(from);
    exit(1);
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s/.temp/bare-%ld", root, seq);
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0 || write(out, buf, st.st_size) != st.st_size || fsync(out) != 0) {
    perror(tmp);
    exit(1);
  }
  close(out);
  free(buf);
  if (rename(tmp, to) != 0) {
    perror(to);
    exit(1);
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_loops rename|copy|copy-back BLOCKDIR LIST\n");
    return 2;
  }
  const char *mode = argv[1], *root = argv[2];
  FILE *list = fopen(argv[3], "r");
  if (!list) {
    perror(argv[3]);
    return 1;
  }
  size_t cap = 1024;
  pairs = malloc(cap * sizeof *pairs);
  char a[512], b[512];
  while (fscanf(list, "%511s %511s", a, b) == 2) {
    if (npairs == cap) pairs = realloc(pairs, (cap *= 2) * sizeof *pairs);
    pairs[npairs].old_name = strdup(a);
    pairs[npairs].new_name = strdup(b);
    npairs++;
  }
  fclose(list);
  char tmpdir[4096];
  snprintf(tmpdir, sizeof tmpdir, "%s/.temp", root);
  mkdir(tmpdir, 0755);
  long moved = 0;
  char from[8400], to[4096], shard[3];

  if (strcmp(mode, "copy-back") == 0) {
    for (size_t i = 0; i < npairs; i++) {
      shard_of(pairs[i].new_name, shard);
      snprintf(from, sizeof from, "%s/%s/%s.data", root, shard, pairs[i].new_name);
      shard_of(pairs[i].old_name, shard);
      ensure_dir(root, shard);
      snprintf(to, sizeof to, "%s/%s/%s.data", root, shard, pairs[i].old_name);
      copy_file(root, from, to, moved++);
    }
    printf("%ld copied back\n", moved);
    return 0;
  }
  const int copy = strcmp(mode, "copy") == 0;
  if (!copy && strcmp(mode, "rename") != 0) {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  qsort(pairs, npairs, sizeof *pairs, by_old);
  DIR *top = opendir(root);
  if (!top) {
    perror(root);
    return 1;
  }
  struct dirent *d;
  while ((d = readdir(top)) != NULL) {
    if (d->d_name[0] == '.') continue;
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/%s", root, d->d_name);
    DIR *sd = opendir(dir);
    if (!sd) continue;
    struct dirent *f;
    while ((f = readdir(sd)) != NULL) {
      size_t n = strlen(f->d_name);
      if (n <= 5 || strcmp(f->d_name + n - 5, ".data") != 0) continue;
      char name[512];
      memcpy(name, f->d_name, n - 5);
      name[n - 5] = 0;
      struct pair key = {name, NULL};
      struct pair *p = bsearch(&key, pairs, npairs, sizeof *pairs, by_old);
      if (!p) continue;
      snprintf(from, sizeof from, "%s/%s", dir, f->d_name);
      shard_of(p->new_name, shard);
      ensure_dir(root, shard);
      snprintf(to, sizeof to, "%s/%s/%s.data", root, shard, p->new_name);
      if (copy) {
        copy_file(root, from, to, moved);
        if (unlink(from) != 0) {
          perror(from);
          return 1;
        }
      } else if (rename(from, to) != 0) {
        perror(from);
        return 1;
      }
      moved++;
    }
    closedir(sd);
  }
  closedir(top);
  printf("%ld moved\n", moved);
  return 0;
}
