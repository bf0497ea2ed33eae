// MoveOptions: what a run tells its worker pools (worker_pool.h): how many
// tasks, how often the generic workers sync, whether the direct path may be
// taken, and how to stop and report. The run fills them from its tuning
// values; nothing below reads a global or the environment.
#ifndef NOLT_MIGRATION_MOVE_MOVE_OPTIONS_H_
#define NOLT_MIGRATION_MOVE_MOVE_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "migration/move/block_mover.h"

namespace nolt {
class FileSystem;
}

namespace nolt::migration {

// Bytes a generic worker writes between two syncs, unless told otherwise.
inline constexpr uint64_t kDefaultSyncSize = 104857600;  // 100 MiB

struct MoveOptions {
  // Tasks of each pool; 0 counts as 1.
  size_t workers = 1;
  // Bytes of values a generic worker writes between two syncs; at least 1.
  uint64_t sync_size = kDefaultSyncSize;
  // Whether the workers may work on the flat-file store's files directly
  // when the stack is the usual block store (common/usual_blockstore.h).
  bool direct_path = true;
  // The direct path's file system; null means the real file system. Tests
  // and benchmarks replace it, and the mover settings.
  FileSystem* fs = nullptr;
  MoverOptions mover = {};
  // When done, the pools stop taking pairs (worker_pool.h). Null: never.
  ContextPtr ctx = nullptr;
  // Called with the number of pairs handled since the task's previous call
  // (often: up to once a pair), from every task at once: it must be safe
  // for concurrent use. May be empty.
  std::function<void(uint64_t)> on_progress = nullptr;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_MOVE_OPTIONS_H_
