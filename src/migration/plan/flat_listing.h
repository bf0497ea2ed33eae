// The plan's listing of a flat-file block store's shard directories, read
// directly (no store opened): the block files and version-1 names found,
// a sample of files for the read samples, and the lookups and a warm
// listing timed as the run will meet them.
//
// Not safe for concurrent use on one FlatListing.
#ifndef NOLT_MIGRATION_PLAN_FLAT_LISTING_H_
#define NOLT_MIGRATION_PLAN_FLAT_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "stores/flatfs/shard.h"
#include "tools/plan/model.h"

namespace nolt::migration {

// What the listing of a flat-file store's shard directories found.
struct FlatListing {
  uint64_t dirs = 0, dirs_read = 0;
  uint64_t dir_bytes = 0;  // the listed directories' own sizes
  uint64_t entries = 0, version1 = 0, version1_bytes = 0;
  double seconds = 0;
  std::vector<std::string> files;  // some block files, for the samples
  // Lookups of the first block files listed, in listing order, and of the
  // next ones with threads (not part of `seconds`).
  plan::LookupSample lookups;
  // The first directory listed again, now in the cache: seconds per entry.
  double warm_entry = 0;
  // A block of a directory not listed, read at random (a lookup of an
  // absent name), as cold as found: seconds; 0 when all were listed.
  double dir_block_read = 0;
  bool sampled() const { return dirs_read < dirs; }
  double scale() const { return dirs_read == 0 ? 0 : static_cast<double>(dirs) / dirs_read; }
};

// Lists up to `max_dirs` shard directories of the store at `root`, in a
// fixed shuffled order, stopping early (after at least 8) once `budget`
// seconds have passed; then times the lookups (the later ones with
// `threads` threads), one warm listing and, when some were not listed,
// reads of those directories' blocks.
Error ListFlat(FileSystem& fs, const std::string& root, const flatfs::ShardIdV1& shard,
               size_t max_dirs, double budget, int threads, FlatListing* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_FLAT_LISTING_H_
