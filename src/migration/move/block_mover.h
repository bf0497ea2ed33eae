// The block-file mover of the direct path: gives a flat-file block a new
// name inside the store's directory without reading or writing its data.
//
// Forward: link(2) the file to its new name, and unlink(2) the old name
// only after a barrier has made the new name durable, so that at every
// moment, across a power cut too, the file has at least one name. A new
// name that is already taken by the same file (a run cut between link and
// unlink) only needs the unlink; one taken by another file is replaced by
// a rename. Two shapes:
//   - in two passes (Link, then RemoveOld), for a list that can be read
//     twice: the pool links every pair, makes them all durable with one
//     barrier (SyncAll), removes the old names, and makes that durable
//     with one more. A barrier per group would make the journal write
//     every directory block that the group touched again, and a group's
//     links touch nearly every shard directory;
//   - group by group (Move), for pairs that come from a queue only: the
//     old names of a group of pairs (MoverOptions::group) are unlinked
//     together after one barrier.
//
// Reverse (Copy): link(2) the file to its version-11 name and keep both
// names. A name taken by the same file is left alone; one taken by another
// file is replaced atomically (link to a temporary name in that shard
// directory, then rename).
//
// Where the file system refuses hard links, every mover of the pool (they
// share one LinkSupport) renames (forward) or copies (reverse, with the
// temporary file in the target shard) for the rest of the run.
//
// Failures are classified errors of the FileSystem: Is(err, ErrNotExist)
// says that the source file does not exist. A missing target shard
// directory is created, once per mover.
//
// A failed barrier is final: it is recorded in the SyncFailure that the
// movers of a pool share, and from then on no mover of the pool unlinks an
// old name or syncs again in this run (a later sync that succeeds proves
// nothing about what the failed one lost). Every block keeps its old name,
// or its new name made durable by a barrier that succeeded; a rerun
// finishes the unlinks. The failure is returned wrapping ErrSyncFailed.
//
// Finish makes every change durable (links, renames, new directories, and
// the unlinks) before it returns. A BlockMover is used by one task; not
// safe for concurrent use (SyncAll takes the movers of a pool once their
// tasks have ended). LinkSupport is.
#ifndef NOLT_MIGRATION_MOVE_BLOCK_MOVER_H_
#define NOLT_MIGRATION_MOVE_BLOCK_MOVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "migration/move/shared_barrier.h"
#include "migration/common/errors.h"
#include "migration/move/sync_failure.h"

namespace nolt {
class FileSystem;
}

namespace nolt::migration {

// How a mover makes its changes durable.
enum class Barrier {
  kSyncFs,    // one syncfs(2) of the store's file system
  kSyncDirs,  // fsync of every directory changed (and of copied files)
  kNone,      // nothing: for measuring the barrier's cost only, never safe
};

struct MoverOptions {
  Barrier barrier = Barrier::kSyncFs;
  // Pairs linked before one barrier and the unlink of their old names.
  // A pool of movers (WorkerPool) shares this figure out among its movers,
  // so that the old names waiting for a barrier stay bounded (a few MiB)
  // however many workers run. Fewer, larger groups mean fewer syncfs calls.
  size_t group = 32768;
  // With kSyncFs: the pool's one barrier, so that movers that sync at the
  // same time share one syncfs. Null: each mover syncs on its own.
  SharedBarrier* shared = nullptr;
};

// Whether the file system takes hard links; shared by the movers of a pool.
class LinkSupport {
 public:
  bool refused() const { return refused_.load(std::memory_order_acquire); }
  // Records a refusal; prints one verbose line for the whole pool.
  void Refuse(const Error& why);

 private:
  std::atomic<bool> refused_{false};
  std::once_flag told_;
};

// Gives `to` (in directory `to_dir`, which is made when missing) the file
// named `from` and removes the name `from`, durably, on `fs`: the
// one-pair form of BlockMover::Move followed by Finish.
Error MoveBlockFile(FileSystem& fs, const std::string& from, const std::string& to,
                    const std::string& to_dir);

// Removes, durably, every name of the movers' temporary pattern
// ("put-migration-N", nothing else) that an interrupted run left in the
// shard directories of the store at `root`, listing them on up to
// `threads` threads. `*removed` counts the names removed. Such a name is a
// second link to a block file (or a partial copy): removing it loses
// nothing.
Error RemoveTempNames(FileSystem& fs, const std::string& root, size_t threads,
                      uint64_t* removed);

class BlockMover {
 public:
  // A pair whose old name `from` could not be removed after its new name
  // `to` was made durable.
  using UnlinkFailed =
      std::function<void(const std::string& from, const std::string& to, const Error& err)>;

  // `root` is the store's directory (the parent of the shard directories);
  // `links` may be shared with other movers and outlives this one.
  // `unlink_failed` (may be empty) hears of every old name that could not
  // be removed after its new name was made durable. `sync_failure` is the
  // pool's (shared with the other movers, outlives this one); null: this
  // mover's own.
  BlockMover(FileSystem& fs, std::string root, MoverOptions options, LinkSupport* links,
             UnlinkFailed unlink_failed, SyncFailure* sync_failure = nullptr);
  BlockMover(const BlockMover&) = delete;
  BlockMover& operator=(const BlockMover&) = delete;

