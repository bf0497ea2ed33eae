#include "tools/repolock/repolock.h"

#include "base/filepath.h"
#include "base/format.h"

namespace nolt::repolock {

Error Lock2(std::string_view dir, std::unique_ptr<lock::Closer>* closer) {
  if (Error err = lock::Lock(JoinPath(dir, kLockFile), closer)) {
    return Error::Wrap(
        err, Format("failed to acquire repo lock at %s/%s\nIs a daemon running? please stop "
                    "it before running migration",
                    dir, kLockFile));
  }
  return Error();
}

}  // namespace nolt::repolock
