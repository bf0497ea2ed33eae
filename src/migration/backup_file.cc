#include "migration/backup_file.h"

#include <fcntl.h>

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
Error completeLinesLength(FileSystem& fs, Fd& f, int64_t size, int64_t* length) {
  char buf[4096];
  int64_t end = size;
  while (end > 0) {
    const int64_t begin = end > static_cast<int64_t>(sizeof buf) ? end - static_cast<int64_t>(sizeof buf) : 0;
    const size_t want = static_cast<size_t>(end - begin);
    size_t got = 0;
    if (Error err = fs.Pread(f, buf, want, begin, &got); err) return err;
    // The file shrank under us: nothing else writes it, so the disk failed.
    if (got != want) return PathError("read", f.path(), EIO);
    for (size_t i = want; i > 0; i--) {
      if (buf[i - 1] == '\n') {
        *length = begin + static_cast<int64_t>(i);
        return Error();
      }
    }
    end = begin;
  }
  *length = 0;
  return Error();
}

}  // namespace

Error dropCutLine(FileSystem& fs, Fd& f, bool* dropped) {
  if (dropped != nullptr) *dropped = false;
  FileInfo info;
  if (Error err = fs.Fstat(f, &info); err) return err;
  if (info.size == 0) return Error();
  int64_t keep = 0;
  if (Error err = completeLinesLength(fs, f, info.size, &keep); err) return err;
  if (keep == info.size) return Error();
  if (dropped != nullptr) *dropped = true;
  return fs.Ftruncate(f, keep);
}

Error createBackupFile(const std::string& dir, const std::string& name, Fd* out,
                       bool* created, FileSystem& fs) {
  const std::string path = JoinPath(dir, name);
  stump::PrintVerbose("  - backup file will be written to %s", path);
  FileInfo info;
  bool exists = true;
  if (Error err = fs.Stat(path, &info); err) {
    if (!Is(err, ErrNotExist)) return err;
    exists = false;
  }
  if (exists) {
    stump::Print("WARN: backup file %s already exists. CIDs-Multihash pairs will be appended",
                 path);
  }
  // Read access is only for finding a cut last line.
  Fd f;
  if (Error err = fs.Open(path, O_RDWR | O_APPEND | O_CREAT, 0644, &f); err) return err;
  bool dropped = false;
  if (Error err = dropCutLine(fs, f, &dropped); err) return err;
  if (dropped) stump::PrintVerbose("  - dropping the cut last line of backup file %s", path);
  *out = std::move(f);
  if (created != nullptr) *created = !exists;
  return Error();
}

ListedKeys::Print ListedKeys::Fingerprint(std::string_view key) {
  // Two independent keys: a false match needs both halves to collide.
  return {blockstore::SipHash24(0x6e6f6c742d6c6973, 0x7465642d6b657973, key),
          blockstore::SipHash24(0x3131746f31322d62, 0x61636b75702d6670, key)};
}

Error ListedKeys::Load(const std::string& path, FileSystem& fs) {
  prints_.clear();
  lines_ = 0;
  Fd f;
  if (Error err = fs.Open(path, O_RDONLY, 0, &f); err) {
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

Error getBackupFile(const std::string& path, Fd* out, FileSystem& fs) {
  return fs.Open(path, O_RDONLY, 0, out);
}

}  // namespace nolt::migration