  // Forward. Gives `to` the file named `from`; `from` is unlinked at the
  // next barrier (when a group is full, or at Finish). Fails with ErrNotExist when
  // `from` does not exist; nothing is changed then. When the barrier that
  // a full group triggers fails, that failure is returned wrapping
  // ErrSyncFailed (this pair's new name is made); the group's old names
  // then stay, and so does every old name this mover links later.
  Error Move(const std::string& from, const std::string& to, const std::string& to_dir);

  // Forward, first pass: gives `to` the file named `from` and keeps
  // `from`. `*remove_later` tells whether `from` is to be removed once a
  // barrier has made `to` durable: true when it was linked now or before
  // (the same file under both names); false when a rename replaced a name
  // taken by another file or the file system refuses links (renames then:
  // `from` is gone). Fails with ErrNotExist when `from` does not exist;
  // nothing is changed then.
  Error Link(const std::string& from, const std::string& to, const std::string& to_dir,
             bool* remove_later);
  // Forward, second pass: removes the old name `from`, whose new name a
  // barrier made durable; a name gone already is no failure. The removal
  // is made durable by the next barrier. After a failed sync of the pool it
  // removes nothing and fails with ErrSyncFailed.
  Error RemoveOld(const std::string& from);
  // One barrier over every change so far of `movers`, the movers of one
  // pool (the same options and SyncFailure) whose tasks have ended: one
  // syncfs with kSyncFs, every changed directory of each with kSyncDirs.
  // Removes nothing. A failure is recorded and returned wrapping
  // ErrSyncFailed; after the pool's failed sync it syncs nothing and fails
  // (ErrSyncFailed, ErrSyncSkipped) when a mover has changes left
  // uncovered.
  static Error SyncAll(const std::vector<BlockMover*>& movers);

  // Reverse. Gives `to` the contents of `from`, keeping `from`. `*added`
  // is the change in the store's disk usage that a put of the value would
  // make: the new file's size, less the size of a file replaced, plus a
  // shard directory created. Fails with ErrNotExist when `from` does not
  // exist.
  Error Copy(const std::string& from, const std::string& to, const std::string& to_dir,
             int64_t* added);

  // Whether `path` names a file (a failed look-up other than a missing file
  // is returned).
  Error Exists(const std::string& path, bool* exists);

  // Makes every change so far durable, unlinks the old names waiting for
  // it, and makes those unlinks durable too. A failed barrier unlinks
  // nothing; after one (this mover's or another's of the pool) Finish
  // neither syncs nor unlinks and fails with ErrSyncFailed when this mover
  // has changes that no barrier covered.
  Error Finish();

 private:
  // Runs `op`; when it fails for a missing directory that this mover has
  // not made yet, makes `dir` and runs `op` again.
  Error WithDir(const std::string& dir, const std::function<Error()>& op, int64_t* dir_size);
  Error MakeDurable();
  // Forgets the changes since the last barrier: another's covered them.
  void Clean();
  // The barrier of a full group or of Finish, then the unlinks it allows;
  // a failure is recorded and returned wrapping ErrSyncFailed.
  Error BarrierThenUnlink();
  // After the pool's sync failure: drops the old names waiting (they stay)
  // and says whether this mover had changes left uncovered.
  Error Abandon();
  // Records a changed directory for the next barrier.
  void Touch(std::string_view dir);
  Error Unlinks();
  // Removes `from` (gone already is no failure) and records its directory.
  Error RemoveName(const std::string& from);
  // Makes `dir` unless this mover knows it exists; `*dir_size` (may be
  // null) grows by the size of a directory made.
  Error EnsureDir(const std::string& dir, int64_t* dir_size);
  Error CopyData(const std::string& from, const std::string& tmp);
  Error TempName(const std::string& dir, std::string* out);

  FileSystem& fs_;
  const std::string root_;
  const MoverOptions options_;
  LinkSupport* const links_;

  // Shard directories known to exist (made or linked into by this mover).
  std::unordered_set<std::string> dirs_;
  // Directories changed since the last barrier (kSyncDirs), and whether
  // the root changed (a new shard directory).
  std::unordered_set<std::string> dirty_;
  bool root_dirty_ = false;
  // Whether anything changed since the last barrier.
  bool changed_ = false;
  struct PendingUnlink {
    std::string from;
    std::string to;
  };
  std::vector<PendingUnlink> pending_;
  // The group size at which the next barrier is due.
  size_t next_barrier_;
  const UnlinkFailed unlink_failed_;
  SyncFailure own_sync_failure_;
  SyncFailure* const sync_failure_;
  uint64_t temp_seq_ = 0;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_BLOCK_MOVER_H_
