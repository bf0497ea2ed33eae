#include "tools/plan/model.h"

#include <algorithm>
#include <cmath>

namespace nolt::plan {

namespace {

// The sweep walks with this many readers whatever the worker count.
constexpr int kSweepReaders = 32;
// A directory block (the usual file-system block).
constexpr double kDirBlock = 4096;

double Ceil(double x) {
  const auto n = static_cast<uint64_t>(x);
  return static_cast<double>(n) < x ? static_cast<double>(n + 1) : static_cast<double>(n);
}

void Add(Estimate* e, const char* name, double seconds) {
  if (seconds <= 0) return;
  for (PhaseEstimate& p : e->phases) {
    if (p.name == name) {
      p.seconds += seconds;
      return;
    }
  }
  e->phases.push_back(PhaseEstimate{name, seconds});
}

double SyncFs(const Costs& c, uint64_t dirs) {
  return c.syncfs_base + c.syncfs_per_dir * static_cast<double>(dirs);
}

}  // namespace

double PerOp(const OpCost& c, double workers) {
  if (workers <= 1 || c.threads <= 1) return c.one;
  if (workers >= c.threads) return c.many;
  // Linear in 1/W between one thread (1/W = 1) and n threads (1/W = 1/n).
  const double x = (1.0 / workers - 1.0 / c.threads) / (1.0 - 1.0 / c.threads);
  return c.many + (c.one - c.many) * x;
}

double BusyWorkers(const Work& work, int workers) {
  for (const auto& [w, busy] : work.busy_workers) {
    if (w == workers) return std::clamp(busy, 1.0, static_cast<double>(std::max(workers, 1)));
  }
  return workers;
}

double AmortisedLookup(const LookupSample& s, uint64_t files) {
  if (s.all == 0) return s.warm;
  const double mean_all = s.all_seconds / static_cast<double>(s.all);
  if (files <= s.all || s.first == 0 || s.first >= s.all) return std::max(mean_all, s.warm);
  const double mean_first = s.first_seconds / static_cast<double>(s.first);
  const double base = s.warm + std::clamp(s.floor, 0.0, std::max(0.0, mean_all - s.warm));
  // Cold costs above the floor, at the two points.
  const double above_first = mean_first - base, above_all = mean_all - base;
  if (above_all <= 0) return base;
  double exponent = 0;
  if (above_first > above_all) {
    exponent = std::log(above_first / above_all) /
               std::log(static_cast<double>(s.all) / static_cast<double>(s.first));
  }
  exponent = std::clamp(exponent, 0.0, 1.0);
  const double scale = static_cast<double>(files) / static_cast<double>(s.all);
  return base + above_all * std::pow(scale, -exponent);
}

double ColdLookupThreadGain(const LookupSample& s) {
  if (s.many == 0 || s.threads <= 1 || s.all == 0) return -1;
  const double cold_one = s.all_seconds / static_cast<double>(s.all) - s.warm;
  const auto many = static_cast<double>(s.many);
  const double cold_many = (s.many_seconds - s.many_warm_seconds) / many;
  // Too little of the sample was cold to tell a gain.
  if (cold_one <= s.warm * 0.25) return -1;
  return std::clamp(cold_many / cold_one, 0.0, 1.0);
}

namespace {

// The journal's rewrites of a store's directories, once per commit
// interval of a pass of `pass` seconds over `keys` keys: each changed
// block is written twice, to the journal and then to its place. Of the
// directory blocks, a commit finds changed those that one of the
// interval's operations, each in a block at random, fell into. `grown`:
// the directories' size over the pass as a share of their size now (the
// forward links add a name per key; the reverse run's names fit where the
// forward run's removals left room).
double JournalRewrites(const Costs& c, const StoreWork& s, double keys, double pass,
                       double grown) {
  if (c.commit_interval <= 0 || pass <= 0 || s.dir_bytes == 0) return 0.0;
  const double bytes = static_cast<double>(s.dir_bytes) * grown;
  const double blocks = std::max(1.0, bytes / kDirBlock);
  const double ops = keys * std::min(1.0, c.commit_interval / pass);
  const double changed = 1 - std::exp(-ops / blocks);
  const double commits = std::max(1.0, pass / c.commit_interval);
  return commits * 2 * changed * bytes * c.journal_write_byte;
}

// A store moved by the direct path: its links (and forward, unlinks).
void AddDirectStore(const Work& w, const Costs& c, const StoreWork& s, int workers,
                    Estimate* e) {
  const auto keys = static_cast<double>(s.keys);
  const double added = s.entries == 0 ? 0 : keys / static_cast<double>(s.entries);
  // Forward: the link looks its source up; reverse: a stat of the
  // source, then the link finds it cached. The files the size measurement
  // looked up are cached already.
  const double cached = s.measure_size ? std::clamp(s.size_lookup_share, 0.0, 1.0) : 0.0;
  const double links = keys * (PerOp(c.lookup, workers) - cached * PerOp(c.lookup_cold, workers) +
                               PerOp(c.link, workers));
  Add(e, "link", links + JournalRewrites(c, s, keys, links, w.reverse ? 1 : 1 + added / 2));
  if (!w.reverse) {
    const double unlinks = keys * PerOp(c.unlink, workers);
    Add(e, "unlink", unlinks + JournalRewrites(c, s, keys, unlinks, 1 + added));
    return;
  }
  // The reads from the disk wait one at a time in each worker that has
  // pairs, and fewer than `workers` may have them at once.
  const double busy = BusyWorkers(w, workers);
  Add(e, "link",
      keys * (1 - cached) * (PerOp(c.lookup_cold, busy) - PerOp(c.lookup_cold, workers)));
  // No scan read the directories before (nor a size measurement): the
  // links read them.
  if (!s.measure_size) {
    // Each directory block read once, at random where that was timed
    // (else as the listing read them, in order).
    const double cold = s.dir_block_read > 0 && s.dir_bytes > 0
                            ? static_cast<double>(s.dir_bytes) / kDirBlock * s.dir_block_read
                            : static_cast<double>(s.entries) *
                                  std::max(0.0, s.list_entry - s.list_entry_warm);
    // Metadata reads, on the cold lookups' pattern: their gain from
    // workers (the lookups' as a whole when nothing cold was timed).
    const OpCost& reads = c.lookup_cold.one > 0 ? c.lookup_cold : c.lookup;
    const double gain = reads.one > 0 ? PerOp(reads, busy) / reads.one : 1.0;
    Add(e, "link", cold * gain);
  }
}

// A store moved through the datastore: every worker commits each
// sync_size bytes, and once at its end.
void AddGenericStore(const Work& w, const Costs& c, const StoreWork& s, int workers,
                     Estimate* e) {
  const auto keys = static_cast<double>(s.keys);
  const double commits = Ceil(static_cast<double>(s.value_bytes) /
                              static_cast<double>(std::max<uint64_t>(w.sync_size, 1)));
  const double per_key =
      PerOp(c.generic_key, workers) + (w.reverse ? 0 : PerOp(c.generic_delete, workers));
  Add(e, "generic", keys * per_key + (commits / workers + 1) * c.generic_commit);
}

// Each store's size measurement, scan and moves; the directories the
// direct path dirties in *dirty_dirs.
void AddStores(const Work& w, const Costs& c, int workers, Estimate* e, uint64_t* dirty_dirs) {
  // The read speed-up of several threads, for the listings measured with one.
  // (A sample that shows threads slower measured their start, not reads.)
  const double read_scale =
      c.read_block.one > 0 ? std::min(1.0, PerOp(c.read_block, workers) / c.read_block.one) : 1.0;
  const int size_threads = workers > 1 ? workers : 8;
  for (const StoreWork& s : w.stores) {
    if (s.measure_size) {
      Add(e, "open", static_cast<double>(s.entries) * PerOp(c.size_entry, size_threads));
    }
    if (!w.reverse) {
      // After the size measurement the directories are in the cache.
      const double per_entry =
          s.measure_size && s.list_entry_warm > 0 ? s.list_entry_warm : s.list_entry;
      Add(e, "scan", static_cast<double>(s.entries) * per_entry * read_scale);
    }
    if (s.keys == 0) continue;
    if (s.direct) {
      *dirty_dirs += std::min(s.shard_dirs, s.keys);
      AddDirectStore(w, c, s, workers, e);
    } else {
      AddGenericStore(w, c, s, workers, e);
    }
  }
}

// Forward: the backup file and the barriers after the links and the
// unlinks.
void AddForwardEnd(const Work& w, const Costs& c, uint64_t dirty_dirs, Estimate* e) {
  if (w.backup_lines > 0) {
    Add(e, "backup", static_cast<double>(w.backup_bytes) * c.write_byte + c.fsync);
  }
  if (dirty_dirs > 0) {
    Add(e, "link_sync", SyncFs(c, dirty_dirs));
    Add(e, "unlink_sync", SyncFs(c, dirty_dirs));
  }
}

// Reverse: the backup file's replay, the sweep and the barrier.
void AddReverseEnd(const Work& w, const Costs& c, int workers, uint64_t dirty_dirs,
                   Estimate* e) {
  Add(e, "backup", static_cast<double>(w.backup_lines) * c.backup_line);
  const auto reach = static_cast<double>(w.reachable);
  const double walk = reach * PerOp(c.read_block, kSweepReaders) +
                      static_cast<double>(w.reachable_version1) * PerOp(c.stat, workers);
  // Beside the walk, the block layer's presence filter lists every block
  // file (the directories cached by the links); the sweep ends when both
  // have.
  double fill = 0;
  for (const StoreWork& s : w.stores) {
    if (s.direct) fill += static_cast<double>(s.entries) * s.list_entry_warm;
  }
  if (w.sweep) Add(e, "sweep", std::max(walk, fill));
  if (dirty_dirs > 0) Add(e, "link_sync", SyncFs(c, dirty_dirs));
}

// The total and the run's steps, from the phases.
void SumPhases(bool reverse, Estimate* e) {
  for (const PhaseEstimate& p : e->phases) {
    e->seconds += p.seconds;
    if (p.name == "open") {
      e->open += p.seconds;
    } else if (p.name == "scan" || (p.name == "backup" && !reverse)) {
      e->scan += p.seconds;
    } else if (p.name == "sweep") {
      e->sweep += p.seconds;
    } else if (p.name == "version") {
      e->version += p.seconds;
    } else {
      e->moves += p.seconds;
    }
  }
}

}  // namespace

Estimate EstimateRun(const Work& w, const Costs& c, int workers) {
  workers = std::max(workers, 1);
  Estimate e;
  e.workers = workers;
  Add(&e, "open", c.open);
  uint64_t dirty_dirs = 0;
  AddStores(w, c, workers, &e, &dirty_dirs);
  if (!w.reverse) {
    AddForwardEnd(w, c, dirty_dirs, &e);
  } else {
    AddReverseEnd(w, c, workers, dirty_dirs, &e);
  }
  Add(&e, "version", c.version);
  SumPhases(w.reverse, &e);
  return e;
}

int AdviseWorkers(const Work& work, const Costs& costs, const std::vector<int>& tried) {
  std::vector<int> counts = tried;
  std::sort(counts.begin(), counts.end());
  int best = counts.empty() ? 1 : counts.front();
  double best_seconds = EstimateRun(work, costs, best).seconds;
  for (int n : counts) {
    const double s = EstimateRun(work, costs, n).seconds;
    // More workers take more memory and load: only for a real gain.
    if (s < best_seconds * 0.9) {
      best = n;
      best_seconds = s;
    }
  }
  return best;
}

}  // namespace nolt::plan
