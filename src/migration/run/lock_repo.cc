/*
 * Delegates to repolock::Lock2, printing the verbose line first so that it appears even when
 * locking fails.
 */
#include "migration/run/lock_repo.h"

#include "tools/repolock/repolock.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error LockRepo(FileSystem& fs, const std::string& repo, LockHandle* out) {
  stump::PrintVerbose("locking repo at %q", repo);
  return repolock::Lock2(fs, repo, out);
}

}  // namespace nolt::migration
