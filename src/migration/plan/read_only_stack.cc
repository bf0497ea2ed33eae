/*
 * Turns the list of stores into one mounted datastore, choosing a reader by each store's type or
 * leaving a note that it is skipped. Index i means the same store in the caller's list, the
 * reported stores, the shard functions and the usable flags, while the mounts hold just the usable
 * ones. LevelDB handles are shared between the mount and the list that the destructor closes.
 */
#include "migration/plan/read_only_stack.h"

#include "base/filepath.h"
#include "base/format.h"
#include "datastore/mount/mount.h"
#include "migration/plan/clock.h"
#include "migration/plan/flat_reader.h"

namespace nolt::migration {

ReadOnlyStack::~ReadOnlyStack() {
  // The mount refers to the same databases, so it is released before they are closed.
  stack_.reset();
  // Nothing was written: a close failure changes no figure of the plan.
  for (auto& db : opened_) (void)db->Close();
}

Error ReadOnlyStack::Open(const ReadOnlyStackOptions& o, const std::vector<StoreDir>& stores,
                          OpenedStores* out) {
  FileSystem& fs = *o.fs;
  std::vector<mount::Mount> mounts;
  // Sized for all stores up front, so that shard(i) and usable(i) have an entry for a skipped
  // store too.
  shards_.assign(stores.size(), flatfs::ShardIdV1());
  usable_.assign(stores.size(), false);
  for (size_t i = 0; i < stores.size(); i++) {
    const StoreDir& s = stores[i];
    plan::StorePlan sp;
    sp.mountpoint = s.mountpoint;
    sp.type = s.type;
    sp.dir = s.dir;
    sp.path = "none";
    // Entries are reached as out->stores[i] below, which needs *out to start with no stores.
    out->stores.push_back(sp);
    if (s.type == "flatfs") {
      if (Error err = flatfs::ReadShardFunc(s.dir, &shards_[i], fs); err) {
        return Errorf("flatfs store %s: %w", s.dir, err);
      }
      FileInfo info;
      // True when the stat succeeds, that is, when the cache file is there.
      out->stores[i].size_cached = !fs.Stat(JoinPath(s.dir, "diskUsage.cache"), &info);
      mounts.push_back({NewKey(s.mountpoint), std::make_shared<FlatReader>(fs, s.dir, shards_[i])});
      usable_[i] = true;
    } else if (s.type == "levelds" && o.leveldb_env != nullptr) {
      const PlanClock::time_point t = PlanClock::now();
      levelds::Options lo;
      lo.read_only = true;
      lo.existing_only = true;
      lo.fs = &fs;
      lo.env = o.leveldb_env;
      std::shared_ptr<levelds::Datastore> db;
      if (Error err = levelds::NewDatastore(s.dir, &lo, &db); err) {
        return Errorf("opening the leveldb store %s read-only: %w", s.dir, err);
      }
      out->open_seconds += SecondsSince(t);
      opened_.push_back(db);
      mounts.push_back({NewKey(s.mountpoint), db});
      usable_[i] = true;
    } else {
      out->notes.push_back(Format("%s store %s is not opened by the plan: its keys are not "
                                  "counted and its moves not estimated",
                                  s.type, s.dir));
    }
  }
  stack_ = mount::New(mounts);
  return Error();
}

}  // namespace nolt::migration
