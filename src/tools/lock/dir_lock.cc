#include "tools/lock/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace nolt::lock {

Error DirLock::Acquire(FileSystem& fs, const std::string& dir, DirLock* out) {
  *out = DirLock();
  Fd fd;
  if (Error err = fs.Open(dir, O_RDONLY | O_DIRECTORY, 0, &fd)) return err;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) {
      out->locked_ = true;
      break;
    }
    if (errno != EINTR) break;  // no flock here: go on unordered (see the header)
  }
  out->dir_ = std::move(fd);
  return Error();
}

}  // namespace nolt::lock
