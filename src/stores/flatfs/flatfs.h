// The flat-file datastore: every value is a file of its own, "<key>.data",
// in a shard directory below one root directory; the shard function in the
// root's SHARDING file names the directory. Writes go through a temporary
// file in ".temp" and a rename, so readers see whole values only. The store
// keeps a running figure of its size on disk, saved to "diskUsage.cache" by
// a checkpoint task.
//
// Durability. With the sync option set, a Put syncs its temporary file's
// data before the rename, so that after a power cut the key holds its old
// value or its new one, never a part. Without it the data is left to the
// next barrier. Either way the names (renames, new shard directories,
// deletions) are made durable by the next Sync (or Close): a barrier for
// every Put, Delete and Link that returned before it, whatever the option;
// without the option it syncs the whole file system once (syncfs), with it
// the shard directories touched. A batch Commit is durable, and each of its
// keys whole, when it returns, with one data barrier per commit rather than
// one sync per file.
//
// Only a missing file is "not found" (ErrNotFound, or false from Has):
// every other failure of the file system is returned as an error.
//
// Safe for concurrent use: any number of callers may use one store at once;
// writes of one key are coordinated, writes of different keys run in
// parallel. Reads keep working after Close; writes then fail with ErrClosed.
#ifndef NOLT_STORES_FLATFS_FLATFS_H_
#define NOLT_STORES_FLATFS_FLATFS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/filepath.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "stores/flatfs/disk_usage.h"
#include "stores/flatfs/errors.h"
#include "stores/flatfs/op_map.h"
#include "stores/flatfs/shard.h"

namespace nolt::flatfs {

struct Options {
  // Each Put's data synced before its rename (see above).
  bool sync = false;
  // Make the store when its directory or SHARDING file is missing (tests,
  // the node's set-up). False opens an existing store only: then a missing
  // directory or SHARDING file is ErrStoreMissing, naming the path, and
  // nothing is created.
  bool create = true;
  // The disk; PosixFileSystem() when null. Must outlive the store.
  FileSystem* fs = nullptr;
  // Threads that measure the tree at open when "diskUsage.cache" is
  // missing; <= 0: min(8, cores).
  int disk_usage_threads = 0;
};

// Above this many shard directories to sync, a barrier syncs the whole file
// system (syncfs) instead of each directory: on ext4 each directory fsync is
// a journal commit of its own, and one syncfs was cheaper already for 8
// directories (28 ms against 51 ms; 24 ms against 1065 ms for 256).
// Process-wide; change it only before stores are opened.
extern size_t SyncFsAbove;  // 4

class Datastore final : public nolt::Batching, public nolt::PersistentDatastore {
 public:
  ~Datastore() override;
  Datastore(const Datastore&) = delete;
  Datastore& operator=(const Datastore&) = delete;

  // Makes every earlier change durable (as Sync does), stops the
  // checkpoint task after it has written the final figure, and reports the
  // barrier's failure. A second Close does nothing.
  Error Close() override;
  // Removes the value; a missing key is no error. Durable at the next Sync.
  Error Delete(const Key& key) override;
  // ErrNotFound when the key has no value file.
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  // Replaces the key's value whole; ErrInvalidKey for keys the store cannot
  // name. Durable at the next Sync.
  Error Put(const Key& key, std::string_view value) override;
  // Keys at the root only; a failed listing ends the results with its error.
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  // A durability barrier: every Put, Delete and Link that returned before
  // this call, under any prefix, is durable (data and names) when it
  // returns success. On failure the changes stay pending for the next Sync.
  Error Sync(const Key& prefix) override;
  // A FlatfsBatch; see batch.h.
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;

  // Makes the value of `from` also the value of `to` by a hard link of its
  // file, as a Put of that value would: the disk-usage figure grows by its
  // size, and the new name is durable at the next Sync. ErrNotFound when
  // `from` has no value; Is(err, ErrExist) when `to` has one already; Is(err, ErrLinksRefused) when the file
  // system does not do hard links (copy with Get and Put instead).
  Error Link(const Key& from, const Key& to);

  // For a value file that a caller placed under `key` itself (by a link or
  // a rename into the shard directory): the disk-usage figure grows by
  // `bytes` as a Put of that many bytes would, and the next Sync makes the
  // key's shard directory, and the root, durable.
  void AccountAdded(const Key& key, int64_t bytes);
  // The same for many files at once: `bytes` in all, placed in the shard
  // directories `dirs` (full paths, as the store names them); one lock.
  void AccountAddedIn(const std::vector<std::string>& dirs, int64_t bytes);

