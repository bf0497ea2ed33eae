// Shared: the open database and what the store, its batches, transactions
// and query streams share: the close lock and the library objects that
// must be released before the database is closed.
//
// close_lk is held for reading around every touch of the database and for
// writing by Close. Iterators and snapshots register here, so that Close
// can release those that are still open. Safe for concurrent use.
#ifndef NOLT_STORES_LEVELDS_SHARED_H_
#define NOLT_STORES_LEVELDS_SHARED_H_

#include <leveldb/db.h>
#include <leveldb/env.h>

#include <atomic>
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

  void Register(Releasable* r);
  // Releases `r` unless Close already did.
  void Drop(Releasable* r);
  // Releases everything still registered and closes the database. The
  // caller holds close_lk for writing.
  void CloseLocked();

 private:
  std::mutex mu_;
  std::set<Releasable*> live_;
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_SHARED_H_
