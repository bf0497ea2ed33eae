// The backup file "11-to-12-cids.txt": one version-1 block key per line,
// only ever appended to. The forward run's scan writes it (scan.h, in
// large pieces through a BufferedWriter) and replays it; the reverse run
// replays it backwards. Functions here are called from one task at a time.
#ifndef NOLT_MIGRATION_BACKUP_BACKUP_FILE_H_
#define NOLT_MIGRATION_BACKUP_BACKUP_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"
#include "migration/backup/buffered_writer.h"
#include "migration/run/space_check.h"
#include "migration/move/swapper.h"

namespace nolt::migration {

inline constexpr char kBackupFile[] = "11-to-12-cids.txt";
// The scan writes pieces of 256 KiB; lines reach the file 1 MiB at a time.
inline constexpr size_t kBackupBufferSize = 1 << 20;
// Capacity of the pair queue between the replay's reader and the swap
// workers.
inline constexpr size_t kSwapQueueSize = 1000;

// Opens (creating with 0644) the backup file `name` in `dir` for appending.
// An existing file that ends inside a line (a run killed while writing it)
// first loses that cut line, so that appended lines start on a line of
// their own; the keys on it are listed again by the new scan. `*created`
// tells whether the file is new. Whoever created it, its directory entry
// may not be durable yet: the caller syncs `dir` (FileSystem::SyncDir)
// before the first block changes.
Error createBackupFile(const std::string& dir, const std::string& name, Fd* out,
                       bool* created = nullptr, FileSystem& fs = PosixFileSystem());

// Cuts the open backup file `f` after its last complete line, so that a
// line cut short by a killed run is neither replayed nor appended to.
// `*dropped` tells whether there was such a line.
Error dropCutLine(FileSystem& fs, Fd& f, bool* dropped = nullptr);

// The keys that a backup file already lists, so that a rerun's scan
// appends only keys not listed yet and the file names every key once.
// Exact: a key is "listed" only when a line of the file, read back and
// compared, is that key. Memory: 8 bytes a line, whatever the lines'
// length (a 24-bit tag of the key's hash beside the line's 40-bit file
// offset, in one sorted array); a lookup whose tag matches reads the
// candidate lines back from the file (one pread for a listed key, and one
// for about every 16 million lines for a key that is not). The file stays
// open while the set lives. Load before the scan starts; read-only
// (and safe for concurrent readers) afterwards.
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

// What a scan wrote.
struct WrittenLines {
  uint64_t appended = 0;  // lines written
  uint64_t listed = 0;    // keys skipped because the file lists them already
  KeySample sample;       // some of all the keys found, for the space check
};

// Opens the backup file for reading.
Error getBackupFile(const std::string& path, Fd* out, FileSystem& fs = PosixFileSystem());

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_BACKUP_BACKUP_FILE_H_
