// The Env the engine hands RocksDB: the library's own POSIX files, except
// that everything the data's durability rests on goes through
// base::FileSystem, so that a test's failing wrapper reaches it: the files
// it writes (tables, blob files, logs, manifests, the temporary file that
// becomes CURRENT) and their syncs, the syncs of the database's directory,
// renames and removals.
//
// Beyond forwarding, it keeps an order the library does not: RocksDB
// writes a table and a new manifest, renames a temporary file to CURRENT
// and only then syncs the directory, so a power cut can keep the rename
// without the names of the files that CURRENT now points to. Every rename
// here syncs the target's directory before it (renames are rare: CURRENT
// and the options file) and after it, and syncing a manifest syncs its
// directory first, so the files a manifest names are durable before it is.
//
// A failed sync is never trusted again: after the first failed sync of a
// file or of the directory (those around a rename included), every later
// sync, rename and removal of this Env fails with that error, so the
// library stops instead of relying on data that may be gone, and keeps
// every file it might still need.
//
// Left to the library's default: reading files, listing and looking up
// names, the LOCK file, threads and the clock.
//
// Safe for concurrent use, as the library requires of an Env.
#ifndef NOLT_STORES_BADGERDS_FS_ENV_H_
#define NOLT_STORES_BADGERDS_FS_ENV_H_

#include <rocksdb/env.h>

#include <memory>

#include "base/filesystem.h"

namespace nolt::badgerds {

// `fs` must outlive the Env.
std::unique_ptr<rocksdb::Env> NewFsEnv(FileSystem& fs);

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_FS_ENV_H_
