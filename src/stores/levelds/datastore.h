// Datastore: a datastore over a LevelDB database in one directory, or in
// memory for an empty path. Keys are stored as the bytes of their texts and
// values unchanged, so the database's bytewise order is the order of the
// key texts. Every Put, Delete and batch commit is synced before it
// returns, so each is durable once it succeeds; Sync is a barrier for
// everything written before it, which adds a synced write of its own only
// where a write may not be durable yet (one under way, one that failed).
//
// Safe for concurrent use. Close waits for running operations, query steps
// and commits, releases iterators and snapshots still open, and closes the
// database; it reports a write failure the library met in the background.
// Everything afterwards answers ErrClosed.
#ifndef NOLT_STORES_LEVELDS_DATASTORE_H_
#define NOLT_STORES_LEVELDS_DATASTORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "stores/levelds/accessor.h"
#include "stores/levelds/options.h"
#include "stores/levelds/shared.h"

namespace nolt::levelds {

class Datastore : public Batching, public PersistentDatastore, public TxnDatastore {
 public:
  ~Datastore() override;

  Error Close() override;
  Error Delete(const Key& key) override { return accessor_.Delete(key); }
  Error Get(const Key& key, std::string* value) override { return accessor_.Get(key, value); }
  Error GetSize(const Key& key, int64_t* size) override { return accessor_.GetSize(key, size); }
  Error Has(const Key& key, bool* exists) override { return accessor_.Has(key, exists); }
  Error Put(const Key& key, std::string_view value) override { return accessor_.Put(key, value); }
  Error Query(const query::Query& q, query::ResultsPtr* results) override {
    return accessor_.Query(q, results);
  }
  // Every earlier write and delete of the store (whatever the prefix) is
  // durable when this succeeds.
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  // Bytes of every entry below the directory (0 in memory).
  Error DiskUsage(uint64_t* bytes) override;
  // The read-only flag is not used: the view is the same either way.
  Error NewTransaction(bool read_only, std::unique_ptr<Txn>* txn) override;
  DatastoreInfo Inspect() const override;

  const std::string& path() const { return path_; }

 private:
  friend Error NewDatastore(const std::string& path, const Options* options,
                            std::shared_ptr<Datastore>* out);
  Datastore(std::shared_ptr<Shared> shared, std::string path, FileSystem& fs);

  std::shared_ptr<Shared> shared_;
  Accessor accessor_;
  std::string path_;
  FileSystem& fs_;  // the disk, for DiskUsage
};

// Opens (or creates, with its parents) the database in `path`; an empty
// path gives a database held only in memory. With options->existing_only a
// missing directory or database is an error and nothing is created. A
// database that fails to open as corrupted is repaired once through the
// library's recovery, unless read-only; the repair and what the library
// reported about it are logged as errors before this returns. A log that
// cannot be read fails the open, and no file is removed. `options` may be
// null (all defaults).
Error NewDatastore(const std::string& path, const Options* options,
                   std::shared_ptr<Datastore>* out);

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_DATASTORE_H_
