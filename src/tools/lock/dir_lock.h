// DirLock: an exclusive flock(2) on a directory, held for the few calls
// that must not interleave with another process doing the same calls (the
// stale-lock check, its delete and the claim of a fresh lock file). It
// orders cooperating processes only: a process that does not take it is not
// kept out. Move-only; not safe for concurrent use, one owner at a time.
#ifndef NOLT_TOOLS_LOCK_DIR_LOCK_H_
#define NOLT_TOOLS_LOCK_DIR_LOCK_H_

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"

namespace nolt::lock {

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) noexcept = default;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Opens `dir` and waits for its exclusive lock. Claimants hold it for a
  // few system calls only, and nothing else (the node included) locks the
  // repository directory, so the wait is short. Failing to open the
  // directory is an error ("open <dir>: ...", classified). Where the file
  // system offers no such lock (some network file systems refuse flock on a
  // directory opened for reading), *out holds the directory unlocked and
  // locked() is false: the caller goes on without the extra ordering rather
  // than being unable to run at all.
  static Error Acquire(FileSystem& fs, const std::string& dir, DirLock* out);

  bool locked() const { return locked_; }

 private:
  // Closing the descriptor drops the flock with it.
  Fd dir_;
  bool locked_ = false;
};

}  // namespace nolt::lock

#endif  // NOLT_TOOLS_LOCK_DIR_LOCK_H_
