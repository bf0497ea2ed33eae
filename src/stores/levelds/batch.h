// LevelDBBatch: puts and deletes collected in a library write batch (which
// keeps its own copies of keys and values). Put and Delete never fail.
//
// Commit writes the whole batch in one library write: atomic (after a crash
// either every record of it is there or none is), applied in the order the
// records were added, and synced before it returns, so durable once it
// succeeds. A failed Commit wrote nothing. The batch stays usable after
// Commit and keeps its records: committing again writes them again.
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
