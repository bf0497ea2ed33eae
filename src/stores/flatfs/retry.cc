#include "stores/flatfs/retry.h"

#include <unistd.h>

#include <cerrno>
#include <semaphore>
#include <thread>

#include "base/os_error.h"
#include "stores/flatfs/layout.h"

namespace nolt::flatfs {

int RetryAttempts = 6;
std::chrono::milliseconds RetryDelay{200};

namespace {

std::counting_semaphore<16>& SyncPermits() {
  static auto* sem = new std::counting_semaphore<16>(16);
  return *sem;
}

}  // namespace

void RetrySleep(int try_number) { std::this_thread::sleep_for(try_number * RetryDelay); }

Error TempFileRetrying(const std::string& dir, std::string_view prefix, UniqueFd* fd,
                       std::string* path) {
  Error err;
  for (int i = 1; i <= RetryAttempts; i++) {
    err = CreateTempFile(dir, prefix, fd, path);
    if (!Is(err, ErrTooManyOpenFiles)) return err;
    if (i < RetryAttempts) RetrySleep(i);
  }
  return err;
}

Error ReadFileRetrying(const std::string& path, std::string* out) {
  Error err;
  for (int i = 1; i <= RetryAttempts; i++) {
    err = ReadWholeFile(path, out);
    if (!Is(err, ErrTooManyOpenFiles)) return err;
    if (i < RetryAttempts) RetrySleep(i);
  }
  return err;
}

Error SyncFileLimited(int fd, std::string_view path) {
  SyncPermits().acquire();
  int rc = ::fsync(fd);
  int e = errno;
  SyncPermits().release();
  if (rc != 0) return PathError("sync", path, e);
  return Error();
}

}  // namespace nolt::flatfs
