// LockRepo: the run's first step, the repository lock.
#ifndef NOLT_MIGRATION_RUN_LOCK_REPO_H_
#define NOLT_MIGRATION_RUN_LOCK_REPO_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/filesystem.h"
#include "tools/lock/lock.h"

namespace nolt::migration {

// A held repository lock; Close releases it.
using LockHandle = std::unique_ptr<nolt::lock::Closer>;

// Takes the lock of the repository `repo` (repolock.h), saying so in a
// verbose line; fails when another process holds it.
Error LockRepo(FileSystem& fs, const std::string& repo, LockHandle* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_LOCK_REPO_H_
