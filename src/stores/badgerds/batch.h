// DatastoreBatch: writes of the log-structured datastore collected in an engine
// write batch. Commit applies them in one atomic write (after a crash all
// of them or none), in the order they were added, synced before it returns
// whatever the store's sync setting, so durable once it succeeds; a failed
// Commit applied nothing. After Commit the batch is empty and takes new
// writes. A batch dropped without Commit or Cancel is cancelled and an
// error line is logged. Not safe for concurrent use.
#ifndef NOLT_STORES_BADGERDS_BATCH_H_
#define NOLT_STORES_BADGERDS_BATCH_H_

#include <memory>

#include "datastore/datastore.h"
#include "stores/badgerds/core.h"
#include "stores/badgerds/engine_batch.h"

namespace nolt::badgerds {

class DatastoreBatch : public Batch {
 public:
  DatastoreBatch(std::shared_ptr<Core> core, std::unique_ptr<EngineBatch> b)
      : core_(std::move(core)), batch_(std::move(b)) {}
  ~DatastoreBatch() override;

  Error Commit() override;
  Error Delete(const Key& key) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Cancel();

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<EngineBatch> batch_;
  bool finished_ = false;  // committed or cancelled
};

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_BATCH_H_
