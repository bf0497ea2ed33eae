/*
 * Times the run's operations by performing them in short-lived scratch directories and gathers the
 * results in the tally's one costs record. SampleStores walks the target's stores and picks a
 * direct or a generic sample for each store that needs one, falls back to the repository directory
 * for the version file, and ends with reads of existing files. Each scratch sample creates its
 * directory, measures, and then removes it. The tally must already hold the counted keys, value
 * bytes and directory sizes, because they decide which samples run and how large they are.
 */
#include "migration/plan/store_samples.h"

#include <memory>

#include "base/filepath.h"
#include "base/format.h"
#include "migration/plan/commit_interval.h"
#include "migration/plan/disk_sample.h"
#include "stores/flatfs/flatfs.h"
#include "stores/levelds/datastore.h"

namespace nolt::migration {

namespace {

// Shard directories this large (summed) have the journal's rewrites timed,
// with a synced write this large.
constexpr uint64_t kJournalFrom = 64 << 20;
constexpr uint64_t kJournalSample = 32 << 20;

// Links, syncs and the version file in the store moved by the direct path.
Error SampleDirectStore(const StoreSamplesOptions& o, const std::string& dir,
                        const plan::StoreWork& w, PlanTally* tally) {
  FileSystem& fs = *o.fs;
  ScratchDir s;
  if (Error err = o.scratch->Create(dir, &s); err) return err;
  if (Error err = SampleDirect(fs, s.path(), tally->entries_per_dir, o.threads, &tally->costs);
      err) {
    return Errorf("timing links in %s: %w", s.path(), err);
  }
  // The journal's rewrites matter only once the directories are large.
  tally->costs.commit_interval = CommitInterval(fs, dir);
  // The bound is inclusive: directories summing to exactly 64 MiB are sampled, smaller ones leave
  // the journal cost as it was.
  if (w.dir_bytes >= kJournalFrom) {
    if (Error err = SampleJournalWrite(fs, s.path(), kJournalSample, &tally->costs); err) {
      return Errorf("timing a synced write in %s: %w", s.path(), err);
    }
  }
  // A scratch directory that cannot be removed fails the sample, even though the timings are
  // already in the tally.
  return s.Remove();
}

// A scratch store of the kind of `store` in `scratch`.
Error OpenScratchStore(const StoreSamplesOptions& o, const StoreDir& store,
                       const flatfs::ShardIdV1& shard, const std::string& scratch,
                       std::shared_ptr<Batching>* out) {
  // Only "levelds" gets a LevelDB store; every other type is sampled as flatfs, with the shard
  // function of the real store.
  if (store.type == "levelds") {
    levelds::Options lo;
    lo.fs = o.fs;
    std::shared_ptr<levelds::Datastore> ldb;
    if (Error err = levelds::NewDatastore(JoinPath(scratch, "leveldb"), &lo, &ldb); err) {
      return err;
    }
    *out = ldb;
    return Error();
  }
  flatfs::Options fo;
  fo.fs = o.fs;
  std::shared_ptr<flatfs::Datastore> fdb;
  if (Error err = flatfs::CreateOrOpen(JoinPath(scratch, "flatfs"), shard, fo, &fdb); err) {
    return err;
  }
  *out = fdb;
  return Error();
}

// Batches of the generic path, in a scratch store like store i.
Error SampleGenericStore(const StoreSamplesOptions& o, const PlanTarget& target, size_t i,
                         PlanTally* tally) {
  const plan::StoreWork& w = tally->store_work[i];
  ScratchDir s;
  if (Error err = o.scratch->Create(target.stores[i].dir, &s); err) return err;
  std::shared_ptr<Batching> scratch_store;
  if (Error err = OpenScratchStore(o, target.stores[i], o.stack->shard(i), s.path(),
                                   &scratch_store);
      err) {
    return err;
  }
  // With 150000 value bytes over 1000 keys the batches use values of 150 bytes. The test for zero
  // keys guards the division.
  const uint64_t mean = w.keys == 0 ? 0 : w.value_bytes / w.keys;
  Error err = SampleGeneric(*scratch_store, mean, o.threads, &tally->costs);
  // The store is closed whether or not the sampling worked, and before its directory is removed. A
  // sampling error takes precedence over a close error.
  Error close = scratch_store->Close();
  if (err) return Errorf("timing the store's batches in %s: %w", s.path(), err);
  if (close) return close;
  return s.Remove();
}

// The version file's cost, in the repository's own file system.
Error SampleVersionFile(const StoreSamplesOptions& o, const PlanTarget& target,
                        PlanTally* tally) {
  ScratchDir s;
  if (Error err = o.scratch->Create(target.repo, &s); err) return err;
  // One entry per directory and two threads stand in for the tally's and the options' figures, as
  // this sample is wanted for the version file alone.
  if (Error err = SampleDirect(*o.fs, s.path(), 1, 2, &tally->costs); err) return err;
  return s.Remove();
}

}  // namespace

Error SampleStores(const StoreSamplesOptions& o, const PlanTarget& target, PlanTally* tally) {
  bool any_direct = false;
  for (size_t i = 0; i < target.stores.size(); i++) {
    // The tally's store_work runs parallel to target.stores, so it needs an entry even for a store
    // that is skipped as unusable.
    const plan::StoreWork& w = tally->store_work[i];
    if (!o.stack->usable(i)) continue;
    // Later direct stores match neither branch. With two direct stores followed by a generic one
    // holding 10 keys, the first and the third are sampled.
    if (w.direct && !any_direct) {
      any_direct = true;
      if (Error err = SampleDirectStore(o, target.stores[i].dir, w, tally); err) return err;
    } else if (!w.direct && w.keys > 0) {
      if (Error err = SampleGenericStore(o, target, i, tally); err) return err;
    }
  }
  // A version cost of zero counts as not yet timed.
  if (!any_direct && tally->costs.version == 0) {
    if (Error err = SampleVersionFile(o, target, tally); err) return err;
  }
  if (Error err = SampleFiles(*o.fs, tally->sample_files, o.threads, &tally->costs); err) {
    return Errorf("timing reads of block files: %w", err);
  }
  return Error();
}

}  // namespace nolt::migration
