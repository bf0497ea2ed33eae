/*
 * Opens the backup file for reading, or for appending after repairing its end. The append path
 * opens the file, searches it backwards for its last line feed and truncates whatever follows. The
 * caller receives the descriptor only when all of these steps succeed.
 */
#include "migration/backup/backup_file.h"

#include <fcntl.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/os_error.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// The length of the file's complete lines: everything up to and including
// its last line feed.
Error CompleteLinesLength(FileSystem& fs, Fd& f, int64_t size, int64_t* length) {
  char buf[4096];
  // Reads backwards, so usually only the file's end is touched: a size of 10000 is read from
  // offset 5904, then 1808, then 0.
  int64_t end = size;
  while (end > 0) {
    const int64_t begin = end > static_cast<int64_t>(sizeof buf) ? end - static_cast<int64_t>(sizeof buf) : 0;
    const size_t want = static_cast<size_t>(end - begin);
    size_t got = 0;
    if (Error err = fs.Pread(f, buf, want, begin, &got); err) return err;
    // The file shrank under us: nothing else writes it, so the disk failed.
    if (got != want) return PathError("read", f.path(), EIO);
    // Here i is one past the byte tested, so the length includes the line feed: index 9 of the
    // block at 5904 gives 5914.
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

Error DropCutLastLine(FileSystem& fs, Fd& f, bool* dropped) {
  if (dropped != nullptr) *dropped = false;
  FileInfo info;
  if (Error err = fs.Fstat(f, &info); err) return err;
  if (info.size == 0) return Error();
  int64_t keep = 0;
  // A file without any line feed yields 0 and is emptied completely.
  if (Error err = CompleteLinesLength(fs, f, info.size, &keep); err) return err;
  if (keep == info.size) return Error();
  if (dropped != nullptr) *dropped = true;
  return fs.Ftruncate(f, keep);
}

Error OpenBackupForAppend(const std::string& dir, const std::string& name, Fd* out,
                          bool* created, FileSystem& fs) {
  const std::string path = JoinPath(dir, name);
  stump::PrintVerbose("  - backup file will be written to %s", path);
  FileInfo info;
  bool exists = true;
  if (Error err = fs.Stat(path, &info); err) {
    if (!Is(err, ErrNotExist)) return err;
    // This only decides the warning and the created flag, as O_CREAT below covers both cases.
    exists = false;
  }
  if (exists) {
    stump::Print("WARN: backup file %s already exists. CIDs-Multihash pairs will be appended",
                 path);
  }
  // Read access is only for finding a cut last line.
  Fd f;
  // With O_APPEND each write lands at the current end of the file, so a truncation needs no seek
  // after it.
  if (Error err = fs.Open(path, O_RDWR | O_APPEND | O_CREAT, 0644, &f); err) return err;
  bool dropped = false;
  if (Error err = DropCutLastLine(fs, f, &dropped); err) return err;
  if (dropped) stump::PrintVerbose("  - dropping the cut last line of backup file %s", path);
  *out = std::move(f);
  if (created != nullptr) *created = !exists;
  return Error();
}

Error OpenBackupForReading(const std::string& path, Fd* out, FileSystem& fs) {
  return fs.Open(path, O_RDONLY, 0, out);
}

}  // namespace nolt::migration
