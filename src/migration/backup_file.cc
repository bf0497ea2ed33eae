#include "migration/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "base/filepath.h"
#include "base/os_error.h"
#include "blockstore/siphash.h"
#include "migration/line_reader.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// The length of the file's complete lines: everything up to and including
// its last line feed.
Error completeLinesLength(const Fd& f, off_t size, off_t* length) {
  char buf[4096];
  off_t end = size;
  while (end > 0) {
    const off_t begin = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const size_t want = static_cast<size_t>(end - begin);
    const ssize_t n = ::pread(f.get(), buf, want, begin);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", f.path(), errno);
    }
    if (static_cast<size_t>(n) != want) return PathError("read", f.path(), EIO);
    for (size_t i = want; i > 0; i--) {
      if (buf[i - 1] == '\n') {
        *length = begin + static_cast<off_t>(i);
        return Error();
      }
    }
    end = begin;
  }
  *length = 0;
  return Error();
}

}  // namespace

Error createBackupFile(const std::string& dir, const std::string& name, Fd* out,
                       bool* created) {
  const std::string path = JoinPath(dir, name);
  stump::PrintVerbose("  - backup file will be written to %s", path);
  struct stat st;
  bool exists = true;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    exists = false;
  }
  if (exists) {
    stump::Print("WARN: backup file %s already exists. CIDs-Multihash pairs will be appended",
                 path);
  }
  // Read access is only for finding a cut last line.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  Fd f(fd, path);
  if (::fstat(f.get(), &st) != 0) return PathError("stat", path, errno);
  if (st.st_size > 0) {
    off_t keep = 0;
    if (Error err = completeLinesLength(f, st.st_size, &keep); err) return err;
    if (keep != st.st_size) {
      stump::PrintVerbose("  - dropping the cut last line of backup file %s", path);
      if (::ftruncate(f.get(), keep) != 0) return PathError("truncate", path, errno);
    }
  }
  *out = std::move(f);
  if (created != nullptr) *created = !exists;
  return Error();
}

Error SyncDirectory(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (!d.is_open()) return PathError("open", path, errno);
  if (::fsync(d.get()) != 0) return PathError("sync", path, errno);
  return d.Close();
}

ListedKeys::Print ListedKeys::Fingerprint(std::string_view key) {
  // Two independent keys: a false match needs both halves to collide.
  return {blockstore::SipHash24(0x6e6f6c742d6c6973, 0x7465642d6b657973, key),
          blockstore::SipHash24(0x3131746f31322d62, 0x61636b75702d6670, key)};
}

Error ListedKeys::Load(const std::string& path) {
  prints_.clear();
  lines_ = 0;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!f.is_open()) {
    Error err = PathError("open", path, errno);
    return Is(err, ErrNotExist) ? Error() : err;
  }
  LineReader reader(&f);
  std::string line;
  while (reader.Next(&line)) {
    if (line.empty()) continue;
    // The replay cleans each line into a key; so does the comparison.
    prints_.push_back(Fingerprint(NewKey(line).String()));
    lines_++;
  }
  if (Error err = reader.err(); err) {
    prints_.clear();
    return err;
  }
  std::sort(prints_.begin(), prints_.end());
  prints_.erase(std::unique(prints_.begin(), prints_.end()), prints_.end());
  prints_.shrink_to_fit();
  return Error();
}

bool ListedKeys::Contains(std::string_view key) const {
  return std::binary_search(prints_.begin(), prints_.end(), Fingerprint(key));
}

Error getBackupFile(const std::string& path, Fd* out) {
  stump::PrintVerbose("  - backup file will be read from %s", path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  *out = Fd(fd, path);
  return Error();
}

}  // namespace nolt::migration
