// The datastore stack a plan reads, opened so that nothing of the
// repository changes: the flat-file tree read directly (FlatReader, no
// store opened), LevelDB read-only through the caller's Env (one that
// keeps the library's writes in memory), the log-structured store not
// opened at all (the plan says so in a note).
//
// Closes the LevelDB stores when destroyed. Not safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_READ_ONLY_STACK_H_
#define NOLT_MIGRATION_PLAN_READ_ONLY_STACK_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/run/space_check.h"
#include "stores/flatfs/shard.h"
#include "stores/levelds/datastore.h"
#include "tools/plan/plan_file.h"

namespace leveldb {
class Env;
}

namespace nolt::migration {

struct ReadOnlyStackOptions {
  FileSystem* fs = nullptr;             // required
  leveldb::Env* leveldb_env = nullptr;  // null: LevelDB stores are not opened
};

// What the opening found, for the plan's output.
struct OpenedStores {
  std::vector<plan::StorePlan> stores;  // one per store, path "none"
  std::vector<std::string> notes;       // stores not opened
  double open_seconds = 0;              // LevelDB's opening
};

class ReadOnlyStack {
 public:
  ReadOnlyStack() = default;
  ~ReadOnlyStack();
  ReadOnlyStack(const ReadOnlyStack&) = delete;
  ReadOnlyStack& operator=(const ReadOnlyStack&) = delete;

  // Opens each of `stores` in order (a flat-file store's shard function
  // and diskUsage.cache looked at first) and mounts the usable ones. An
  // error names the store; what was opened is closed by the destructor.
  Error Open(const ReadOnlyStackOptions& options, const std::vector<StoreDir>& stores,
             OpenedStores* out);

  // The mount of the usable stores (set by a successful Open).
  const std::shared_ptr<Batching>& stack() const { return stack_; }
  // Whether store i was opened (its keys can be counted).
  bool usable(size_t i) const { return usable_[i]; }
  // The shard function of store i when it is a flat-file store.
  const flatfs::ShardIdV1& shard(size_t i) const { return shards_[i]; }

 private:
  std::vector<std::shared_ptr<levelds::Datastore>> opened_;
  std::vector<flatfs::ShardIdV1> shards_;
  std::vector<bool> usable_;
  std::shared_ptr<Batching> stack_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_READ_ONLY_STACK_H_
