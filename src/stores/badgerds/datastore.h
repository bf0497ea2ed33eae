// Datastore: a datastore over the log-structured engine (engine.h). Keys
// are stored as their texts and values unchanged, in bytewise order; large
// values live in the value log, whose garbage a collector task reclaims
// from time to time. Entries may carry a time-to-live; expired entries
// read as absent.
//
// Safe for concurrent use. Every operation holds the close lock for
// reading; Close first signals closing, which stops the collector and
// running query workers (their streams end with one ErrClosed result),
// then waits for running operations. Afterwards everything answers
// ErrClosed, a second Close included.
#ifndef NOLT_STORES_BADGERDS_DATASTORE_H_
#define NOLT_STORES_BADGERDS_DATASTORE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "datastore/datastore.h"
#include "stores/badgerds/core.h"
#include "stores/badgerds/options.h"

namespace nolt::badgerds {

class Datastore : public Batching,
                  public PersistentDatastore,
                  public GCDatastore,
                  public TxnDatastore {
 public:
  ~Datastore() override;

  Error Close() override;
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  // Nothing to do when every write is synced; otherwise syncs the log.
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  // The tree's files plus the value log, in bytes.
  Error DiskUsage(uint64_t* bytes) override;
  // Collects until nothing is left to collect.
  Error CollectGarbage() override;
  // `read_only` false gives a read-write transaction. The result also
  // offers the time-to-live operations (badgerds/txn.h).
  Error NewTransaction(bool read_only, std::unique_ptr<Txn>* txn) override;
  DatastoreInfo Inspect() const override;

  Error PutWithTTL(const Key& key, std::string_view value, std::chrono::nanoseconds ttl);
  // ErrKeyNotFound of the engine for a missing key.
  Error SetTTL(const Key& key, std::chrono::nanoseconds ttl);
  // The point in time at which the entry expires (the epoch when never).
  Error GetExpiration(const Key& key, std::chrono::system_clock::time_point* expiration);

  // One collection attempt: ErrNoRewrite when nothing was worth rewriting,
  // ErrRejected while another runs, ErrClosed once closed.
  Error CollectOnce();

 private:
  friend Error NewDatastore(const std::string& path, const Options* options,
                            std::shared_ptr<Datastore>* out);
  explicit Datastore(std::shared_ptr<Core> core);
  void CollectorLoop();
  // Runs `fn` on an implicit transaction (read-write when `update`).
  template <typename F>
  Error WithTxn(bool update, F fn);

  std::shared_ptr<Core> core_;
  std::thread collector_;
};

// Opens (or creates) the store in `path`. Null options mean the engine's
// plain defaults with the collection settings of DefaultOptions. A
// directory holding another engine's files is refused and left untouched.
Error NewDatastore(const std::string& path, const Options* options,
                   std::shared_ptr<Datastore>* out);

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_DATASTORE_H_
