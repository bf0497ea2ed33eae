/*
 * Loops over read and write on a descriptor that the caller keeps owning; neither function closes
 * it.
 */
#include "base/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace nolt {

Error WriteAll(int fd, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // If 6 of 10 bytes were taken, the next round offers the last 4.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error ReadAll(int fd, std::string_view path, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the failure stay in *out.
      return PathError("read", path, errno);
    }
    if (n == 0) return Error();
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace nolt
