// ReplayBackupFile: the move step of a run. It reads the backup file (the
// list of version-1 block keys the scan wrote), turns every line into the
// pair (version-11 key, version-12 key), and feeds a worker pool
// (worker_pool.h) that moves the values forward or copies them back.
//
// Forward on the direct path it reads the file twice: the first pool links
// every listed block under its new name and marks its line; after one
// barrier a second reading removes the old names of the marked lines. In
// reverse, once the last line is read, the pairs of `more_pairs` (the pin
// sweep) follow through the same pool.
//
// When the context of `move` is cancelled the reader stops sending pairs;
// the pool finishes those in hand and the replay returns the context's
// error. Prints what it did ("... swapped ..."), the lines that could not
// be parsed, and every failure but a full disk or an interruption, which
// the run reports in one line of its own.
#ifndef NOLT_MIGRATION_MOVE_REPLAY_H_
#define NOLT_MIGRATION_MOVE_REPLAY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/move/move_options.h"
#include "migration/move/swap.h"

namespace nolt::migration {

struct ReplayOptions {
  // The backup file, read through `fs`; null means the real file system.
  std::string path;
  FileSystem* fs = nullptr;
  // The stack the pairs are moved in.
  std::shared_ptr<Batching> store;
  // Copy back (the reverse run) instead of moving forward.
  bool reverse = false;
  // The status line's total: the file's non-empty lines, as the scan or
  // the space check counted them. 0 on a reverse run: counted by reading
  // the file once more, when the status line is shown.
  uint64_t line_total = 0;
  // Reverse only: after the last line, run on a task of its own, sends
  // more pairs into the queue it is given, waiting while it is full. It
  // must not close the queue, and must end (with any error) once the queue
  // is closed under it; its error fails the replay. Empty: no more pairs.
  std::function<Error(Channel<Swap>*)> more_pairs;
  // The pools' settings; a null move.ctx is never cancelled.
  MoveOptions move;
};

// What a replay did.
struct ReplayCounts {
  uint64_t total = 0;    // pairs handled by the pool
  uint64_t lines = 0;    // non-empty lines of the backup file read
  uint64_t already = 0;  // pairs an earlier run had done
};

// Replays the backup file as described above; `*done` (may be null) gets
// the counts however it ends. The error joins the pool's (worker_pool.h) and
// the reading's: a line that does not parse, a file that cannot be read,
// an error of `more_pairs`.
Error ReplayBackupFile(const ReplayOptions& options, ReplayCounts* done);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_REPLAY_H_
