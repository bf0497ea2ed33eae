// EngineBatch: writes collected in memory and applied to the engine in one
// atomic write by Flush, synced before it returns (whatever the engine's
// sync setting). Used by one thread at a time.
#ifndef NOLT_STORES_BADGERDS_ENGINE_BATCH_H_
#define NOLT_STORES_BADGERDS_ENGINE_BATCH_H_

#include <memory>
#include <string_view>

#include "base/error.h"

namespace rocksdb {
class WriteBatch;
}  // namespace rocksdb

namespace nolt::badgerds {

class Engine;

class EngineBatch {
 public:
  ~EngineBatch();
  EngineBatch(const EngineBatch&) = delete;
  EngineBatch& operator=(const EngineBatch&) = delete;

  Error Set(std::string_view key, std::string_view value);
  Error Delete(std::string_view key);
  // Applies every collected write at once, durably, and starts over empty
  // (also when it fails: nothing of a failed write was applied).
  Error Flush();
  // Drops the collected writes.
  void Cancel();

 private:
  friend class Engine;
  explicit EngineBatch(Engine* engine);

  Engine* engine_;
  std::unique_ptr<rocksdb::WriteBatch> batch_;
};

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_ENGINE_BATCH_H_
