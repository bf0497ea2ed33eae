// ListedKeys: the keys that a backup file already lists, so that a rerun's scan
// appends only keys not listed yet and the file names every key once.
// Exact: a key is "listed" only when a line of the file, read back and
// compared, is that key. Memory: 8 bytes a line, whatever the lines'
// length (a 24-bit tag of the key's hash beside the line's 40-bit file
// offset, in one sorted array); a lookup whose tag matches reads the
// candidate lines back from the file (one pread for a listed key, and one
// for about every 16 million lines for a key that is not). The file stays
// open while the set lives. Load before the scan starts; read-only
// (and safe for concurrent readers) afterwards.
#ifndef NOLT_MIGRATION_BACKUP_LISTED_KEYS_H_
#define NOLT_MIGRATION_BACKUP_LISTED_KEYS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"

namespace nolt::migration {

class ListedKeys {
 public:
  // Reads every non-empty line of the file at `path`. A missing file lists
  // nothing; a read failure (a line too long included) is returned. `fs`
  // outlives the set.
  Error Load(const std::string& path, FileSystem& fs = PosixFileSystem());
  // Whether a line of the file is `key` (a clean key). A failure to read
  // the file back answers false: the key is then listed again, which a
  // replay takes as a pair already done, rather than never.
  bool Contains(std::string_view key) const;
  // Entries (one a non-empty line, repeats included), and the non-empty
  // lines read.
  uint64_t size() const { return entries_.size(); }
  uint64_t lines() const { return lines_; }

  // The tag a key is filed under; for tests that need keys sharing one.
  static uint64_t TEST_Tag(std::string_view key) { return Tag(key); }

 private:
  static constexpr unsigned kOffsetBits = 40;
  static uint64_t Tag(std::string_view key);
  // Whether the line at `offset` is `key`.
  bool LineIs(uint64_t offset, std::string_view key) const;

  FileSystem* fs_ = nullptr;
  mutable Fd file_;  // only read at given offsets
  std::vector<uint64_t> entries_;  // Tag << kOffsetBits | offset, sorted
  uint64_t lines_ = 0;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_BACKUP_LISTED_KEYS_H_
