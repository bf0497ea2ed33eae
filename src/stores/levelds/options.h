// Options: how the LevelDB datastore opens its database. A plain value.
// Everything not named here keeps the library's defaults (8 MiB block
// cache, 4 KiB blocks, no filter, bytewise order). None of these settings
// changes the on-disk format: a database written with them opens with the
// library's defaults, and the other way round.
#ifndef NOLT_STORES_LEVELDS_OPTIONS_H_
#define NOLT_STORES_LEVELDS_OPTIONS_H_

#include <cstddef>

#include "base/filesystem.h"

namespace leveldb {
class Env;
}

namespace nolt::levelds {

// Values of the description's "compression" field.
enum class Compression {
  kDefault = 0,  // the library's default, Snappy
  kNone = 1,
  kSnappy = 2,
};

struct Options {
  Compression compression = Compression::kDefault;
  // Opens an existing database only: nothing is created, and a corrupted
  // database is reported rather than repaired.
  bool read_only = false;
  // Opens an existing database only, as for a migration: a missing
  // directory, or one without a database, is an error naming the path
  // (the disk may not be mounted) and nothing is created. Repair of a
  // damaged database still happens, and is reported.
  bool existing_only = false;
  // Sized for rewriting many keys in a row: fewer, larger level-0 tables
  // keep the library from slowing or stopping writes while it compacts.
  // Memory: up to two write buffers at a time.
  size_t write_buffer_size = 16 << 20;
  size_t max_file_size = 8 << 20;
  // The disk the database's files are on (through FsEnv); PosixFileSystem()
  // when null. Must outlive the store.
  FileSystem* fs = nullptr;
  // When set, the library's files go through this Env instead of FsEnv
  // over `fs` (a read-only look keeps the library's own writes in memory
  // this way). Must outlive the store.
  leveldb::Env* env = nullptr;
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_OPTIONS_H_
