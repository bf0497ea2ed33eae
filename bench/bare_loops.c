/* Bare baselines for the migration benchmarks: the least work a program
 * must do to move (or copy back) a flat-file block store's files to their
 * new names, durably, with plain system calls.
 *
 *   bare_loops MODE [-t THREADS] [-scan-threads N] [-nosync|-syncfs] [-group N]
 *              BLOCKDIR LIST
 *
 *   rename       scan + mkdir + rename per block;
 *                then one fsync of every directory that changed
 *   link-unlink  scan; link(2) of every pair to its new name, then
 *                unlink(2) of every old name; at the end one fsync of every
 *                changed directory. With -group N instead per group of N
 *                pairs per thread: link, one fsync of every new-name
 *                directory of the group, unlink of the group's old names
 *                (new names durable before old ones go)
 *   link         the reverse shape: scan; link(2) from the new name to the
 *                old one, both names kept; then one fsync of every changed
 *                directory
 *   copy         scan + read + temp write + fsync + rename + unlink (the
 *                generic path with one synced write per block)
 *   copy-batched scan; per group: read, write to a temporary name in the
 *                target shard, rename; one syncfs(2); then unlink the old
 *                names (the generic path in synced batches); a last syncfs
 *   copy-back    scan; per pair: read the new file, temp write + fsync +
 *                rename to the old name, both names kept
 *
 * The scan is a readdir(3) of every shard directory, the directories
 * shared out among the scan threads (-scan-threads, default 8, whatever
 * THREADS is: the tool's scan does not depend on its worker count); a
 * listed name is looked up in the sorted
 * list (old names forward, new names for link and copy-back) and only the
 * pairs found are handled.
 * LIST holds one "OLD NEW" pair of file names (without ".data") per line.
 * Files are placed by the next-to-last/2 shard rule. With THREADS > 1 the
 * pairs are routed by their target shard, so that one thread handles all
 * pairs of a target directory. -syncfs makes each barrier one syncfs(2) of
 * the file system instead of the directory fsyncs; -nosync leaves out every
 * directory sync and syncfs (copy keeps its file fsyncs). -group sets the
 * pairs per group of one thread (link-unlink: none unless given; 1000 for
 * copy-batched). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct pair {
  char *old_name, *new_name;
  char old_shard[3], new_shard[3];
};

enum mode { RENAME, LINK_UNLINK, LINK, COPY, COPY_BATCHED, COPY_BACK };

static struct pair *pairs;
static size_t npairs;
static const char *root;
static enum mode mode;
static int nthreads = 1;
static int dosync = 1;
static int use_syncfs = 0; /* one syncfs(2) instead of the directory fsyncs */
static size_t group; /* 0: no groups, every link before every unlink */
static int scan_threads = 8;

/* Shard directories seen, made or changed; indexed by their two bytes. */
static unsigned char made[128][128];
static unsigned char changed[128][128];
static pthread_mutex_t made_mu = PTHREAD_MUTEX_INITIALIZER;

static void die(const char *what) {
  perror(what);
  exit(1);
}


/* next-to-last/2 over "___" + name */
static void shard_of(const char *name, char out[3]) {
  size_t m = strlen(name);
  out[0] = m >= 3 ? name[m - 3] : '_';
  out[1] = m >= 2 ? name[m - 2] : '_';
  out[2] = 0;
}

static unsigned idx(char c) { return (unsigned char)c & 127; }

static void mark(unsigned char table[128][128], const char shard[3]) {
  table[idx(shard[0])][idx(shard[1])] = 1;
}

static void ensure_dir(const char shard[3]) {
  unsigned a = idx(shard[0]), b = idx(shard[1]);
  if (__atomic_load_n(&made[a][b], __ATOMIC_ACQUIRE)) return;
  pthread_mutex_lock(&made_mu);
  if (!made[a][b]) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", root, shard);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) die(path);
    changed[0][0] = 1; /* the block directory itself */
    __atomic_store_n(&made[a][b], 1, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&made_mu);
}

static void sync_dir(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fsync(fd) != 0) die(path);
  close(fd);
}

static void sync_shard(const char shard[3]) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", root, shard);
  sync_dir(path);
}

static void sync_fs(void) {
  int fd = open(root, O_RDONLY | O_DIRECTORY);
  if (fd < 0 || syncfs(fd) != 0) die(root);
  close(fd);
}

static void path_of(char *out, size_t n, const char shard[3], const char *name) {
  snprintf(out, n, "%s/%s/%s.data", root, shard, name);
}

