/*
 * Wraps POSIX calls on one owned descriptor; -1 in fd_ means none is owned, so a move or Close
 * leaves -1 behind and the destructor does not close it again.
 */
#include "migration/file.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fd_io.h"
#include "base/os_error.h"

namespace nolt::migration {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error File::Write(std::string_view data) { return WriteAll(fd_, path_, data); }

Error File::Read(char* buf, size_t n, size_t* got) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      // A signal arrived before any byte was read, so the read is repeated.
      if (errno == EINTR) continue;
      *got = 0;
      return PathError("read", path_, errno);
    }
    *got = static_cast<size_t>(r);
    return Error();
  }
}

Error File::Sync() {
  if (::fdatasync(fd_) != 0) return PathError("sync", path_, errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // fd_ is given up even if close fails: Linux frees the number anyway, and a second close could
  // hit another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return Error();
}

}  // namespace nolt::migration
