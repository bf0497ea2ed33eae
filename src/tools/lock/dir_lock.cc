#include "tools/lock/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"

namespace nolt::lock {

DirLock::~DirLock() { Reset(); }

DirLock::DirLock(DirLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void DirLock::Reset() {
  // Closing the descriptor drops the flock with it; a failed close of a
  // directory opened for reading loses nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

Error DirLock::Acquire(const std::string& dir, DirLock* out) {
  out->Reset();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  out->fd_ = fd;
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) {
      out->locked_ = true;
      break;
    }
    if (errno != EINTR) break;  // no flock here: go on unordered (see the header)
  }
  return Error();
}

}  // namespace nolt::lock