/* Writes a copy of `from` to a temporary name in `to`'s directory and
 * renames it to `to`; fsyncs the copy when `fsync_file`. */
static void copy_file(const char *from, const char *to, const char shard[3], long seq,
                      int fsync_file) {
  int in = open(from, O_RDONLY);
  if (in < 0) die(from);
  struct stat st;
  if (fstat(in, &st) != 0) die(from);
  char *buf = malloc(st.st_size + 1);
  ssize_t got = read(in, buf, st.st_size);
  close(in);
  if (got != st.st_size) die(from);
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s/%s/.temp-bare-%ld", root, shard, seq);
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0 || write(out, buf, st.st_size) != st.st_size) die(tmp);
  if (fsync_file && fsync(out) != 0) die(tmp);
  close(out);
  free(buf);
  if (rename(tmp, to) != 0) die(to);
}

/* The pairs of one thread: indexes into `pairs`. */
struct work {
  int id;
  size_t *items;
  size_t n, cap;
  long done;
};

static void add(struct work *w, size_t i) {
  if (w->n == w->cap) {
    w->cap = w->cap ? 2 * w->cap : 1024;
    w->items = realloc(w->items, w->cap * sizeof *w->items);
  }
  w->items[w->n++] = i;
}

static void move_one(struct pair *p, long seq) {
  char from[4096], to[4096];
  path_of(from, sizeof from, p->old_shard, p->old_name);
  path_of(to, sizeof to, p->new_shard, p->new_name);
  switch (mode) {
    case RENAME:
      if (rename(from, to) != 0) {
        if (errno != ENOENT) die(from);
        ensure_dir(p->new_shard);
        if (rename(from, to) != 0) die(from);
      }
      break;
    case LINK_UNLINK:
      if (link(from, to) != 0) {
        if (errno != ENOENT) die(from);
        ensure_dir(p->new_shard);
        if (link(from, to) != 0) die(from);
      }
      break;
    case LINK: /* from the new name back to the old one */
      if (link(to, from) != 0) {
        if (errno != ENOENT) die(to);
        ensure_dir(p->old_shard);
        if (link(to, from) != 0) die(to);
      }
      break;
    case COPY:
      ensure_dir(p->new_shard);
      copy_file(from, to, p->new_shard, seq, 1);
      if (unlink(from) != 0) die(from);
      break;
    case COPY_BATCHED:
      ensure_dir(p->new_shard);
      copy_file(from, to, p->new_shard, seq, 0);
      break;
    case COPY_BACK:
      ensure_dir(p->old_shard);
      copy_file(to, from, p->old_shard, seq, 1);
      break;
  }
}

static void unlink_old(struct pair *p) {
  char from[4096];
  path_of(from, sizeof from, p->old_shard, p->old_name);
  if (unlink(from) != 0) die(from);
}

static void *run(void *arg) {
  struct work *w = arg;
  if (mode == LINK_UNLINK && group == 0) {
    /* No barrier between the passes: the one fsync of every changed
     * directory at the end makes both durable. */
    for (size_t k = 0; k < w->n; k++) move_one(&pairs[w->items[k]], (long)w->items[k]);
    for (size_t k = 0; k < w->n; k++) unlink_old(&pairs[w->items[k]]);
    w->done = (long)w->n;
    return NULL;
  }
  if (mode == LINK_UNLINK || mode == COPY_BATCHED) {
    /* Groups: the new names of a group are durable before any old name of
     * it goes. */
    unsigned char touched[128][128];
    for (size_t g = 0; g < w->n; g += group) {
      size_t end = g + group < w->n ? g + group : w->n;
      memset(touched, 0, sizeof touched);
      for (size_t k = g; k < end; k++) {
        struct pair *p = &pairs[w->items[k]];
        move_one(p, (long)w->items[k]);
        mark(touched, p->new_shard);
      }
      if (dosync) {
        if (mode == COPY_BATCHED || use_syncfs) {
          sync_fs();
        } else {
          for (unsigned a = 0; a < 128; a++)
            for (unsigned b = 0; b < 128; b++)
              if (touched[a][b]) sync_shard((char[3]){(char)a, (char)b, 0});
        }
      }
      for (size_t k = g; k < end; k++) unlink_old(&pairs[w->items[k]]);
      w->done += (long)(end - g);
    }
    return NULL;
  }
  for (size_t k = 0; k < w->n; k++) move_one(&pairs[w->items[k]], (long)w->items[k]);
  w->done = (long)w->n;
  return NULL;
}

