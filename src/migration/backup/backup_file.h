// The backup file "11-to-12-cids.txt": one version-1 block key per line,
// only ever appended to. The forward run's scan writes it (migration/scan,
// in large pieces through a BufferedWriter) and replays it; the reverse run
// replays it backwards. Functions here are called from one task at a time.
#ifndef NOLT_MIGRATION_BACKUP_BACKUP_FILE_H_
#define NOLT_MIGRATION_BACKUP_BACKUP_FILE_H_

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"

namespace nolt::migration {

inline constexpr char kBackupFile[] = "11-to-12-cids.txt";
// The scan writes pieces of 256 KiB; lines reach the file 1 MiB at a time.
inline constexpr size_t kBackupBufferSize = 1 << 20;

// Opens (creating with 0644) the backup file `name` in `dir` for appending.
// An existing file that ends inside a line (a run killed while writing it)
// first loses that cut line, so that appended lines start on a line of
// their own; the keys on it are listed again by the new scan. `*created`
// tells whether the file is new. Whoever created it, its directory entry
// may not be durable yet: the caller syncs `dir` (FileSystem::SyncDir)
// before the first block changes.
Error OpenBackupForAppend(const std::string& dir, const std::string& name, Fd* out,
                          bool* created = nullptr, FileSystem& fs = PosixFileSystem());

// Cuts the open backup file `f` after its last complete line, so that a
// line cut short by a killed run is neither replayed nor appended to.
// `*dropped` tells whether there was such a line.
Error DropCutLastLine(FileSystem& fs, Fd& f, bool* dropped = nullptr);

// Opens the backup file at `path` for reading.
Error OpenBackupForReading(const std::string& path, Fd* out, FileSystem& fs = PosixFileSystem());

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_BACKUP_BACKUP_FILE_H_
