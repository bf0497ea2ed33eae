// EngineTxn: one transaction of the log-structured engine, and Item, the entry
// that a read gives back.
//
// A read-only transaction reads from a snapshot. A read-write one also sees
// its own pending writes, which Commit applies atomically. A transaction is
// used by one thread at a time; closing the engine ends it.
#ifndef NOLT_STORES_BADGERDS_ENGINE_TXN_H_
#define NOLT_STORES_BADGERDS_ENGINE_TXN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rocksdb {
class Snapshot;
class Transaction;
}  // namespace rocksdb

namespace nolt::badgerds {

class Engine;
class EngineIterator;
struct IteratorOptions;

// "This transaction has been discarded. Create a new one"
extern const Error ErrDiscardedTxn;

struct Item {
  std::string key;
  std::string value;
  int64_t size = 0;
  // Expiry as seconds since the epoch; 0 when the entry never expires.
  uint64_t expires_at = 0;
};

// Seconds since the epoch at which an entry written at `now` with `ttl`
// expires.
uint64_t ExpiryFromTTL(std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl);

class EngineTxn {
 public:
  ~EngineTxn();
  EngineTxn(const EngineTxn&) = delete;
  EngineTxn& operator=(const EngineTxn&) = delete;

  // The entry under `key`, or ErrKeyNotFound (also for an expired one).
  // `for_update` locks the key until the transaction ends, so that a
  // read-modify-write in it is atomic. `value` false gives only the size
  // and expiry, without reading the value.
  Error Get(std::string_view key, Item* item, bool for_update = false, bool value = true);
  Error Set(std::string_view key, std::string_view value);
  Error SetWithTTL(std::string_view key, std::string_view value,
                   std::chrono::nanoseconds ttl);
  Error Delete(std::string_view key);
  std::unique_ptr<EngineIterator> NewIterator(const IteratorOptions& options);

  // Applies the pending writes; a read-only transaction has none. The
  // transaction is finished afterwards, whatever the outcome.
  Error Commit();
  // Drops the pending writes; harmless when already finished.
  void Discard();

  bool update() const { return update_; }
  // Committed, discarded or ended by the engine's Close.
  bool done() const { return done_.load(); }

 private:
  friend class Engine;
  EngineTxn(Engine* engine, bool update, bool snapshot);
  Error Write(std::string_view key, std::string_view value, uint64_t expires_at);
  Error Check() const;
  // Rolls back what is pending and lets go of the library objects.
  void End();

  Engine* engine_;
  bool update_;
  std::atomic<bool> done_{false};  // also set by the engine's Close
  std::unique_ptr<rocksdb::Transaction> txn_;  // read-write only
  const rocksdb::Snapshot* snapshot_ = nullptr;
  bool own_snapshot_ = false;  // taken from the database, not the txn
};

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_ENGINE_TXN_H_
