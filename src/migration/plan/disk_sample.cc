#include "migration/plan/disk_sample.h"

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "migration/plan/clock.h"

namespace nolt::migration {

namespace {

// Operations per sample: one thread, and each of the threads.
constexpr int kOps1 = 256;
constexpr int kOpsEach = 96;
// Links and unlinks per thread: enough that the threads' start is not
// what is measured.
constexpr int kLinksEach = 384;
// The threads' samples are taken this many times and the median kept: a
// few milliseconds on a busy machine can be one descheduled thread.
constexpr int kRepeats = 3;
// The backup file's write buffer: the run writes it in pieces this large.
constexpr size_t kWriteSample = 1 << 20;
// Directories changed before the barrier's larger sample.
constexpr int kSyncDirs = 64;

// A name as long as a block file's ("CIQ..." base32 of a CID, ".data").
std::string BlockLikeName(const char* kind, int dir, uint64_t i) {
  return Format("CIQ%sA%04dB%012dAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.data", kind, dir, i);
}

Error Time(const std::function<Error()>& fn, double* seconds) {
  const PlanClock::time_point start = PlanClock::now();
  Error err = fn();
  *seconds = SecondsSince(start);
  return err;
}

// The direct-path sample's files in its scratch directory: a source file
// per thread, a directory per thread filled to the repository's size, and
// the small directories of the barrier's sample.
struct DirectScratch {
  FileSystem* fs = nullptr;
  std::string scratch;
  int threads = 2;
  std::vector<std::string> sources;   // one per thread
  std::vector<std::string> dir;       // one per thread
  std::vector<std::string> sync_dir;  // kSyncDirs
  std::vector<std::string> one_names;  // the one-thread pass's links
  const std::string& source() const { return sources[0]; }
  std::string NameEach(int th, int r, int i) const {
    return JoinPath(dir[th], BlockLikeName("M", th, r * kLinksEach + i));
  }
};

// One source file per thread: a link or unlink changes its file's link
// count under that inode's lock, so threads sharing one file would wait
// for each other, where the run's workers each link files of their own.
Error MakeSources(DirectScratch* d) {
  d->sources.resize(d->threads);
  for (int th = 0; th < d->threads; th++) {
    d->sources[th] = JoinPath(d->scratch, Format("source%d.data", th));
    Fd f;
    if (Error err = d->fs->CreateExclusive(d->sources[th], 0600, &f); err) return err;
    if (Error err = d->fs->Write(f, std::string(4096, 'x')); err) return err;
    if (Error err = f.Close(); err) return err;
  }
  return Error();
}

// The threads' directories, filled to the repository's size (the cost of
// a link grows with it), then the small directories for the barrier's
// cost per directory changed (made durable by the settling barrier).
Error MakeDirs(uint64_t fill, DirectScratch* d) {
  d->dir.resize(d->threads);
  for (int k = 0; k < d->threads; k++) {
    d->dir[k] = JoinPath(d->scratch, Format("D%d", k));
    if (Error err = d->fs->Mkdir(d->dir[k], 0700); err) return err;
    for (uint64_t i = 0; i < fill; i++) {
      if (Error err = d->fs->Link(d->sources[k], JoinPath(d->dir[k], BlockLikeName("F", k, i)));
          err) {
        return err;
      }
    }
  }
  d->sync_dir.resize(kSyncDirs);
  for (int k = 0; k < kSyncDirs; k++) {
    d->sync_dir[k] = JoinPath(d->scratch, Format("P%d", k));
    if (Error err = d->fs->Mkdir(d->sync_dir[k], 0700); err) return err;
  }
  return Error();
}

// Runs `op` on each of the one-thread names, timed, per operation.
Error TimeOne(const DirectScratch& d, const std::function<Error(const std::string&)>& op,
              double* per_op) {
  double t = 0;
  if (Error err = Time([&] {
        for (const std::string& n : d.one_names) {
          if (Error e = op(n); e) return e;
        }
        return Error();
      }, &t);
      err) {
    return err;
  }
  *per_op = t / kOps1;
  return Error();
}

// Runs `op(th, name)` kLinksEach times on each thread, kRepeats times;
// the median round, per operation.
Error TimeEach(const DirectScratch& d, const std::function<Error(int, const std::string&)>& op,
               plan::OpCost* cost) {
  double rounds[kRepeats];
  for (int r = 0; r < kRepeats; r++) {
    if (Error err = TimeThreads(d.threads, [&](int th) -> Error {
          for (int i = 0; i < kLinksEach; i++) {
            if (Error e = op(th, d.NameEach(th, r, i)); e) return e;
          }
          return Error();
        }, &rounds[r]);
        err) {
      return err;
    }
  }
  cost->many = Median(rounds) / (kLinksEach * d.threads);
  cost->threads = d.threads;
  return Error();
}

// The barrier: after a change in one directory, and in kSyncDirs. Each
// syncfs also writes what other writers of the file system left dirty,
// so the first one (after the links) only settles the disk.
Error TimeSyncs(const DirectScratch& d, plan::Costs* c) {
  FileSystem& fs = *d.fs;
  if (Error err = fs.SyncFs(d.scratch); err) return err;
  double one_dir = 0, all_dirs = 0;
  if (Error err = fs.Link(d.source(), JoinPath(d.dir[0], BlockLikeName("S", 0, 0))); err) {
    return err;
  }
  if (Error err = Time([&] { return fs.SyncFs(d.scratch); }, &one_dir); err) return err;
  for (int k = 0; k < kSyncDirs; k++) {
    if (Error err = fs.Link(d.source(), JoinPath(d.sync_dir[k], BlockLikeName("S", k, 1)));
        err) {
      return err;
    }
  }
  if (Error err = Time([&] { return fs.SyncFs(d.scratch); }, &all_dirs); err) return err;
  c->syncfs_per_dir = std::max(0.0, (all_dirs - one_dir) / (kSyncDirs - 1));
  c->syncfs_base = std::max(0.0, one_dir - c->syncfs_per_dir);
  return Error();
}

// The backup file: large writes, one fsync.
Error TimeBackupWrite(FileSystem& fs, const std::string& scratch, plan::Costs* c) {
  Fd f;
  if (Error err = fs.CreateExclusive(JoinPath(scratch, "backup"), 0600, &f); err) return err;
  const std::string piece(kWriteSample, 'b');
  double t = 0;
  if (Error err = Time([&] { return fs.Write(f, piece); }, &t); err) return err;
  c->write_byte = t / kWriteSample;
  if (Error err = Time([&] { return fs.Sync(f); }, &c->fsync); err) return err;
  return f.Close();
}

// The version file: written, synced, renamed over, directory synced.
Error TimeVersionWrite(FileSystem& fs, const std::string& scratch, plan::Costs* c) {
  return Time([&] {
        Fd f;
        const std::string tmp = JoinPath(scratch, "version.tmp");
        if (Error e = fs.CreateExclusive(tmp, 0600, &f); e) return e;
        if (Error e = fs.Write(f, "12\n"); e) return e;
        if (Error e = fs.Sync(f); e) return e;
        if (Error e = f.Close(); e) return e;
        if (Error e = fs.Rename(tmp, JoinPath(scratch, "version")); e) return e;
        return fs.SyncDir(scratch);
      }, &c->version);
}

}  // namespace

Error SampleDirect(FileSystem& fs, const std::string& scratch, uint64_t entries_per_dir,
                   int threads, plan::Costs* c) {
  DirectScratch d;
  d.fs = &fs;
  d.scratch = scratch;
  d.threads = std::max(threads, 2);
  const uint64_t fill = std::clamp<uint64_t>(entries_per_dir, 1, kMaxSampleEntries);
  if (Error err = MakeSources(&d); err) return err;
  if (Error err = MakeDirs(fill, &d); err) return err;
  // Pass 1 of the run: links, one thread, spread over the directories ...
  for (int i = 0; i < kOps1; i++) {
    d.one_names.push_back(JoinPath(d.dir[i % d.threads], BlockLikeName("L", i % d.threads, i)));
  }
  const auto link = [&](const std::string& n) { return fs.Link(d.source(), n); };
  if (Error err = TimeOne(d, link, &c->link.one); err) return err;
  // ... and each thread in its own directories, as the run's workers are.
  const auto link_each = [&](int th, const std::string& n) { return fs.Link(d.sources[th], n); };
  if (Error err = TimeEach(d, link_each, &c->link); err) return err;
  if (Error err = TimeSyncs(d, c); err) return err;
  // Pass 2: the unlinks of the same names.
  const auto remove = [&](const std::string& n) { return fs.Remove(n); };
  if (Error err = TimeOne(d, remove, &c->unlink.one); err) return err;
  const auto remove_each = [&](int, const std::string& n) { return fs.Remove(n); };
  if (Error err = TimeEach(d, remove_each, &c->unlink); err) return err;
  if (Error err = TimeBackupWrite(fs, scratch, c); err) return err;
  return TimeVersionWrite(fs, scratch, c);
}

Error SampleJournalWrite(FileSystem& fs, const std::string& scratch, uint64_t bytes,
                         plan::Costs* c) {
  const std::string piece(kWriteSample, 'j');
  const uint64_t pieces = std::max<uint64_t>(1, (bytes + kWriteSample - 1) / kWriteSample);
  // A few files, the median kept: one synced write is at the mercy of
  // whatever else the disk is doing at that moment.
  double times[kRepeats];
  for (int r = 0; r < kRepeats; r++) {
    const std::string path = JoinPath(scratch, Format("journal%d", r));
    Fd f;
    if (Error err = fs.CreateExclusive(path, 0600, &f); err) return err;
    Error err = Time([&] {
      for (uint64_t i = 0; i < pieces; i++) {
        if (Error e = fs.Write(f, piece); e) return e;
      }
      return fs.Sync(f);
    }, &times[r]);
    Error close = f.Close();
    Error removed = fs.Remove(path);
    if (err) return err;
    if (close) return close;
    if (removed) return removed;
  }
  c->journal_write_byte = Median(times) / static_cast<double>(pieces * kWriteSample);
  return Error();
}

Error SampleFiles(FileSystem& fs, const std::vector<std::string>& files, int threads,
                  plan::Costs* c) {
  if (files.size() < 4) return Error();
  // Too few files to keep each thread busy: the threads' start would be
  // what is measured. One thread's figures then stand for all.
  if (files.size() / 4 < static_cast<size_t>(threads) * 8) threads = 1;
  const size_t half = files.size() / 2;
  // Stat first: a read after it would find the inode cached.
  auto stat_range = [&](size_t from, size_t to) -> Error {
    for (size_t i = from; i < to; i++) {
      FileInfo info;
      if (Error e = fs.Stat(files[i], &info); e) return e;
    }
    return Error();
  };
  auto read_range = [&](size_t from, size_t to) -> Error {
    for (size_t i = from; i < to; i++) {
      std::string data;
      if (Error e = ReadFile(fs, files[i], &data); e) return e;
    }
    return Error();
  };
  double t = 0;
  if (Error err = Time([&] { return stat_range(0, half / 2); }, &t); err) return err;
  c->stat.one = t / static_cast<double>(half / 2);
  if (Error err = Time([&] { return read_range(half / 2, half); }, &t); err) return err;
  c->read_block.one = t / static_cast<double>(half - half / 2);
  if (threads == 1) {
    c->stat.many = c->stat.one;
    c->read_block.many = c->read_block.one;
    c->stat.threads = c->read_block.threads = 1;
    return Error();
  }
  const size_t rest = files.size() - half;
  const size_t stat_n = rest / 2;
  auto slice = [&](size_t base, size_t n, int th) {
    return std::pair<size_t, size_t>(base + n * th / threads, base + n * (th + 1) / threads);
  };
  if (Error err = TimeThreads(threads, [&](int th) {
        auto [a, b] = slice(half, stat_n, th);
        return stat_range(a, b);
      }, &t);
      err) {
    return err;
  }
  c->stat.many = t / static_cast<double>(stat_n);
  c->stat.threads = threads;
  if (Error err = TimeThreads(threads, [&](int th) {
        auto [a, b] = slice(half + stat_n, rest - stat_n, th);
        return read_range(a, b);
      }, &t);
      err) {
    return err;
  }
  c->read_block.many = t / static_cast<double>(rest - stat_n);
  c->read_block.threads = threads;
  return Error();
}

Error SampleGeneric(Batching& store, uint64_t value_bytes, int threads, plan::Costs* c) {
  threads = std::max(threads, 2);
  const std::string value(std::clamp<uint64_t>(value_bytes, 1, 1 << 20), 'v');
  // One worker's round: puts in a batch, a synced commit, gets, deletes in
  // a batch and their commit. The syncs and the deletes are timed apart:
  // the reverse run keeps the keys it copied from.
  struct Times {
    double sync = 0, deletes = 0;
  };
  auto round = [&](int th, int n, Times* times) -> Error {
    std::unique_ptr<Batch> b;
    if (Error e = store.Batch(&b); e) return e;
    for (int i = 0; i < n; i++) {
      if (Error e = b->Put(NewKey(Format("/PLANS%dK%d", th, i)), value); e) return e;
    }
    if (Error e = b->Commit(); e) return e;
    if (Error e = Time([&] { return store.Sync(NewKey("/")); }, &times->sync); e) return e;
    for (int i = 0; i < n; i++) {
      std::string got;
      if (Error e = store.Get(NewKey(Format("/PLANS%dK%d", th, i)), &got); e) return e;
    }
    if (Error e = Time([&] {
          if (Error e = store.Batch(&b); e) return e;
          for (int i = 0; i < n; i++) {
            if (Error e = b->Delete(NewKey(Format("/PLANS%dK%d", th, i))); e) return e;
          }
          return b->Commit();
        }, &times->deletes);
        e) {
      return e;
    }
    return store.Sync(NewKey("/"));
  };
  // Each figure is the median of kRepeats rounds: one synced commit or a
  // few hundred keys is at the mercy of whatever else the disk is doing.
  double commit[kRepeats], key_one[kRepeats], delete_one[kRepeats];
  double key_many[kRepeats], delete_many[kRepeats];
  for (int r = 0; r < kRepeats; r++) {
    double t = 0;
    Times one;
    const int id = r * (threads + 1);
    if (Error err = Time([&] { return round(id, kOps1, &one); }, &t); err) return err;
    commit[r] = one.sync;
    const double work_one = std::max(0.0, t - 2 * one.sync);
    delete_one[r] = std::min(one.deletes, work_one) / kOps1;
    key_one[r] = std::max(0.0, work_one - one.deletes) / kOps1;
    std::mutex mu;
    double syncs = 0, deletes = 0;
    if (Error err = TimeThreads(threads, [&](int th) {
          Times each;
          Error e = round(id + th + 1, kOpsEach, &each);
          std::lock_guard<std::mutex> l(mu);
          syncs += each.sync;
          deletes += each.deletes;
          return e;
        }, &t);
        err) {
      return err;
    }
    // The syncs of the threads overlap: count them once, as in one
    // thread; the deletes take their share of the threads' work.
    const double work_many = std::max(0.0, t - 2 * syncs / threads);
    const double busy = std::max(t * threads - 2 * syncs, 1e-12);
    const double delete_share = std::clamp(deletes / busy, 0.0, 1.0);
    const double ops = kOpsEach * threads;
    delete_many[r] = work_many * delete_share / ops;
    key_many[r] = work_many * (1 - delete_share) / ops;
  }
  c->generic_commit = Median(commit);
  c->generic_key = {Median(key_one), Median(key_many), threads};
  c->generic_delete = {Median(delete_one), Median(delete_many), threads};
  return Error();
}

}  // namespace nolt::migration
