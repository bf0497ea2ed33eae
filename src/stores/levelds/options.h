// Options: how the LevelDB datastore opens its database. A plain value;
// everything not named here keeps the library's defaults (8 MiB block
// cache, 4 MiB write buffer, 4 KiB blocks, 500 open files, no filter,
// bytewise order, created when missing).
#ifndef NOLT_STORES_LEVELDS_OPTIONS_H_
#define NOLT_STORES_LEVELDS_OPTIONS_H_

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
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_OPTIONS_H_
