/*
 * Wraps the POSIX calls for reading, writing and syncing so that short transfers and interrupted
 * calls stay hidden from callers. Failures come back as an Error built from the operation, the
 * path and errno.
 */
#include "stores/flatfs/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"

namespace nolt::flatfs {

// The descriptor is given up even when close fails, so the destructor cannot close a number that
// may have been reused.
int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // write may take only part of the data; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error ReadAll(int fd, std::string_view path, std::string* out) {
  out->clear();
  struct stat st;
  size_t want = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size);
  // Read straight into the result; one extra byte detects a file that grew.
  size_t have = 0;
  // For 100 bytes the buffer is 101: one read fills 100, the next returns 0 and ends the loop
  // without growing. A file reported as empty starts at 1 byte and doubles as needed.
  out->resize(want + 1);
  for (;;) {
    if (have == out->size()) out->resize(out->size() * 2);
    ssize_t n = ::read(fd, out->data() + have, out->size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  return Error();
}

Error ReadWholeFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  return ReadAll(fd.get(), path, out);
}

std::function<void(const std::string& dir)> OnSyncDirForTest;

Error SyncDir(const std::string& dir) {
  if (OnSyncDirForTest) OnSyncDirForTest(dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError("open", dir, errno);
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    // Some file systems cannot sync a directory; that must not fail a write.
    if (e == EINVAL || e == ENOTSUP || e == EROFS || e == EBADF) return Error();
    return PathError("sync", dir, e);
  }
  return Error();
}

}  // namespace nolt::flatfs
