// The repository lock: "repo.lock" in the repository directory, held for
// the whole of a migration run so that no node and no second migration
// uses the repository meanwhile.
#ifndef NOLT_TOOLS_REPOLOCK_REPOLOCK_H_
#define NOLT_TOOLS_REPOLOCK_REPOLOCK_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/filesystem.h"
#include "tools/lock/lock.h"

namespace nolt::repolock {

inline constexpr char kLockFile[] = "repo.lock";

// Claims "<dir>/repo.lock". Any failure reads "failed to acquire repo lock
// at <dir>/repo.lock", a second line asking to stop a running daemon, and a
// third line "cause: ..." that names what stopped the claim: the directory
// is missing, not a directory, read-only or refused, the lock is held by a
// running process (with its id), or the lock file is empty or unreadable.
// The claim's error is kept for Is().
Error Lock2(std::string_view dir, std::unique_ptr<lock::Closer>* closer);
// The same on the given file system (tests).
Error Lock2(FileSystem& fs, std::string_view dir, std::unique_ptr<lock::Closer>* closer);

}  // namespace nolt::repolock

#endif  // NOLT_TOOLS_REPOLOCK_REPOLOCK_H_
