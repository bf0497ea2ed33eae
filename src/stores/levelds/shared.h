// Shared: the open database and what the store, its batches, transactions
// and query streams share: the close lock and the library objects that
// must be released before the database is closed.
//
// close_lk is held for reading around every touch of the database and for
// writing by Close. Iterators and snapshots register here, so that Close
// can release those that are still open. Every write of the store goes
// through Write, which counts the writes begun and those that came back
// synced, so that a sync barrier can tell when it has nothing to add.
// Safe for concurrent use.
#ifndef NOLT_STORES_LEVELDS_SHARED_H_
#define NOLT_STORES_LEVELDS_SHARED_H_

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/error.h"

namespace nolt::levelds {

// "leveldb: closed": any use of the database after Close.
extern const Error ErrClosed;

// The error for a failed library status (success gives success).
Error StatusError(const leveldb::Status& s);

// An iterator or snapshot that must go before the database does.
class Releasable {
 public:
  virtual ~Releasable() = default;
  // Called once, with the registry locked.
  virtual void Release() = 0;
};

using ReadLock = std::shared_lock<std::shared_mutex>;

struct Shared {
  std::shared_mutex close_lk;
  bool closed = false;  // guarded by close_lk
  // Set when Close begins. The lock prefers readers, so new operations
  // give up at once rather than keep a waiting Close out.
  std::atomic<bool> closing{false};

  // Takes close_lk for reading; ErrClosed (and no lock) once closing.
  Error Enter(ReadLock* l);
  std::unique_ptr<leveldb::Env> file_env;  // the files on disk (FsEnv), if any
  std::unique_ptr<leveldb::Env> mem_env;   // the in-memory storage, if any
  std::unique_ptr<leveldb::DB> db;

  // Applies `batch` (synced when `sync`), counted for AllWritesSynced.
  leveldb::Status Write(bool sync, leveldb::WriteBatch* batch);
  // Whether every write begun so far has come back synced and without
  // error: then everything written is durable, and an empty synced write
  // would add nothing. False while a write is under way, and for good
  // after a failed or unsynced one.
  bool AllWritesSynced() const;

  void Register(Releasable* r);
  // Releases `r` unless Close already did.
  void Drop(Releasable* r);
  // Releases everything still registered and closes the database. The
  // caller holds close_lk for writing.
  void CloseLocked();

 private:
  std::mutex mu_;
  std::set<Releasable*> live_;
  // Writes begun, and writes that came back synced without error. The
  // second never passes the first.
  std::atomic<uint64_t> writes_begun_{0};
  std::atomic<uint64_t> writes_synced_{0};
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_SHARED_H_
