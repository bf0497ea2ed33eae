// The flat-file datastore: every value is a file of its own, "<key>.data",
// in a shard directory below one root directory; the shard function in the
// root's SHARDING file names the directory. Writes go through a temporary
// file in ".temp" and a rename, so readers see whole values only. The store
// keeps a running figure of its size on disk, saved to "diskUsage.cache" by
// a checkpoint task.
//
// Safe for concurrent use: any number of callers may use one store at once;
// writes of one key are coordinated, writes of different keys run in
// parallel. Reads keep working after Close; writes then fail with ErrClosed.
#ifndef NOLT_STORES_FLATFS_FLATFS_H_
#define NOLT_STORES_FLATFS_FLATFS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "datastore/datastore.h"
#include "stores/flatfs/disk_usage.h"
#include "stores/flatfs/errors.h"
#include "stores/flatfs/fileio.h"
#include "stores/flatfs/op_map.h"
#include "stores/flatfs/shard.h"

namespace nolt::flatfs {

class Datastore final : public nolt::Batching, public nolt::PersistentDatastore {
 public:
  ~Datastore() override;
  Datastore(const Datastore&) = delete;
  Datastore& operator=(const Datastore&) = delete;

  Error Close() override;
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;

  // For a value file that a caller placed under `key` itself (by a link or
  // a rename into the shard directory): the disk-usage figure grows by
  // `bytes` as a Put of that many bytes would.
  void AccountAdded(const Key& key, int64_t bytes) {
    (void)key;
    UpdateDiskUsage(bytes);
    tracker_->Signal();
  }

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

 private:
  friend Error Open(const std::string& path, bool sync, std::shared_ptr<Datastore>* out);
  friend class FlatfsBatch;

  // A write of one key: a put of a value, a delete, or the rename of a
  // batch's temporary file into place.
  struct Op {
    enum class Kind { kPut, kDelete, kRename } kind;
    std::string_view value;  // put
    std::string_view tmp;    // rename
    std::string_view dst;    // rename
  };

  Datastore(std::string path, ShardIdV1 shard, bool sync);

  void Encode(const Key& key, std::string* dir, std::string* file) const;
  // Coordinated write: runs `op` unless a concurrent write of the same key
  // succeeds first. `*done` tells whether this call performed it.
  Error DoWriteOp(const std::string& key, const Op& op, bool* done);
  Error DoPut(const std::string& key, std::string_view value);
  Error DoDelete(const std::string& key);
  // mkdir 0755; an existing directory is fine. `*created` reports a new one.
  Error MakeDir(const std::string& dir, bool* created);
  Error TempFile(UniqueFd* fd, std::string* path);
  Error RenameAndUpdateDiskUsage(const std::string& tmp, const std::string& dst);
  // Retries on too many open files.
  Error ReadFile(const std::string& path, std::string* out);
  Error SyncFile(int fd, const std::string& path);
  void UpdateDiskUsage(int64_t delta) { disk_usage_.fetch_add(delta, std::memory_order_relaxed); }

  const std::string path_;
  const std::string temp_path_;
  const ShardIdV1 shard_;
  const std::string shard_str_;
  const bool sync_;

  std::atomic<int64_t> disk_usage_{0};
  std::unique_ptr<DiskUsageTracker> tracker_;  // checkpoint task

  mutable std::shared_mutex shutdown_lock_;
  bool shutdown_ = false;
  OpMap op_map_;
};

// Makes `path` a store with the shard function `fun`, or finds that it is
// one already (ErrDatastoreExists).
Error Create(const std::string& path, const ShardIdV1& fun);
// Opens an existing store; `sync` makes writes durable.
Error Open(const std::string& path, bool sync, std::shared_ptr<Datastore>* out);
// Create, then Open.
Error CreateOrOpen(const std::string& path, const ShardIdV1& fun, bool sync,
                   std::shared_ptr<Datastore>* out);

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_FLATFS_H_
