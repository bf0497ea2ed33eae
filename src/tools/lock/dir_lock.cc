#include "tools/lock/dir_lock.h"

#include <fcntl.h>

namespace nolt::lock {

Error DirLock::Acquire(FileSystem& fs, const std::string& dir, DirLock* out) {
  *out = DirLock();
  Fd fd;
  if (Error err = fs.Open(dir, O_RDONLY | O_DIRECTORY, 0, &fd)) return err;
  // No flock here: go on unordered (see the header).
  out->locked_ = fs.Flock(fd).ok();
  out->dir_ = std::move(fd);
  return Error();
}

}  // namespace nolt::lock
