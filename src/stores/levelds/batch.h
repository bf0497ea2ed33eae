// LevelDBBatch: puts and deletes collected in a library write batch (which
// keeps its own copies) and written in one atomic synced write by Commit.
// A committed batch keeps its records: committing again writes them again.
// Not safe for concurrent use.
#ifndef NOLT_STORES_LEVELDS_BATCH_H_
#define NOLT_STORES_LEVELDS_BATCH_H_

#include <leveldb/write_batch.h>

#include <memory>

#include "datastore/datastore.h"
#include "stores/levelds/shared.h"

namespace nolt::levelds {

class LevelDBBatch : public Batch {
 public:
  LevelDBBatch(std::shared_ptr<Shared> shared, bool sync_writes)
      : shared_(std::move(shared)), sync_writes_(sync_writes) {}

  Error Commit() override;
  Error Delete(const Key& key) override;
  Error Put(const Key& key, std::string_view value) override;

 private:
  std::shared_ptr<Shared> shared_;
  bool sync_writes_;
  leveldb::WriteBatch batch_;
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_BATCH_H_
