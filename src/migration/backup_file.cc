/*
 * Writes, repairs and looks up a text file of keys, one per line. createBackupFile opens it for
 * appending and cuts off an unfinished last line; writeBackupLines then turns queued pairs into
 * lines until the queue closes. Once ListedKeys::Load has indexed the file, the writer can skip
 * keys already in it: Contains finds candidates by hash tag and LineIs confirms them against the
 * file itself. The index is a snapshot, so lines appended after Load are not found.
 */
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
  // Searches backwards in blocks: for 5000 bytes it reads 904 to 4999 first, then 0 to 903. A file
  // without a line feed gives 0, so createBackupFile empties it.
  while (end > 0) {
    const off_t begin = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const size_t want = static_cast<size_t>(end - begin);
    const ssize_t n = ::pread(f.get(), buf, want, begin);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", f.path(), errno);
    }
    // After a short read the tail of buf holds stale or unset bytes, and a line feed found there
    // would give a wrong length.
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
  // Asked before the open, because O_CREAT would make the file and hide whether it was there.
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

// Syncing a file does not by itself make its name survive a crash; the directory holding the entry
// needs its own fsync. An empty dir means the current one.
Error SyncDirectory(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (!d.is_open()) return PathError("open", path, errno);
  if (::fsync(d.get()) != 0) return PathError("sync", path, errno);
  return d.Close();
}

// Keeps the top 64 - kOffsetBits bits of the hash, so that tag and line offset share one 64-bit
// entry.
uint64_t ListedKeys::Tag(std::string_view key) {
  return blockstore::SipHash24(0x6e6f6c742d6c6973, 0x7465642d6b657973, key) >> kOffsetBits;
}

Error ListedKeys::Load(const std::string& path) {
  entries_.clear();
  lines_ = 0;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!f.is_open()) {
    Error err = PathError("open", path, errno);
    // A missing file is an empty list, not an error: Contains then answers false for every key.
    return Is(err, ErrNotExist) ? Error() : err;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return PathError("stat", path, errno);
  // A larger offset would spill into the tag bits of an entry.
  if (static_cast<uint64_t>(st.st_size) >> kOffsetBits != 0) {
    return Errorf("%s: a backup file of %d bytes is too large to list", path, st.st_size);
  }
  // Lines are about 60 bytes: room for most files at once, without
  // doubling past the end.
  entries_.reserve(static_cast<size_t>(st.st_size) / 56 + 16);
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
  // Asks for memory back only when the spare room exceeds a quarter of the entries: with 100
  // entries a capacity of 116 stays, 126 does not.
  if (entries_.capacity() > entries_.size() + entries_.size() / 4) entries_.shrink_to_fit();
  file_ = std::move(f);
  return Error();
}

bool ListedKeys::LineIs(uint64_t offset, std::string_view key) const {
  // A line that is the key, maybe with "\r", then "\n" or the file's end;
  // a longer read only for a line that may need cleaning.
  std::string buf(key.size() + 2, '\0');
  for (;;) {
    const ssize_t got = ::pread(file_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // An unreadable line counts as no match, so the writer may list a key twice but does not leave
    // it out.
    if (got < 0) return false;
    std::string_view text(buf.data(), static_cast<size_t>(got));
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
  const uint64_t tag = Tag(key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tag << kOffsetBits);
  const uint64_t offset_mask = (uint64_t{1} << kOffsetBits) - 1;
  // Different keys can share a tag, so candidate lines are read until one matches.
  for (; it != entries_.end() && *it >> kOffsetBits == tag; ++it) {
    if (LineIs(*it & offset_mask, key)) return true;
  }
  return false;
}

void writeBackupLines(Channel<Swap>* keys, BufferedWriter* w, Channel<bool>* done,
                      const ListedKeys* listed, WrittenLines* counts) {
  WrittenLines n;
  while (std::optional<Swap> pair = keys->Recv()) {
    if (w->error()) continue;  // keep draining so that the scan never blocks
    // Sampled before the lookup, so pairs already listed are included.
    n.sample.Add(pair->Old);
    const std::string key = pair->Old.String();
    if (listed != nullptr && listed->Contains(key)) {
      n.listed++;
      continue;
    }
    // A failure sticks in the writer; the caller checks its final Flush.
    (void)w->Write(key);
    (void)w->Write("\n");
    n.appended++;
  }
  // Set before Close, so that a task woken by done finds the counts complete.
  if (counts != nullptr) *counts = std::move(n);
  done->Close();
}

Error getBackupFile(const std::string& path, Fd* out) {
  stump::PrintVerbose("  - backup file will be read from %s", path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  *out = Fd(fd, path);
  return Error();
}

}  // namespace nolt::migration
