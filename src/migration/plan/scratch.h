// The plan's scratch directory: where it times the run's operations on the
// file system of a store, named "nolt-plan-scratch-<pid>" so that what a
// killed plan left is recognised. ScratchDir removes its directory when it
// goes; RemoveLeftoverScratch removes those of processes that no longer
// run (a process that runs under another user counts as running).
//
// Nothing here touches any other name. Not safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_SCRATCH_H_
#define NOLT_MIGRATION_PLAN_SCRATCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filesystem.h"

namespace nolt::migration {

inline constexpr std::string_view kScratchPrefix = "nolt-plan-scratch-";

// The process id that `name` is the scratch directory of; 0 when it is
// not such a name.
int64_t ScratchOwner(std::string_view name);

// Removes `path` and everything below it (no symbolic link is followed).
// A missing path is no error.
Error RemoveTree(FileSystem& fs, const std::string& path);

// Removes every scratch directory in `dir` whose process does not run
// (`alive` false); *removed counts them.
Error RemoveLeftoverScratch(FileSystem& fs, const std::string& dir,
                            const std::function<bool(int64_t)>& alive, int* removed);

class ScratchDir {
 public:
  // Creates "<parent>/nolt-plan-scratch-<pid>" (an older one of this
  // process id is removed first: that process has ended).
  static Error Create(FileSystem& fs, const std::string& parent, int64_t pid, ScratchDir* out);

  ScratchDir() = default;
  ScratchDir(ScratchDir&& other) noexcept { *this = std::move(other); }
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the directory; a failure is dropped (Remove reports it).
  ~ScratchDir();

  // Removes the directory and everything in it.
  Error Remove();
  const std::string& path() const { return path_; }

 private:
  FileSystem* fs_ = nullptr;
  std::string path_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_SCRATCH_H_