/* The shard directories to sync at the end, shared out among threads. */
static char (*to_sync)[3];
static size_t nto_sync;

static void *sync_part(void *arg) {
  struct work *w = arg;
  for (size_t i = (size_t)w->id; i < nto_sync; i += (size_t)nthreads) sync_shard(to_sync[i]);
  return NULL;
}

static void run_n(int n, struct work *ws, void *(*fn)(void *)) {
  pthread_t *tids = calloc((size_t)n, sizeof *tids);
  for (int t = 0; t < n; t++)
    if (pthread_create(&tids[t], NULL, fn, &ws[t]) != 0) die("pthread_create");
  for (int t = 0; t < n; t++) pthread_join(tids[t], NULL);
  free(tids);
}

static void run_threads(struct work *ws, void *(*fn)(void *)) { run_n(nthreads, ws, fn); }

/* The scan: every shard directory is listed, shared out among the
 * threads as the tool's scan does. A listed name found in the list (old
 * names forward, new names for the reverse shapes; a hash table, so that
 * the lookup costs next to nothing beside the tool's decoding) marks its
 * pair present. */
static unsigned char *present;
static char (*shards)[256];
static size_t nshards;
static int scan_by_new;
static size_t *slots; /* pair index + 1; 0: empty */
static size_t slot_mask;

static const char *key_of(size_t k) { return scan_by_new ? pairs[k].new_name : pairs[k].old_name; }

static size_t hash_of(const char *s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; s++) h = (h ^ (unsigned char)*s) * 1099511628211ull;
  return (size_t)(h ^ (h >> 29));
}

static void index_pairs(void) {
  size_t n = 1024;
  while (n < 2 * npairs) n *= 2;
  slots = calloc(n, sizeof *slots);
  if (!slots) die("calloc");
  slot_mask = n - 1;
  for (size_t k = 0; k < npairs; k++) {
    size_t h = hash_of(key_of(k)) & slot_mask;
    while (slots[h]) h = (h + 1) & slot_mask;
    slots[h] = k + 1;
  }
}

static struct pair *find_pair(const char *name) {
  for (size_t h = hash_of(name) & slot_mask; slots[h]; h = (h + 1) & slot_mask)
    if (strcmp(key_of(slots[h] - 1), name) == 0) return &pairs[slots[h] - 1];
  return NULL;
}

static void *scan_part(void *arg) {
  struct work *w = arg;
  for (size_t i = (size_t)w->id; i < nshards; i += (size_t)scan_threads) {
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/%s", root, shards[i]);
    DIR *sd = opendir(dir);
    if (!sd) continue;
    struct dirent *f;
    while ((f = readdir(sd)) != NULL) {
      size_t n = strlen(f->d_name);
      if (n <= 5 || n - 5 >= 512 || strcmp(f->d_name + n - 5, ".data") != 0) continue;
      char name[512];
      memcpy(name, f->d_name, n - 5);
      name[n - 5] = 0;
      struct pair *p = find_pair(name);
      if (p) present[p - pairs] = 1;
    }
    closedir(sd);
  }
  return NULL;
}

static void scan(struct work *ws) {
  index_pairs();
  DIR *top = opendir(root);
  if (!top) die(root);
  size_t cap = 1024;
  shards = malloc(cap * sizeof *shards);
  struct dirent *d;
  while ((d = readdir(top)) != NULL) {
    if (d->d_name[0] == '.' || d->d_type == DT_REG) continue;
    if (strlen(d->d_name) >= sizeof shards[0]) continue;
    if (nshards == cap) shards = realloc(shards, (cap *= 2) * sizeof *shards);
    strcpy(shards[nshards++], d->d_name);
    if (strlen(d->d_name) == 2) made[idx(d->d_name[0])][idx(d->d_name[1])] = 1;
  }
  closedir(top);
  struct work *sw = calloc((size_t)scan_threads, sizeof *sw);
  for (int t = 0; t < scan_threads; t++) sw[t].id = t;
  run_n(scan_threads, sw, scan_part);
  free(sw);
  (void)ws;
}

