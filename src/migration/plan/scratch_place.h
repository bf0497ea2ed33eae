// Where the plan makes a store's scratch directory: beside the store (in
// the parent of its directory when that is on the same file system, else
// in the directory itself), so that its samples time the store's own file
// system. The leftovers of killed plans are removed from a parent the
// first time it is used, and a note says so.
//
// Not safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_SCRATCH_PLACE_H_
#define NOLT_MIGRATION_PLAN_SCRATCH_PLACE_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "migration/plan/scratch.h"

namespace nolt::migration {

struct ScratchPlaceOptions {
  FileSystem* fs = nullptr;                // required
  std::function<bool(int64_t pid)> alive;  // whether a process runs
  int64_t pid = 0;                         // this process
};

// The parent of `dir` when on the same file system, else `dir` itself.
Error ScratchParent(FileSystem& fs, const std::string& dir, std::string* out);

class ScratchPlace {
 public:
  // Notes go to *notes (borrowed, outlives this).
  ScratchPlace(const ScratchPlaceOptions& options, std::vector<std::string>* notes)
      : options_(options), notes_(notes) {}

  // Creates the scratch directory for the store in `dir`.
  Error Create(const std::string& dir, ScratchDir* out);

 private:
  const ScratchPlaceOptions options_;
  std::vector<std::string>* const notes_;
  std::set<std::string> cleaned_;  // parents already rid of leftovers
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_SCRATCH_PLACE_H_
