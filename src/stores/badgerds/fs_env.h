// The Env the engine hands RocksDB: the library's own files, except that
// every rename is made durable (its target directory synced through
// base::FileSystem) before it returns, so that a switch of CURRENT to a new
// manifest is on disk before anything the old one named is deleted. The
// library syncs that directory itself in the versions this builds with;
// the wrapper keeps the order whatever a version does, and lets a test's
// failing wrapper fail the sync.
//
// The library's other file calls stay its own: its file interfaces are
// large and its POSIX implementation already syncs what it relies on.
#ifndef NOLT_STORES_BADGERDS_FS_ENV_H_
#define NOLT_STORES_BADGERDS_FS_ENV_H_

#include <rocksdb/env.h>

#include <memory>

#include "base/filesystem.h"

namespace nolt::badgerds {

// `fs` must outlive the Env.
std::unique_ptr<rocksdb::Env> NewDurableRenameEnv(FileSystem& fs);

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_FS_ENV_H_