int main(int argc, char **argv) {
  int i = 1;
  if (argc < 2) goto usage;
  const char *m = argv[i++];
  if (strcmp(m, "rename") == 0) mode = RENAME;
  else if (strcmp(m, "link-unlink") == 0) mode = LINK_UNLINK;
  else if (strcmp(m, "link") == 0) mode = LINK;
  else if (strcmp(m, "copy") == 0) mode = COPY;
  else if (strcmp(m, "copy-batched") == 0) mode = COPY_BATCHED;
  else if (strcmp(m, "copy-back") == 0) mode = COPY_BACK;
  else goto usage;
  group = 0;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) nthreads = atoi(argv[++i]);
    else if (strcmp(argv[i], "-scan-threads") == 0 && i + 1 < argc) scan_threads = atoi(argv[++i]);
    else if (strcmp(argv[i], "-group") == 0 && i + 1 < argc) {
      const long g = atol(argv[++i]);
      if (g < 1) goto usage;
      group = (size_t)g;
    }
    else if (strcmp(argv[i], "-nosync") == 0) dosync = 0;
    else if (strcmp(argv[i], "-syncfs") == 0) use_syncfs = 1;
    else goto usage;
  }
  if (argc - i != 2 || nthreads < 1 || scan_threads < 1) goto usage;
  if (group == 0 && mode == COPY_BATCHED) group = 1000;
  root = argv[i];
  /* The list is read whole; the names point into it. */
  int lfd = open(argv[i + 1], O_RDONLY);
  struct stat lst;
  if (lfd < 0 || fstat(lfd, &lst) != 0) die(argv[i + 1]);
  char *text = malloc((size_t)lst.st_size + 1);
  if (!text) die("malloc");
  size_t got = 0;
  while (got < (size_t)lst.st_size) {
    ssize_t r = read(lfd, text + got, (size_t)lst.st_size - got);
    if (r <= 0) die(argv[i + 1]);
    got += (size_t)r;
  }
  text[got] = 0;
  close(lfd);
  size_t cap = 1024;
  pairs = malloc(cap * sizeof *pairs);
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    char *sp = strchr(line, ' ');
    if (sp && sp != line && sp[1]) {
      *sp = 0;
      if (npairs == cap) pairs = realloc(pairs, (cap *= 2) * sizeof *pairs);
      struct pair *p = &pairs[npairs++];
      p->old_name = line;
      p->new_name = sp + 1;
      shard_of(p->old_name, p->old_shard);
      shard_of(p->new_name, p->new_shard);
    }
    if (!end) break;
    line = end + 1;
  }

  /* Both directions find their blocks by listing the store: forward the
   * old names, the reverse shapes the new ones that the backup file names. */
  present = calloc(npairs ? npairs : 1, 1);
  scan_by_new = mode == LINK || mode == COPY_BACK;
  struct work *ws = calloc((size_t)nthreads, sizeof *ws);
  for (int t = 0; t < nthreads; t++) ws[t].id = t;
  scan(ws);

  for (size_t k = 0; k < npairs; k++) {
    if (!present[k]) continue;
    const struct pair *p = &pairs[k];
    /* The directory that receives a name picks the thread. */
    const char *s = (mode == LINK || mode == COPY_BACK) ? p->old_shard : p->new_shard;
    unsigned h = (idx(s[0]) * 131u + idx(s[1])) * 2654435761u;
    add(&ws[(h >> 16) % (unsigned)nthreads], k);
    /* Directories whose entries change. */
    if (mode == LINK || mode == COPY_BACK) {
      mark(changed, p->old_shard);
    } else {
      mark(changed, p->old_shard);
      mark(changed, p->new_shard);
    }
  }
  run_threads(ws, run);

  if (dosync && mode != COPY) {
    if (mode == COPY_BATCHED || use_syncfs) {
      sync_fs();
    } else {
      /* Every changed directory once (with groups, the new-name
       * directories again, which costs little when nothing changed since). */
      to_sync = malloc(128 * 128 * sizeof *to_sync);
      for (unsigned x = 1; x < 128; x++)
        for (unsigned y = 1; y < 128; y++)
          if (changed[x][y]) {
            to_sync[nto_sync][0] = (char)x;
            to_sync[nto_sync][1] = (char)y;
            to_sync[nto_sync][2] = 0;
            nto_sync++;
          }
      run_threads(ws, sync_part);
      if (changed[0][0]) sync_dir(root);
    }
  }
  long done = 0;
  for (int t = 0; t < nthreads; t++) done += ws[t].done;
  printf("%ld %s\n", done, mode == LINK || mode == COPY_BACK ? "copied back" : "moved");
  return 0;

usage:
  fprintf(stderr,
          "usage: bare_loops rename|link-unlink|link|copy|copy-batched|copy-back\n"
          "                  [-t THREADS] [-scan-threads N] [-nosync|-syncfs] [-group N]\n"
          "                  BLOCKDIR LIST\n");
  return 2;
}
