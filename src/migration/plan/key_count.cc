/*
 * Adds up the keys a run would move and stores them in the plan's per-store counts and in the
 * tally that the estimates draw on. CountFlatBlocks has to come first: CountForwardKeys reuses the
 * block keys it recorded instead of listing them again, and CountReachable scales a walk cut short
 * up to the entries it found. A reverse run takes its keys from the backup file, so there the flat
 * listing gives only sizes, sample files and timings.
 */
#include "migration/plan/key_count.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/format.h"
#include "migration/backup/line_reader.h"
#include "migration/common/prefixes.h"
#include "migration/move/pair_router.h"
#include "migration/move/swap.h"
#include "migration/plan/clock.h"
#include "migration/plan/flat_listing.h"
#include "migration/plan/query_listing.h"
#include "migration/plan/reachable_walk.h"
#include "migration/plan/route_replay.h"
#include "progress/progress.h"

namespace nolt::migration {

namespace {

// Shard directories a reverse plan lists (for their size and files).
constexpr size_t kReverseDirs = 64;

// Adding a half before the cast rounds to the nearest whole: 10 at a scale of 1.25 is 12.5, which
// gives 13. A scale of 0, when no directory was read, gives 0.
uint64_t Scaled(uint64_t n, double scale) { return static_cast<uint64_t>(n * scale + 0.5); }

// A forward plan's keys of the flat-file block store, from its listing.
void AddFlatForwardKeys(const PlanTarget& target, const FlatListing& l, plan::Plan* out,
                        PlanTally* tally) {
  plan::StorePlan& sp = out->stores[target.blocks_owner];
  plan::StoreWork& w = tally->store_work[target.blocks_owner];
  sp.keys = Scaled(l.version1, l.scale());
  // The backup lines and bytes of the flat store's blocks are added here for both paths, so
  // CountForwardKeys must not add them again.
  out->backup_lines += sp.keys;
  tally->work.backup_bytes += Scaled(l.version1_bytes, l.scale());
  if (sp.sampled) {
    out->notes.push_back(Format(
        "%s: %s of %s shard directories listed within the plan's time; counts scaled",
        target.stores[target.blocks_owner].dir, progress::Thousands(l.dirs_read),
        progress::Thousands(l.dirs)));
  }
  // Only the direct path records its prefix work here, as CountForwardKeys skips these blocks. For
  // the generic path CountForwardKeys adds the prefix work and marks the path, so each prefix is
  // entered once.
  if (target.direct_shape) {
    sp.path = sp.keys > 0 ? "direct" : "none";
    w.direct = true;
    tally->prefix_work.push_back(PrefixWork{BlocksPrefix(), sp.keys, {}, true});
  }
}

// The generic path's keys of `prefix`, listed through the stack.
Error AddQueriedKeys(Batching& stack, const Key& prefix, int owner, plan::Plan* out,
                     PlanTally* tally) {
  QueryListing l;
  if (Error err = ListQuery(stack, prefix.String(), &l); err) {
    return Errorf("listing %s: %w", prefix.String(), err);
  }
  plan::StorePlan& sp = out->stores[owner];
  plan::StoreWork& w = tally->store_work[owner];
  // Added rather than assigned, since one store can serve both prefixes and may already hold the
  // other's keys.
  sp.keys += l.version1;
  if (prefix == FilestorePrefix()) sp.filestore_keys += l.version1;
  if (prefix == BlocksPrefix()) sp.entries += l.entries;
  w.entries += l.entries;
  if (l.entries > 0) w.list_entry = l.seconds / static_cast<double>(l.entries);
  out->backup_lines += l.version1;
  tally->work.backup_bytes += l.version1_bytes;
  tally->prefix_work.push_back(PrefixWork{prefix, l.version1, l.sample.keys(), false});
  w.keys += l.version1;
  // Comes after sp.keys is raised: MarkPath leaves the path alone while a store has no keys.
  MarkPath(owner, false, out, tally);
  return Error();
}

// The worker counts the plan estimates with more than one worker
// (advice.h: the threads and the count asked).
std::vector<int> EstimatedCounts(const KeyCountOptions& o) {
  // The thread count is always estimated, the count asked for only when it adds something: 8
  // threads with 1 or 8 workers give {8}, with 4 workers {8, 4}.
  std::vector<int> counts{o.threads};
  if (o.workers > 1 && o.workers != o.threads) counts.push_back(o.workers);
  return counts;
}

// The backup file's lines, per prefix, added to the stores serving them;
// for the direct path, how many workers the run keeps busy.
Error ReadBackupFile(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                     PlanTally* tally) {
  FileSystem& fs = *o.fs;
  const PlanClock::time_point t = PlanClock::now();
  Fd f;
  if (Error err = fs.Open(target.backup, O_RDONLY, 0, &f); err) {
    return Errorf("the reverse run needs the backup file: %w", err);
  }
  LineReader reader(&f);
  std::vector<PrefixWork> read;
  std::optional<RouteReplay> routes;
  std::function<void(std::string_view)> on_block;
  // Routes are replayed only for the direct path; otherwise on_block stays empty and busy_workers
  // is not touched. The callback holds a reference to routes, which therefore has to outlive the
  // ReverseWork call.
  if (target.blocks_direct()) {
    routes.emplace(o.stack->shard(target.blocks_owner), EstimatedCounts(o),
                   PairRouter::kQueueSize * kSwapBatch);
    on_block = [&routes](std::string_view name) { routes->Add(name); };
  }
  if (Error err =
          ReverseWork(&reader, target.blocks_direct(), &read, &out->backup_lines, on_block);
      err) {
    return Errorf("reading %s: %w", target.backup, err);
  }
  if (routes) {
    tally->work.busy_workers = routes->Busy();
    for (const auto& [workers, busy] : tally->work.busy_workers) {
      // Noted only when under three quarters of the workers are kept busy: with 8 workers, an
      // average of 5.9 is noted and 6 is not.
      if (busy >= 0.75 * workers) continue;
      out->notes.push_back(Format(
          "with %d workers about %.1f have pairs at a time: the backup file lists each shard "
          "directory's keys together, and one worker takes all of a directory's keys",
          workers, busy));
    }
  }
  // The clock started before the file was opened, so the cost per line also covers the open and
  // the route replay. An empty file costs 0 instead of dividing by zero.
  tally->costs.backup_line = out->backup_lines == 0 ? 0 : SecondsSince(t) / out->backup_lines;
  tally->work.backup_lines = out->backup_lines;
  for (PrefixWork& w : read) {
    const std::string prefix = w.prefix.String();
    const int owner = Owner(target.stores, prefix);
    const bool direct = w.direct;
    const uint64_t keys = w.keys;
    // w is moved from here, so its prefix, direct and keys were copied out first. The prefix work
    // is kept even when no store covers the prefix; only the per-store counts are skipped then.
    tally->prefix_work.push_back(std::move(w));
    if (owner < 0) continue;
    out->stores[owner].keys += keys;
    if (prefix == FilestorePrefix().String()) out->stores[owner].filestore_keys += keys;
    tally->store_work[owner].keys += keys;
    MarkPath(owner, direct, out, tally);
  }
  return Error();
}

// The blocks reachable from the pins and the file-tree root.
void CountReachable(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                    PlanTally* tally) {
  Walked walked;
  WalkReachable(o.stack->stack(), o.walk_budget, &walked);
  out->reachable = walked.nodes;
  out->reachable_version1 = walked.version1;
  out->reachable_complete = walked.complete;
  tally->walk_seconds_per_node = walked.nodes == 0 ? 0 : walked.seconds / walked.nodes;
  if (!walked.complete && target.flat_blocks) {
    // Cut short: take every stored block for reachable, in the
    // proportions walked so far.
    const uint64_t stored = out->stores[target.blocks_owner].entries;
    // With 200 nodes walked, 50 of them version 1, and 1000 blocks stored, this gives 50 * 1000 /
    // 200 = 250 version 1 of 1000 reachable. The version 1 count must be scaled before reachable
    // is overwritten, and a walk that reached nothing has no proportion to scale by.
    if (stored > out->reachable && out->reachable > 0) {
      out->reachable_version1 = out->reachable_version1 * stored / out->reachable;
      out->reachable = stored;
    }
    out->notes.push_back(
        "the walk from the pins was cut short to keep the plan short: reachable blocks "
        "taken as every stored block");
  }
  if (walked.error_lines > 0) {
    out->notes.push_back(Format("the walk could not read %d nodes: the run will stop "
                                "there unless allowed (see the manual page)",
                                walked.error_lines));
  }
}

}  // namespace

Error CountFlatBlocks(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                      PlanTally* tally) {
  if (!target.flat_blocks) return Error();
  const int owner = target.blocks_owner;
  FlatListing l;
  // A forward plan has no directory limit, so only list_budget can cut its listing short.
  if (Error err = ListFlat(*o.fs, target.stores[owner].dir, o.stack->shard(owner),
                           target.reverse ? kReverseDirs : SIZE_MAX, o.list_budget, o.threads,
                           &l);
      err) {
    return Errorf("listing %s: %w", target.stores[owner].dir, err);
  }
  plan::StorePlan& sp = out->stores[owner];
  sp.shard_dirs = l.dirs;
  // 1000 block files in 64 of 256 directories scale by 4 to 4000. When every directory was read
  // the scale is 1 and the count is exact.
  sp.entries = Scaled(l.entries, l.scale());
  sp.sampled = l.sampled();
  // Taken from the directories read, unscaled and rounded down, but at least 1: 1000 files in 64
  // directories give 15, and 3 files in 64 give 1.
  tally->entries_per_dir =
      l.dirs_read == 0 ? 1 : std::max<uint64_t>(1, l.entries / l.dirs_read);
  tally->sample_files = l.files;
  plan::StoreWork& w = tally->store_work[owner];
  w.entries = sp.entries;
  w.shard_dirs = l.dirs;
  w.dir_bytes = static_cast<uint64_t>(static_cast<double>(l.dir_bytes) * l.scale());
  // Both the seconds and the entries are those of the directories read, so their ratio needs no
  // scaling, unlike w.entries.
  w.list_entry = l.entries == 0 ? 0 : l.seconds / static_cast<double>(l.entries);
  w.list_entry_warm = l.warm_entry;
  w.dir_block_read = l.dir_block_read;
  w.measure_size = !sp.size_cached;
  tally->costs.readdir_entry.one = w.list_entry;
  tally->costs.lookup.one = plan::AmortisedLookup(l.lookups, sp.entries);
  tally->lookups = l.lookups;
  // Comes last because it reads sp.sampled, set above.
  if (!target.reverse) AddFlatForwardKeys(target, l, out, tally);
  return Error();
}

Error CountForwardKeys(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                       PlanTally* tally) {
  // Blocks go first: on the generic path of a flat-file store sp.keys must still hold block keys
  // alone when it is copied into the prefix work. Filestore keys added earlier to the same store
  // would be counted as blocks.
  for (const Key& prefix : {BlocksPrefix(), FilestorePrefix()}) {
    const bool blocks = prefix == BlocksPrefix();
    const int owner = blocks ? target.blocks_owner : target.filestore_owner;
    if (owner < 0 || !o.stack->usable(owner)) continue;
    if (blocks && target.blocks_direct()) continue;
    if (blocks && target.flat_blocks) {
      // The generic path on a flat-file store: the listing counted.
      const plan::StorePlan& sp = out->stores[owner];
      tally->prefix_work.push_back(PrefixWork{prefix, sp.keys, {}, false});
      tally->store_work[owner].keys += sp.keys;
      MarkPath(owner, false, out, tally);
      continue;
    }
    if (Error err = AddQueriedKeys(*o.stack->stack(), prefix, owner, out, tally); err) {
      return err;
    }
  }
  if (target.blocks_direct()) {
    // sp.keys may by now include filestore keys of the same store, which AddQueriedKeys also added
    // to the work. With 100 block keys and 5 filestore keys the work holds 5 here and is set to
    // 105; adding would count the 5 twice.
    tally->store_work[target.blocks_owner].keys = out->stores[target.blocks_owner].keys;
  }
  return Error();
}

Error CountReverseKeys(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                       PlanTally* tally) {
  if (Error err = ReadBackupFile(o, target, out, tally); err) return err;
  // The walk returns no error: nodes it could not read become a note in the plan.
  if (target.sweep) CountReachable(o, target, out, tally);
  return Error();
}

}  // namespace nolt::migration
