#include "migration/backup/backup_file.h"

#include <fcntl.h>

#include <cerrno>

#include <algorithm>

#include "base/filepath.h"
#include "base/os_error.h"
#include "blockstore/siphash.h"
#include "migration/backup/line_reader.h"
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

uint64_t ListedKeys::Tag(std::string_view key) {
  return blockstore::SipHash24(0x6e6f6c742d6c6973, 0x7465642d6b657973, key) >> kOffsetBits;
}

Error ListedKeys::Load(const std::string& path, FileSystem& fs) {
  entries_.clear();
  lines_ = 0;
  Fd f;
  if (Error err = fs.Open(path, O_RDONLY, 0, &f); err) {
    return Is(err, ErrNotExist) ? Error() : err;
  }
  FileInfo info;
  if (Error err = fs.Fstat(f, &info); err) return err;
  if (static_cast<uint64_t>(info.size) >> kOffsetBits != 0) {
    return Errorf("%s: a backup file of %d bytes is too large to list", path, info.size);
  }
  // Lines are about 60 bytes: room for most files at once, without
  // doubling past the end.
  entries_.reserve(static_cast<size_t>(info.size) / 56 + 16);
  LineReader reader(&f);
  std::string_view line;
  while (reader.Next(&line)) {
    if (line.empty()) continue;
    // The replay cleans each line into a key; so does the comparison.
    entries_.push_back(Tag(NewKey(line).String()) << kOffsetBits | reader.line_offset());
    lines_++;
  }
  if (Error err = reader.err(); err) {
    entries_.clear();
    lines_ = 0;
    return err;
  }
  std::sort(entries_.begin(), entries_.end());
  if (entries_.capacity() > entries_.size() + entries_.size() / 4) entries_.shrink_to_fit();
  fs_ = &fs;
  file_ = std::move(f);
  return Error();
}

bool ListedKeys::LineIs(uint64_t offset, std::string_view key) const {
  // A line that is the key, maybe with "\r", then "\n" or the file's end;
  // a longer read only for a line that may need cleaning.
  std::string buf(key.size() + 2, '\0');
  for (;;) {
    size_t got = 0;
    if (Error err = fs_->Pread(file_, buf.data(), buf.size(), static_cast<int64_t>(offset), &got);
        err) {
      return false;  // listed again: see Contains
    }
    std::string_view text(buf.data(), got);
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos && text.size() == buf.size() &&
        buf.size() <= LineReader::kMaxLine) {
      buf.resize(std::min(buf.size() * 2, LineReader::kMaxLine + 1));
      continue;
    }
    if (nl != std::string_view::npos) text = text.substr(0, nl);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text == key) return true;
    return NewKey(text).String() == key;
  }
}

bool ListedKeys::Contains(std::string_view key) const {
  if (fs_ == nullptr) return false;
  const uint64_t tag = Tag(key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tag << kOffsetBits);
  const uint64_t offset_mask = (uint64_t{1} << kOffsetBits) - 1;
  for (; it != entries_.end() && *it >> kOffsetBits == tag; ++it) {
    if (LineIs(*it & offset_mask, key)) return true;
  }
  return false;
}

Error getBackupFile(const std::string& path, Fd* out, FileSystem& fs) {
  return fs.Open(path, O_RDONLY, 0, out);
}

}  // namespace nolt::migration
