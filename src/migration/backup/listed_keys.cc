#include "migration/backup/listed_keys.h"

#include <fcntl.h>

#include <algorithm>

#include "base/format.h"
#include "base/os_error.h"
#include "blockstore/siphash.h"
#include "datastore/key.h"
#include "migration/backup/line_reader.h"

namespace nolt::migration {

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

}  // namespace nolt::migration