  // The running disk-usage figure in bytes; never fails.
  Error DiskUsage(uint64_t* bytes) override;
  int64_t DiskUsageBytes() const { return disk_usage_.load(std::memory_order_relaxed); }
  // How the figure was first obtained ("initial-exact", ...).
  std::string Accuracy() const;

  // Kind "flatfs" with the properties "path" (root directory) and "shard"
  // (ShardStr), which is all the migration's fast path needs.
  DatastoreInfo Inspect() const override;

  const std::string& path() const { return path_; }
  const std::string& ShardStr() const { return shard_str_; }
  FileSystem& fs() const { return fs_; }

  // The checkpoint task, for tests that drive its timer.
  DiskUsageTracker& TEST_tracker() { return *tracker_; }

 private:
  friend Error Open(const std::string& path, const Options& opts,
                    std::shared_ptr<Datastore>* out);
  friend class FlatfsBatch;

  // A write of one key: a put of a value, a delete, the rename of a
  // batch's temporary file into place, or a hard link of another file.
  struct Op {
    enum class Kind { kPut, kDelete, kRename, kLink } kind;
    std::string_view value;  // put
    std::string_view tmp;    // rename: the temporary file; link: the source file
    std::string_view dst;    // rename, link
    // delete: when set, receives the directory to sync (empty when nothing
    // was removed), and the sync is left to the caller
    std::string* deleted_in = nullptr;
  };

  Datastore(FileSystem& fs, std::string path, ShardIdV1 shard, const Options& opts);

  void Encode(const Key& key, std::string* dir, std::string* file) const;
  // Coordinated write: runs `op` unless a concurrent write of the same key
  // succeeds first. `*done` tells whether this call performed it.
  Error DoWriteOp(const std::string& key, const Op& op, bool* done);
  Error DoPut(const std::string& key, std::string_view value);
  Error DoDelete(const std::string& key, std::string* dir);
  Error DoLink(const std::string& src, const std::string& dst);
  // mkdir 0755; an existing directory is fine. `*created` reports a new one.
  Error MakeDir(const std::string& dir, bool* created);
  Error TempFile(Fd* fd, std::string* path);
  Error RenameAndUpdateDiskUsage(const std::string& tmp, const std::string& dst);
  // Retries on too many open files.
  Error ReadFile(const std::string& path, std::string* out);
  // Syncs a directory; a file system that cannot is no failure.
  Error SyncDir(const std::string& dir);
  // After a change of names in `dir` (and in the root when `new_dir`):
  // leaves them to the next barrier, with data not yet synced when
  // `data_pending`.
  void MarkDirty(const std::string& dir, bool new_dir, bool data_pending = false);
  // Makes the names in `dirs` durable: each directory, or the whole file
  // system when there are many.
  Error SyncDirs(const std::set<std::string>& dirs);
  Error Barrier();
  void UpdateDiskUsage(int64_t delta) { disk_usage_.fetch_add(delta, std::memory_order_relaxed); }

  FileSystem& fs_;
  const std::string path_;
  const std::string temp_path_;
  const ShardIdV1 shard_;
  const std::string shard_str_;
  const bool sync_;

  std::atomic<int64_t> disk_usage_{0};
  std::unique_ptr<DiskUsageTracker> tracker_;  // checkpoint task

  std::mutex dirty_mu_;
  std::set<std::string> dirty_;  // directories with names not yet synced
  bool data_pending_ = false;    // values written without a sync of their data

  mutable std::shared_mutex shutdown_lock_;
  bool shutdown_ = false;
  OpMap op_map_;
};

// Makes `path` a store with the shard function `fun`, or finds that it is
// one already (ErrDatastoreExists).
Error Create(const std::string& path, const ShardIdV1& fun, FileSystem& fs = PosixFileSystem());
// Opens an existing store (ErrDatastoreDoesNotExist when the directory is
// missing); opts.create is not looked at.
Error Open(const std::string& path, const Options& opts, std::shared_ptr<Datastore>* out);
Error Open(const std::string& path, bool sync, std::shared_ptr<Datastore>* out);
// Create (unless opts.create is false: then the store must exist, with the
// shard function `fun`), then Open.
Error CreateOrOpen(const std::string& path, const ShardIdV1& fun, const Options& opts,
                   std::shared_ptr<Datastore>* out);
Error CreateOrOpen(const std::string& path, const ShardIdV1& fun, bool sync,
                   std::shared_ptr<Datastore>* out);

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_FLATFS_H_
