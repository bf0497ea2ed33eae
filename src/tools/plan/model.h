// The plan's model of a run's duration: what a run of the repository will
// do (Work: counts) times what each of its operations costs on this disk
// (Costs: seconds per operation, measured by the plan), phase by phase.
// A pure function of its inputs, so that the arithmetic can be checked on
// given samples; the manual page nolt-checkrepo(1) states the same model.
//
// Per-operation costs are measured with one thread (`*_1`) and with
// `threads` threads at once (`*_n`: seconds per operation of the whole,
// i.e. elapsed time divided by the operations of every thread). For W
// workers the cost per operation is interpolated linearly in 1/W between
// the two and held at the n-thread figure beyond n (the disk is the limit
// there). Stateless; safe for concurrent use.
#ifndef NOLT_TOOLS_PLAN_MODEL_H_
#define NOLT_TOOLS_PLAN_MODEL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nolt::plan {

// One operation's cost with 1 and with `threads` threads (seconds per
// operation of the whole).
struct OpCost {
  double one = 0;
  double many = 0;
  int threads = 1;
};

// Seconds per operation at `workers` workers (see above); a fraction of a
// worker is allowed (the reverse run's workers kept busy at once, below).
double PerOp(const OpCost& c, double workers);

struct Costs {
  // The scan: reading the shard directories, per entry, names decoded.
  OpCost readdir_entry;
  // A hard link and an unlink in a shard directory of the repository's
  // entry count.
  OpCost link, unlink;
  // A lookup (stat) of a block file, cold as found, in random order (the
  // sweep's look at a reachable block's old name).
  OpCost stat;
  // The same as the run sees it over the whole store (AmortisedLookup):
  // a link's lookup of its source (forward), the reverse run's stat of
  // each block before its link, and the size measurement's stat.
  OpCost lookup;
  // Of `lookup`, the part above a cached lookup: reading the inode (and
  // building it in memory), which waits on the disk.
  OpCost lookup_cold;
  // Reading a block file whole (the sweep's read of each node).
  OpCost read_block;
  // One syncfs after changes in `dirs` shard directories: base + per_dir.
  double syncfs_base = 0, syncfs_per_dir = 0;
  // Writing the backup file: seconds per byte, and its fsync.
  double write_byte = 0, fsync = 0;
  // Reading the backup file, per line (read and parsed).
  double backup_line = 0;
  // The generic path: get + put of one key through the store's batches
  // (the reverse run keeps the new keys), the delete of the old key that
  // the forward run adds, and one synced commit.
  OpCost generic_key;
  OpCost generic_delete;
  double generic_commit = 0;
  // The journal: each commit (every commit_interval seconds while links or
  // unlinks go on) writes the directory blocks changed since the last one,
  // to the journal and then to their place; with the changes spread over
  // every shard directory, that is all of them. Seconds per byte of a
  // large synced write (0: not measured, no such term).
  double journal_write_byte = 0;
  double commit_interval = 5;
  // Fixed: opening the stores, and the version file (write, sync, rename,
  // sync of the directory).
  double open = 0, version = 0;
  // Measuring a store's size when it has no cache of it: per entry (read
  // of its directory entry and a lookup).
  OpCost size_entry;
};

// What one store's part of the run has to do.
struct StoreWork {
  bool direct = false;        // hard links in the shard directories
  // Listing the store's keys, seconds per entry with one thread, as the
  // plan measured it on the store itself (directories read, or the
  // database iterated), and the same again once its directories are in the
  // cache (the scan after a size measurement, which read them all). The
  // reverse run has no scan: it reads the directories as it links, and
  // pays the difference of the two there.
  double list_entry = 0;
  double list_entry_warm = 0;
  uint64_t entries = 0;       // files in its shard directories (the scan reads them)
  uint64_t shard_dirs = 0;    // shard directories
  uint64_t dir_bytes = 0;     // ... and their own sizes, summed
  // A block of a shard directory read at random, as cold as found (the
  // reverse run's links meet its directories so); 0: not measured.
  double dir_block_read = 0;
  uint64_t keys = 0;          // keys to move (forward) or copy back (reverse)
  uint64_t value_bytes = 0;   // their values, for the generic path's commits
  bool measure_size = false;  // no diskUsage.cache: the size is measured at open
  // The share of the files that measurement looks up (with its threads):
  // the links' lookups of those find them cached.
  double size_lookup_share = 0;
};

