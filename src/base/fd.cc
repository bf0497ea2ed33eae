/*
 * Wraps the system calls on one owned descriptor and turns their failures into errors that carry
 * its path. fd_ is negative when nothing is held, and giving up ownership by move, Close or
 * Release sets it to -1, which keeps the same number from being closed twice.
 */
#include "base/fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"

namespace nolt {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);  // the outcome is Close()'s to report
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error Fd::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error Fd::ReadAll(std::string* out) {
  out->clear();
  struct stat st;
  size_t want = 0;
  // The size is only a first guess: a 100-byte file gets a 101-byte buffer, and the second read
  // finds the end without growing it. Pipes and files that report size 0 start at one byte.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size);
  }
  // Read straight into the result; one extra byte detects a file that grew.
  size_t have = 0;
  out->resize(want + 1);
  for (;;) {
    // A full buffer must grow first, since a zero-length read returns 0 and would pass for the
    // end.
    if (have == out->size()) out->resize(out->size() * 2);
    const ssize_t n = ::read(fd_, out->data() + have, out->size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out->clear();
      return PathError("read", path_, e);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  return Error();
}

Error Fd::Read(char* buf, size_t n, size_t* got) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = 0;
      return PathError("read", path_, errno);
    }
    *got = static_cast<size_t>(r);
    return Error();
  }
}

Error Fd::Sync() {
  if (::fdatasync(fd_) != 0) return PathError("sync", path_, errno);
  return Error();
}

Error Fd::Close() {
  if (fd_ < 0) return Error();
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails; never retry.
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return Error();
}

int Fd::Release() { return std::exchange(fd_, -1); }

}  // namespace nolt
