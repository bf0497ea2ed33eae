/*
 * Repeats file operations that fail for want of descriptors, giving other threads time to close
 * some, and caps how many syncs run at once.
 */
#include "stores/flatfs/retry.h"

#include <semaphore>
#include <thread>

#include "base/os_error.h"
#include "stores/flatfs/layout.h"

namespace nolt::flatfs {

int RetryAttempts = 6;
std::chrono::milliseconds RetryDelay{200};

namespace {

// Shared by all stores in the process and never destroyed, so it stays usable during exit.
std::counting_semaphore<16>& SyncPermits() {
  static auto* sem = new std::counting_semaphore<16>(16);
  return *sem;
}

}  // namespace

void RetrySleep(int try_number) { std::this_thread::sleep_for(try_number * RetryDelay); }

Error TempFileRetrying(FileSystem& fs, const std::string& dir, std::string_view prefix, Fd* fd,
                       std::string* path) {
  Error err;
  for (int i = 1; i <= RetryAttempts; i++) {
    err = CreateTempFile(fs, dir, prefix, fd, path);
    if (!Is(err, ErrTooManyOpenFiles)) return err;
    // No sleep after the last try: with the defaults the waits are 200, 400, 600, 800 and 1000 ms,
    // 3 s in all.
    if (i < RetryAttempts) RetrySleep(i);
  }
  return err;
}

Error ReadFileRetrying(FileSystem& fs, const std::string& path, std::string* out) {
  Error err;
  for (int i = 1; i <= RetryAttempts; i++) {
    err = ReadFile(fs, path, out);
    if (!Is(err, ErrTooManyOpenFiles)) return err;
    if (i < RetryAttempts) RetrySleep(i);
  }
  return err;
}

Error SyncFileLimited(FileSystem& fs, Fd& file) {
  SyncPermits().acquire();
  // The error is held until the permit is back, so a failed sync does not shrink the pool.
  Error err = fs.Sync(file);
  SyncPermits().release();
  return err;
}

}  // namespace nolt::flatfs
