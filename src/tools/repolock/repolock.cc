/*
 * Claims the lock file in a repository directory through lock::Lock and rewords a failure for the
 * operator.
 */
#include "tools/repolock/repolock.h"

#include "base/filepath.h"
#include "base/format.h"

namespace nolt::repolock {

Error Lock2(std::string_view dir, std::unique_ptr<lock::Closer>* closer) {
  return Lock2(PosixFileSystem(), dir, closer);
}

Error Lock2(FileSystem& fs, std::string_view dir, std::unique_ptr<lock::Closer>* closer) {
  Error err = lock::Lock(fs, JoinPath(dir, kLockFile), closer);
  if (!err) return Error();
  // The claim's errors wrap their cause, worded for the operator.
  const Error cause = err.Unwrap() ? err.Unwrap() : err;
  // Wraps `err` and not `cause`, so Is() still sees the whole chain; `cause` only supplies the
  // last line's text.
  return Error::Wrap(
      err, Format("failed to acquire repo lock at %s/%s\nIs a daemon running? please stop "
                  "it before running migration\ncause: %s",
                  dir, kLockFile, cause));
}

}  // namespace nolt::repolock
