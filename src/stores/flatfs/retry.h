// Retry rules of the flat-file store for transient file-system failures,
// and the process-wide limit on concurrent file syncs. The settings are
// process-wide; change them only before stores are opened.
#ifndef NOLT_STORES_FLATFS_RETRY_H_
#define NOLT_STORES_FLATFS_RETRY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"

namespace nolt::flatfs {

extern int RetryAttempts;                     // 6
extern std::chrono::milliseconds RetryDelay;  // 200 ms

// Sleeps try_number × RetryDelay.
void RetrySleep(int try_number);

// A new temporary file in `dir`, retried (with growing sleeps) while the
// system reports too many open files.
Error TempFileRetrying(FileSystem& fs, const std::string& dir, std::string_view prefix, Fd* fd,
                       std::string* path);

// Reads a whole file, retried the same way; *out is empty on failure.
Error ReadFileRetrying(FileSystem& fs, const std::string& path, std::string* out);

// Syncs the file's data through the process-wide semaphore of 16 permits.
Error SyncFileLimited(FileSystem& fs, Fd& file);

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_RETRY_H_
