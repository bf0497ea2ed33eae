// FlatReader: a flat-file block store's tree read as a datastore, without
// opening the store: opening it would measure its size and write its
// diskUsage.cache, and a plan changes nothing. Get, GetSize and Has read
// the value files through the FileSystem; Query, Put, Delete, Batch and
// Sync fail with ErrReadOnlyStore (the presence filter of the sweep's DAG
// service then stays out of the way, sending every request here).
//
// Stateless after construction; safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_FLAT_READER_H_
#define NOLT_MIGRATION_PLAN_FLAT_READER_H_

#include <string>

#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "stores/flatfs/shard.h"

namespace nolt::migration {

// "read-only store: the plan writes nothing"
extern const Error ErrReadOnlyStore;

class FlatReader final : public Batching {
 public:
  // `fs` outlives the reader; `root` is the store's directory.
  FlatReader(FileSystem& fs, std::string root, flatfs::ShardIdV1 shard);

  Error Close() override { return Error(); }
  Error Delete(const Key&) override { return ErrReadOnlyStore; }
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key&, std::string_view) override { return ErrReadOnlyStore; }
  Error Query(const query::Query&, query::ResultsPtr*) override { return ErrReadOnlyStore; }
  Error Sync(const Key&) override { return ErrReadOnlyStore; }
  Error Batch(std::unique_ptr<nolt::Batch>*) override { return ErrReadOnlyStore; }

 private:
  std::string File(const Key& key) const;

  FileSystem& fs_;
  const std::string root_;
  const flatfs::ShardIdV1 shard_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_FLAT_READER_H_
