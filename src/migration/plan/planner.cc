/*
 * Runs the planning steps in a fixed order and passes their results along in two local records:
 * the target, settled by the version and config checks, and the tally, which the later steps add
 * to. The caller's plan is reset first and filled as the steps go, so after an error it holds what
 * the earlier steps wrote. The per-store lists share one index: entry i of the target's stores,
 * the plan's stores and the tally's work is the same store. Costs are derived once counts and
 * samples are both there, and the estimates come last.
 */
#include "migration/plan/planner.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "config/config.h"
#include "migration/backup/backup_file.h"
#include "migration/common/prefixes.h"
#include "migration/plan/advice.h"
#include "migration/plan/clock.h"
#include "migration/plan/derived_costs.h"
#include "migration/plan/key_count.h"
#include "migration/plan/plan_state.h"
#include "migration/plan/read_only_stack.h"
#include "migration/plan/scratch_place.h"
#include "migration/plan/space_plan.h"
#include "migration/plan/store_samples.h"
#include "stores/flatfs/disk_usage.h"
#include "tools/mfsr/mfsr.h"

namespace nolt::migration {

namespace {

// Whether the stack is the one the direct path takes: a mount of two,
// "/blocks" a measuring wrapper over a flat-file store.
bool DirectShape(const config::Value& spec) {
  if (!spec.is_object() || spec.value("type", "") != "mount") return false;
  const auto mounts = spec.find("mounts");
  if (mounts == spec.end() || !mounts->is_array() || mounts->size() != 2) return false;
  for (const config::Value& m : *mounts) {
    // Only the entry at the blocks prefix is looked into; the other mount may be of any type. The
    // first match decides, and no match at all gives false.
    if (!m.is_object() || m.value("mountpoint", "") != BlocksPrefix().String()) continue;
    if (m.value("type", "") != "measure") return false;
    const auto child = m.find("child");
    return child != m.end() && child->is_object() && child->value("type", "") == "flatfs";
  }
  return false;
}

// The repository's absolute path and its version, checked against the
// run's direction; whether a reverse run walks from the pins.
Error CheckVersion(const PlanOptions& o, FileSystem& fs, PlanTarget* target, plan::Plan* out) {
  // Normalising keeps a trailing slash, so the loop below strips it, but leaves the root "/" as it
  // is. Run in /srv, "data/../repo/" becomes "/srv/repo/" and then "/srv/repo".
  std::string repo = std::filesystem::absolute(o.repo).lexically_normal().string();
  while (repo.size() > 1 && repo.back() == '/') repo.pop_back();
  target->repo = repo;
  target->reverse = o.reverse;
  out->repo = repo;
  out->reverse = o.reverse;
  // A worker count of zero or less is recorded as 1.
  out->workers = std::max(o.workers, 1);
  const mfsr::RepoPath repo_path(repo, fs);
  if (Error err = repo_path.Version(&out->version); err) return err;
  target->backup = JoinPath(repo, kBackupFile);
  target->sweep = o.reverse;
  if (o.reverse && out->version == "11") {
    FileInfo info;
    // Any failure of the stat, not just a missing file, counts as having no backup file.
    if (fs.Stat(target->backup, &info)) {
      return Errorf("the repository is at version 11 and holds no %s: nothing to revert",
                    kBackupFile);
    }
    target->sweep = false;  // the run finishes an earlier one: no pin walk
    out->notes.push_back("the reverse run finishes an earlier run: no walk from the pins");
  } else if (out->version != (o.reverse ? "12" : "11")) {
    // A reverse run at version 11 was taken by the branch above, so the version must match exactly
    // here: 11 for forward, 12 for reverse. A forward run on a version 12 repository ends here.
    return Errorf("the repository is at version %s; a %s run starts at version %s",
                  out->version, o.reverse ? "reverse" : "forward", o.reverse ? "12" : "11");
  }
  return Error();
}

// The stores of the repository's config and which of them serve the
// block prefixes.
Error ReadStores(const PlanOptions& o, PlanTarget* target) {
  config::Config cfg;
  if (Error err = config::ConfigAt(target->repo, &cfg); err) return err;
  target->stores = StoreDirs(cfg.datastore.spec, target->repo);
  // The setting can only switch the direct path off; it cannot force it on a stack of another
  // shape.
  target->direct_shape = o.fast_path && DirectShape(cfg.datastore.spec);
  target->blocks_owner = Owner(target->stores, BlocksPrefix().String());
  target->filestore_owner = Owner(target->stores, FilestorePrefix().String());
  // The sign is tested first because a negative owner means no store serves the prefix and must
  // not be used as an index.
  target->flat_blocks = target->blocks_owner >= 0 &&
                        target->stores[target->blocks_owner].type == "flatfs";
  return Error();
}

// Opens the read-only stack; the stores' plans and notes go to *out.
Error OpenStack(const PlanOptions& o, FileSystem& fs, const PlanTarget& target,
                ReadOnlyStack* stack, plan::Plan* out, PlanTally* tally) {
  OpenedStores opened;
  // The error is held until the end, so that the stores and notes gathered before a failure still
  // reach the plan.
  Error err = stack->Open(ReadOnlyStackOptions{&fs, o.leveldb_env}, target.stores, &opened);
  out->stores = std::move(opened.stores);
  for (std::string& note : opened.notes) out->notes.push_back(std::move(note));
  tally->costs.open = opened.open_seconds;
  return err;
}

// The work as counted, handed to the model; each store's path settled.
void SettleWork(const PlanTarget& target, plan::Plan* out, PlanTally* tally) {
  // Needs the counting to be finished: the figures copied here and the per-store key counts come
  // from it.
  tally->work.backup_lines = out->backup_lines;
  tally->work.sweep = target.sweep;
  tally->work.reachable = out->reachable;
  tally->work.reachable_version1 = out->reachable_version1;
  for (size_t i = 0; i < target.stores.size(); i++) {
    const plan::StoreWork& w = tally->store_work[i];
    // Opening sets every path to "none". A store without keys keeps that, and a path already set
    // otherwise is not overwritten. With 5 keys and the direct flag set, the path becomes
    // "direct"; with 0 keys it stays "none".
    if (out->stores[i].path == "none" && w.keys > 0) {
      out->stores[i].path = w.direct ? "direct" : "generic";
    }
  }
}

// The costs derived from the samples (derived_costs.h).
void DeriveFromSamples(const PlanTarget& target, PlanTally* tally) {
  DerivedCostsInput in;
  in.walk_seconds_per_node = tally->walk_seconds_per_node;
  in.lookups = tally->lookups;
  // Without a flat-file store under the blocks prefix, these inputs keep their defaults; the owner
  // index may then be negative and is not used.
  if (target.flat_blocks) {
    const plan::StoreWork& w = tally->store_work[target.blocks_owner];
    in.flat_entries = w.entries;
    in.flat_shard_dirs = w.shard_dirs;
    in.files_average = flatfs::DiskUsageFilesAverage;
  }
  // Works on the costs that already hold the opening time and the samples, so it must run after
  // SampleStores.
  DeriveCosts(in, &tally->costs);
  if (target.flat_blocks) {
    tally->store_work[target.blocks_owner].size_lookup_share = SizeLookupShare(in);
  }
}

}  // namespace

Error MakePlan(const PlanOptions& o, plan::Plan* out) {
  // Taken before any other work, so that plan_seconds covers the checks and the opening too.
  const PlanClock::time_point start = PlanClock::now();
  *out = plan::Plan();
  FileSystem& fs = o.fs != nullptr ? *o.fs : PosixFileSystem();
  PlanTarget target;
  if (Error err = CheckVersion(o, fs, &target, out); err) return err;
  if (Error err = ReadStores(o, &target); err) return err;
  ReadOnlyStack stack;  // closed when the plan returns
  PlanTally tally;
  if (Error err = OpenStack(o, fs, target, &stack, out, &tally); err) return err;
  tally.work.reverse = o.reverse;
  tally.work.sync_size = o.sync_size;
  // One entry per store, made before the counting, since the later steps reach entries by store
  // index.
  tally.store_work.resize(target.stores.size());

  // The larger count is at least 8: 4 workers give 8, 16 give 16.
  const KeyCountOptions count{&fs, &stack, o.list_budget, o.walk_budget, std::max(8, o.workers),
                              o.workers};
  if (Error err = CountFlatBlocks(count, target, out, &tally); err) return err;
  if (Error err = o.reverse ? CountReverseKeys(count, target, out, &tally)
                            : CountForwardKeys(count, target, out, &tally);
      err) {
    return err;
  }
  SettleWork(target, out, &tally);
  const SpacePlanOptions space{&fs, stack.stack(), o.workers, o.sync_size};
  if (Error err = PlanSpace(space, target, out, &tally); err) return err;

  // Keeps a pointer to the plan's notes and adds to them while the samples are set up, so cleaning
  // messages appear in the same list as the others.
  ScratchPlace scratch(ScratchPlaceOptions{&fs, o.alive, o.pid}, &out->notes);
  const StoreSamplesOptions samples{&fs, &stack, &scratch, std::max(8, out->workers)};
  if (Error err = SampleStores(samples, target, &tally); err) return err;
  DeriveFromSamples(target, &tally);

  // Copied only now because DeriveFromSamples still writes the size lookup share into store_work;
  // an earlier copy would hand the model entries without it.
  tally.work.stores = tally.store_work;
  out->costs = tally.costs;
  EstimateAndAdvise(tally.work, tally.costs, out);
  out->plan_seconds = SecondsSince(start);
  return Error();
}

}  // namespace nolt::migration
