// The backup file "11-to-12-cids.txt": one version-1 block key per line,
// only ever appended to. The forward run writes it (through a 4096-byte
// BufferedWriter fed by one writer task) and replays it; the reverse run
// replays it backwards. Functions here are called from one task at a time.
#ifndef NOLT_MIGRATION_BACKUP_FILE_H_
#define NOLT_MIGRATION_BACKUP_FILE_H_

#include <cstddef>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "migration/buffered_writer.h"
#include "migration/file.h"
#include "migration/swapper.h"

namespace nolt::migration {

inline constexpr char kBackupFile[] = "11-to-12-cids.txt";
inline constexpr size_t kBackupBufferSize = 4096;
// Capacity of the key queue between the scan workers and the writer, and
// of the pair queue between the replay's reader and the swap workers.
inline constexpr size_t kSwapQueueSize = 1000;

// Opens (creating with 0644) the backup file `name` in `dir` for appending.
// An existing file that ends inside a line (a run killed while writing it)
// first loses that cut line, so that appended lines start on a line of
// their own; the keys on it are listed again by the new scan.
Error createBackupFile(const std::string& dir, const std::string& name, File* out);

// The writer task: writes Old of every pair taken from `keys`, one line
// each, until `keys` is closed and drained, then closes `done`. After the
// first write failure it keeps draining `keys` but writes nothing; the
// failure is in w->error().
void writeBackupLines(Channel<Swap>* keys, BufferedWriter* w, Channel<bool>* done);

// Opens the backup file for reading.
Error getBackupFile(const std::string& path, File* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_BACKUP_FILE_H_
