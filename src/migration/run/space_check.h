// The space check before a run changes anything: what the moves or copies
// will need on each store's file system, against what statvfs says is
// free there.
//
// The estimate, per store and direction, from the number of keys to move
// and their mean value size (measured on a sample of at most kSampleKeys
// keys):
// - flat-file store, direct path (either direction): no data; a rename or
//   a hard link needs no new file;
// - flat-file store, generic path: the copies written before each sync
//   (the sync size in bytes a worker; old files are deleted after it), each file
//   rounded up to the file system's block, and one file each;
// - flat-file store, reverse run without the direct path: a copy of every
//   value (both names stay), one file each;
// - LevelDB: every value written again, and once more when the library
//   rewrites its tables; the log-structured store: every value once (its
//   old values are reclaimed only later).
// Stores on one file system add up. Space for the sweep's extra pairs
// (blocks added at version 12) is not known before it walks.
//
// Functions here are called from the run's main task only.
#ifndef NOLT_MIGRATION_RUN_SPACE_CHECK_H_
#define NOLT_MIGRATION_RUN_SPACE_CHECK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "config/value.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "migration/move/move_options.h"
#include "migration/scan/key_sample.h"

namespace nolt::migration {

class LineReader;

// One store of the stack that holds files of its own.
struct StoreDir {
  std::string mountpoint;  // "/blocks", "/"
  std::string type;        // "flatfs", "levelds", "badgerds"
  std::string dir;         // its directory
};

// The stores of a datastore description (the config's Datastore.Spec),
// with relative paths taken below `repo` (ResolvePath).
std::vector<StoreDir> StoreDirs(const config::Value& spec, const std::string& repo);

// The keys of one prefix that a run will move or copy.
struct PrefixWork {
  Key prefix;                // "/blocks", "/filestore"
  uint64_t keys = 0;         // how many
  std::vector<Key> sample;   // some of them, to measure (at most kSampleKeys)
  bool direct = false;       // done by renaming or linking block files (no copies)
};

// The reverse run's work, read from the backup file through `reader`
// (one version-11 key per line): the keys per prefix, with a sample of
// their version-12 keys to measure. Empty lines and lines that do not
// parse are passed over (the replay reports those). With `blocks_direct`
// the "/blocks" keys are counted but not sampled: hard links need no room.
// `*lines` (may be null) counts the non-empty lines. `on_block` (may be
// empty) is given the name of each "/blocks" key, in file order. Fails
// with the reader's error.
Error ReverseWork(LineReader* reader, bool blocks_direct, std::vector<PrefixWork>* work,
                  uint64_t* lines,
                  const std::function<void(std::string_view)>& on_block = nullptr);

// Free room on one file system.
struct FreeSpace {
  uint64_t bytes = 0;
  uint64_t files = 0;       // 0 when the file system has no file limit
  uint64_t block_size = 4096;
  bool file_limit = false;
};

// What one file system must hold.
struct SpaceNeed {
  std::string dir;  // a store directory on it, for the message
  uint64_t bytes = 0;
  uint64_t files = 0;
  FreeSpace free;
};

// Reads the free room of the file system holding `dir`.
using StatFunc = std::function<Error(const std::string& dir, FreeSpace* out, uint64_t* device)>;
// StatFileSystem over `fs` (bind it into a StatFunc).
Error StatFileSystem(FileSystem& fs, const std::string& dir, FreeSpace* out, uint64_t* device);

// How the generic path will copy: the copies a worker writes before it
// syncs and deletes depend on these.
struct CopyPace {
  uint64_t workers = 1;            // tasks of the pool (0 counts as 1)
  uint64_t sync_size = kDefaultSyncSize;  // bytes a worker writes between two syncs
};

// The estimate for the given work, one entry per file system. `store`
// answers the sample's GetSize (keys missing there count as empty).
Error EstimateSpace(const std::vector<StoreDir>& stores, const std::vector<PrefixWork>& work,
                    bool reverse, const CopyPace& pace, const std::shared_ptr<Batching>& store,
                    const StatFunc& stat, std::vector<SpaceNeed>* out);

// Fails, naming the need and the free room, when one of `needs` does not
// fit; says how to skip the check.
Error CheckSpace(const std::vector<SpaceNeed>& needs);

// "1.5 GiB", "640 KiB", "12 bytes".
std::string HumanBytes(uint64_t n);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_SPACE_CHECK_H_
