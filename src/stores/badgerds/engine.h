// Engine: the log-structured key-value engine behind the badgerds datastore.
//
// It keeps keys and values in a RocksDB database whose large values live in
// blob files (the value log). Expiry times of entries written with a
// time-to-live are kept in a column family of their own, and an expired key
// reads as absent everywhere. Value sizes are kept in another one, so that
// listing keys and asking for sizes never reads the value log.
// Transactions, iterators and write batches come from engine_txn.h,
// engine_iterator.h and engine_batch.h.
//
// The sizes family is derived from the data, and a keys-only walk lists
// what it holds, so it is trusted only once it is known to be complete: a
// fourth family, "meta", holds the key "sizes" whose value is the sizes
// family's id (eight bytes, big-endian, as in expiry.h). Open fills the
// family when that record is missing or names another family (a database
// from before sizes were kept, or before the record was: both are filled
// once; a fill cut short; a family that a tool made anew): it empties the
// family, fills it from the data, syncs the log, and only then writes the
// record, synced. Every later write keeps the family complete.
//
// Safe for concurrent use, except that Close must not overlap any other
// call; the datastore's close lock sees to that. Close ends transactions
// still open (their later calls answer ErrDiscardedTxn); the Engine object
// itself must outlive them.
#ifndef NOLT_STORES_BADGERDS_ENGINE_H_
#define NOLT_STORES_BADGERDS_ENGINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stores/badgerds/options.h"

namespace rocksdb {
class ColumnFamilyHandle;
struct ColumnFamilyOptions;
struct DBOptions;
class Env;
class Status;
class TransactionDB;
struct WriteOptions;
}  // namespace rocksdb

namespace nolt::badgerds {

// "Key not found"
extern const Error ErrKeyNotFound;
// "Value log GC attempt didn't result in any cleanup": nothing to rewrite.
extern const Error ErrNoRewrite;
// "Value log GC request rejected": a collection is running, or closing.
extern const Error ErrRejected;
// "No sets or deletes are allowed in a read-only transaction"
extern const Error ErrReadOnlyTxn;
// Texts of opening errors for data this engine cannot read begin with this.
inline constexpr std::string_view kUnsupportedVersionPrefix =
    "manifest has unsupported version:";

using LogFunc = std::function<void(LogLevel, std::string_view)>;

class EngineTxn;
class EngineBatch;

class Engine {
 public:
  // Opens (or creates) the database in `dir`. A directory that holds files
  // but no database of this engine is refused with an error whose text
  // begins with kUnsupportedVersionPrefix, and nothing is written there.
  static Error Open(const std::string& dir, const EngineOptions& options,
                    LogFunc log, std::unique_ptr<Engine>* out);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A transaction; `update` false makes a read-only one. A read-only one
  // reads from a snapshot; a read-write one also sees its own writes and
  // fails to commit a key that another commit changed after it began.
  // `snapshot` false skips the snapshot (for one blind write).
  std::unique_ptr<EngineTxn> NewTransaction(bool update, bool snapshot = true);
  std::unique_ptr<EngineBatch> NewWriteBatch();

  // One value-log collection: rewrites the value-log files once one of them
  // holds at least `discard_ratio` garbage, else ErrNoRewrite; ErrRejected
  // while another collection runs or after closing began.
  Error RunValueLogGC(double discard_ratio);
  // Makes every earlier write durable. After a write to the log or a sync
  // failed, fails with that first failure from then on, without asking the
  // library again: its log writer must not be synced after an error, and
  // a sync after a failed one would vouch for data that may be gone.
  Error Sync();
  // Bytes of the tree's table files and of the value-log files.
  void Size(uint64_t* tree, uint64_t* vlog);
  // Refuses collections from now on (closing has begun).
  void BlockGC();
  Error Close();

  const EngineOptions& options() const { return options_; }
  // The time by the options' clock.
  std::chrono::system_clock::time_point Now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
  }

 private:
  friend class EngineTxn;
  friend class EngineIterator;
  friend class EngineBatch;

  Engine(EngineOptions options, LogFunc log);
  // The database options of Open: this engine's environment and logger,
  // the recovery mode the options ask for.
  rocksdb::DBOptions DatabaseOptions() const;
  // Opens the database in `dir` with the column families `names` and
  // keeps the handles of this engine's own; any other is closed again.
  // `data_options` serve the default family, `side_options` the others.
  Error OpenFamilies(const rocksdb::DBOptions& db_options,
                     const rocksdb::ColumnFamilyOptions& data_options,
                     const rocksdb::ColumnFamilyOptions& side_options, const std::string& dir,
                     const std::vector<std::string>& names);
  // Marks expiry times as in use when the expiry family holds any.
  Error NoteExpiryTimes();
  // Makes the sizes family complete and recorded so (see the top), unless
  // the record says it is already.
  Error CompleteSizes(const rocksdb::ColumnFamilyOptions& side_options);
  // Records the size of every value, unsynced.
  Error FillSizes();

  // The outcome of a write to the log or a sync: an I/O failure is kept
  // (see Sync). A conflict or a closed transaction is not the log's.
  Error Logged(const rocksdb::Status& s);
  // The kept failure, if any.
  Error LogFailed() const;

  // True once any entry with an expiry time may exist; until then readers
  // skip the expiry column family.
  bool ttl_in_use() const { return ttl_in_use_.load(); }
  void mark_ttl_in_use() { ttl_in_use_.store(true); }
  // Transactions register while open; Forget is true when the caller
  // still owned the registration (Close had not ended it).
  void Register(EngineTxn* t);
  bool Forget(EngineTxn* t);

  EngineOptions options_;
  LogFunc log_;
  std::unique_ptr<rocksdb::WriteOptions> write_options_;
  std::unique_ptr<rocksdb::Env> env_;  // outlives db_
  std::unique_ptr<rocksdb::TransactionDB> db_;
  rocksdb::ColumnFamilyHandle* data_ = nullptr;    // default family
  rocksdb::ColumnFamilyHandle* expiry_ = nullptr;  // key -> expiry seconds
  rocksdb::ColumnFamilyHandle* sizes_ = nullptr;   // key -> value size
  rocksdb::ColumnFamilyHandle* meta_ = nullptr;    // records about the others
  std::atomic<bool> ttl_in_use_{false};
  std::atomic<bool> gc_running_{false};
  std::atomic<bool> gc_blocked_{false};
  mutable std::mutex log_mu_;
  Error log_failed_;  // guarded by log_mu_
  std::mutex txns_mu_;
  std::set<EngineTxn*> txns_;  // guarded by txns_mu_
};

// The engine's error for a failed RocksDB status (success gives success).
Error StatusError(const rocksdb::Status& s);

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_ENGINE_H_
