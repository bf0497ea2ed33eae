// The repositories the crash states are taken of, in three layouts, and
// their check against the manifest nolt-mkrepo writes beside them.
//
//   flat files + LevelDB   the usual layout, as nolt-mkrepo writes it
//   badgerds               every key in one log-structured store at "/"
//                          (RocksDB with blob files), with two blocks large
//                          enough to go to blob files
//   flat files + badgerds  the usual block files, the rest in such a store
//
// The log-structured stores are written with the library directly, as a
// node of an earlier release leaves them: the default and expiry column
// families only (no recorded sizes), most keys in tables and blob files,
// the last few only in the synced write-ahead log.
#ifndef NOLT_TESTS_E2E_CRASHSTATE_LAYOUTS_H_
#define NOLT_TESTS_E2E_CRASHSTATE_LAYOUTS_H_

#include <string>

namespace nolt::crashstate {

enum class Layout { kFlatLeveldb, kBadgerds, kFlatBadgerds };

// The directory of the log-structured store, relative to the repository.
inline constexpr char kBadgerDir[] = "badgerds";

// Writes a repository of `layout` with about `blocks` blocks into `dir`
// (which must not exist) and its manifest into `manifest`. False with
// *why on failure.
bool MakeRepo(Layout layout, bool sync_writes, int blocks, const std::string& dir,
              const std::string& manifest, std::string* why);

// Checks the repository in `dir` against the manifest for `state` (11, 12,
// reverted, or any: every value under at least one key, nothing corrupt or
// unknown), opening a log-structured store read-only with the library's
// ordinary recovery, so that the directory stays as it is. 0 when it
// holds; 2 when the store cannot be opened or read; otherwise 1. Problems
// are in *report, one per line.
int CheckRepo(Layout layout, const std::string& dir, const std::string& manifest,
              const std::string& state, std::string* report);

}  // namespace nolt::crashstate

#endif  // NOLT_TESTS_E2E_CRASHSTATE_LAYOUTS_H_