struct Work {
  bool reverse = false;
  std::vector<StoreWork> stores;
  uint64_t backup_lines = 0;       // the backup file's lines (forward: written)
  uint64_t backup_bytes = 0;       // ... and its bytes
  bool sweep = false;              // reverse: the walk from the pins runs
  uint64_t reachable = 0;          // reverse: blocks reachable from pins and file-tree root
  uint64_t reachable_version1 = 0; // ... of which version 1 (linked back)
  uint64_t sync_size = 104857600;  // bytes per worker between two generic commits
  // Reverse: of W workers, how many the direct path keeps busy at once, for
  // the worker counts estimated (W, busy). Each shard directory's pairs go
  // to one worker, and the backup file lists a directory's keys in long
  // runs, so that few directories, and workers, have pairs at a time. A
  // count not listed keeps all of its workers busy.
  std::vector<std::pair<int, double>> busy_workers;
};

// The workers of `workers` busy at once in `work` (see Work::busy_workers).
double BusyWorkers(const Work& work, int workers);

// Lookups (stat) of a store's block files in listing order, cold as
// found: the cumulative time after the first `first` lookups and after
// all `all` of them, and the time of one lookup once cached (`warm`).
struct LookupSample {
  uint64_t first = 0;
  double first_seconds = 0;
  uint64_t all = 0;
  double all_seconds = 0;
  double warm = 0;
  // The median lookup after the first `first`, above `warm`: what a cold
  // lookup costs even where its inode-table block was read already (the
  // kernel builds the file's inode and name in memory); 0 when cached.
  double floor = 0;
  // The same lookups by `threads` threads at once on other files (each
  // thread a run of them in listing order), as cold as found and again
  // cached: seconds per lookup of the whole. many == 0: not taken.
  int threads = 1;
  uint64_t many = 0;
  double many_seconds = 0;
  double many_warm_seconds = 0;
};

// The mean cost of a lookup over `files` lookups in the same order. What a
// cold lookup costs above a cached one falls as the lookups go on: the
// inode-table blocks read for one file hold other files' inodes, so the
// longer the run, the more of its lookups find their block already read.
// What stays is the floor; the fall of the rest is taken as a power of the
// lookups done, fitted to the two cumulative means of `s` above the floor
// (exponent between 0 and 1), and extrapolated to `files`; never below the
// cached cost plus the floor, and the sample's own mean when `files` is
// within it or the sample is too small to fit.
double AmortisedLookup(const LookupSample& s, uint64_t files);

// The share of a cold lookup's cost above the cached one that remains
// per lookup with `s.threads` threads, from the threads' sample (between 0
// and 1); -1 when the sample has no threads' figure or nothing was cold.
double ColdLookupThreadGain(const LookupSample& s);

// One phase of the estimate: its name (see kPhaseNames) and seconds.
struct PhaseEstimate {
  std::string name;
  double seconds = 0;
};

struct Estimate {
  int workers = 1;
  double seconds = 0;  // the sum of the phases
  std::vector<PhaseEstimate> phases;
  // The same folded into the run report's phases: open, scan, moves,
  // sweep, version (space_check is not estimated: a few reads).
  double open = 0, scan = 0, moves = 0, sweep = 0, version = 0;
};

// The phases, in run order: "open" (stores opened, lock, size measured),
// "scan" (forward: shard directories read), "backup" (forward: file written
// and synced; reverse: file read), "link" (forward pass 1, reverse links
// back), "link_sync", "unlink" (forward pass 2), "unlink_sync", "sweep"
// (reverse walk), "generic" (keys through the datastore), "version".
Estimate EstimateRun(const Work& work, const Costs& costs, int workers);

// The advice on workers for a run of `work`: the count among `tried`
// whose estimate is lowest, unless it gains less than a tenth over fewer.
int AdviseWorkers(const Work& work, const Costs& costs, const std::vector<int>& tried);

}  // namespace nolt::plan

#endif  // NOLT_TOOLS_PLAN_MODEL_H_
