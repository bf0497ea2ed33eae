// The datastore contract: a Datastore maps Keys to byte values and lists
// them through queries. Stores (flat files, LevelDB, memory, ...) and
// wrappers (mount, key transform, measuring, logging, locking) all
// implement it, so they stack freely.
//
// Optional abilities are separate interfaces that a store inherits besides
// Datastore (Batching, CheckedDatastore, ScrubbedDatastore, GCDatastore,
// PersistentDatastore, TxnDatastore); find them with the As* helpers below.
// A wrapper that offers one forwards it only when its child offers it.
//
// Inspect() describes a datastore without changing it (its kind, the mounts
// of a mount datastore, the child of a wrapper, a few store properties),
// so that code can recognise the shape of a stack.
//
// Every operation returns an Error (empty on success); results go to output
// parameters. Whether an implementation is safe for concurrent use is
// stated by it; the repository's stack is.
#ifndef NOLT_DATASTORE_DATASTORE_H_
#define NOLT_DATASTORE_DATASTORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datastore/key.h"
#include "datastore/query/query.h"
#include "datastore/query/results.h"

namespace nolt {

// "datastore: key not found". Compared by identity (Is).
extern const Error ErrNotFound;
// "this datastore does not support batching".
extern const Error ErrBatchUnsupported;

// Whether `err` is, or wraps, ErrNotFound.
bool IsNotFound(const Error& err);

class Datastore;

// One mount of a mount datastore, as seen by Inspect.
struct MountInfo {
  Key prefix;
  std::shared_ptr<Datastore> datastore;
};

// What a datastore is, for code that must recognise a stack's shape.
struct DatastoreInfo {
  // "mount", "measure", "log", "keytransform", "mutex", "map", "flatfs",
  // "levelds", "badgerds", ...; "unknown" when a type does not say.
  std::string kind = "unknown";
  // A mount datastore's mounts, in lookup order.
  std::vector<MountInfo> mounts;
  // A wrapper's child.
  std::vector<std::shared_ptr<Datastore>> children;
  // Store details, e.g. a flat-file store's "path" and "shard".
  std::map<std::string, std::string> properties;
};

// A group of writes applied together by Commit. Not safe for concurrent use
// unless an implementation says so.
//
// Put and Delete only record a write: nothing reaches the store before
// Commit, and a batch dropped without Commit applies nothing. Commit
// applies the recorded writes in the order they were added (a later write
// of a key wins). Whether a commit is atomic (all or nothing after a crash)
// and durable once it succeeds is stated by each store; the LevelDB and
// log-structured stores' commits are both. After Commit the batch takes new
// writes; whether it keeps the committed ones (and would write them again)
// is the store's to say.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual Error Commit() = 0;
  virtual Error Delete(const Key& key) = 0;
  virtual Error Put(const Key& key, std::string_view value) = 0;
};

class Datastore {
 public:
  virtual ~Datastore() = default;

  virtual Error Close() = 0;
  // Deleting a missing key: each store states its rule (memory: no error).
  virtual Error Delete(const Key& key) = 0;
  // ErrNotFound for a missing key.
  virtual Error Get(const Key& key, std::string* value) = 0;
  // The value's length; -1 and ErrNotFound for a missing key.
  virtual Error GetSize(const Key& key, int64_t* size) = 0;
  // False and no error for a missing key.
  virtual Error Has(const Key& key, bool* exists) = 0;
  virtual Error Put(const Key& key, std::string_view value) = 0;
  virtual Error Query(const query::Query& q, query::ResultsPtr* results) = 0;
  // A durability barrier: when it succeeds, every write and delete made
  // before the call below `prefix` (batches included) is durable, whatever
  // the store's own sync setting. Wrappers pass it on.
  virtual Error Sync(const Key& prefix) = 0;

  virtual DatastoreInfo Inspect() const { return DatastoreInfo(); }
  // The wrapped child of a wrapper (Inspect().children).
  std::vector<std::shared_ptr<Datastore>> Children() const { return Inspect().children; }
};

class Batching : public Datastore {
 public:
  // Callers inside derived classes name the type nolt::Batch.
  virtual Error Batch(std::unique_ptr<nolt::Batch>* batch) = 0;
};

// Optional extensions, each "a Datastore plus one operation"; a store
// inherits them next to Datastore.
class CheckedDatastore {
 public:
  virtual ~CheckedDatastore() = default;
  virtual Error Check() = 0;
};

class ScrubbedDatastore {
 public:
  virtual ~ScrubbedDatastore() = default;
  virtual Error Scrub() = 0;
};

class GCDatastore {
 public:
  virtual ~GCDatastore() = default;
  virtual Error CollectGarbage() = 0;
};

class PersistentDatastore {
 public:
  virtual ~PersistentDatastore() = default;
  virtual Error DiskUsage(uint64_t* bytes) = 0;
};

// A transaction. Not safe for concurrent use.
class Txn {
 public:
  virtual ~Txn() = default;
  virtual Error Commit() = 0;
  virtual Error Delete(const Key& key) = 0;
  virtual void Discard() = 0;
  virtual Error Get(const Key& key, std::string* value) = 0;
  virtual Error GetSize(const Key& key, int64_t* size) = 0;
  virtual Error Has(const Key& key, bool* exists) = 0;
  virtual Error Put(const Key& key, std::string_view value) = 0;
  virtual Error Query(const query::Query& q, query::ResultsPtr* results) = 0;
};

class TxnDatastore {
 public:
  virtual ~TxnDatastore() = default;
  virtual Error NewTransaction(bool read_only, std::unique_ptr<Txn>* txn) = 0;
};

// The ability of `ds`, or nullptr when it does not offer it.
inline Batching* AsBatching(Datastore* ds) { return dynamic_cast<Batching*>(ds); }
inline CheckedDatastore* AsChecked(Datastore* ds) { return dynamic_cast<CheckedDatastore*>(ds); }
inline ScrubbedDatastore* AsScrubbed(Datastore* ds) {
  return dynamic_cast<ScrubbedDatastore*>(ds);
}
inline GCDatastore* AsGC(Datastore* ds) { return dynamic_cast<GCDatastore*>(ds); }
inline PersistentDatastore* AsPersistent(Datastore* ds) {
  return dynamic_cast<PersistentDatastore*>(ds);
}
inline TxnDatastore* AsTxn(Datastore* ds) { return dynamic_cast<TxnDatastore*>(ds); }

// The store's own disk usage when it reports one, else 0 and no error.
Error DiskUsage(Datastore* ds, uint64_t* bytes);

// Forwarders for wrappers: the child's operation when it offers it, else
// nothing and no error.
Error CheckIfOffered(Datastore* ds);
Error ScrubIfOffered(Datastore* ds);
Error CollectGarbageIfOffered(Datastore* ds);

}  // namespace nolt

#endif  // NOLT_DATASTORE_DATASTORE_H_
