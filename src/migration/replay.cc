// The replay of the backup file: a reader task turns every line into a key
// pair and feeds a bounded queue that a worker pool drains.
#include <fcntl.h>

#include <optional>
#include <string>

#include "base/channel.h"
#include "base/task_group.h"
#include "blockkeys/block_key.h"
#include "migration/backup_file.h"
#include "migration/ds_key.h"
#include "migration/line_reader.h"
#include "migration/migration.h"
#include "migration/swapper.h"
#include "migration/sweep.h"
#include "migration/tuning.h"
#include "progress/progress.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// The reader task. Returns the reason it stopped early: a line that does
// not parse, or a failure of reading the file. Closes `pairs` in any case.
Error readPairs(LineReader* reader, Channel<Swap>* pairs, bool reverse,
                const std::shared_ptr<Batching>& store) {
  Error outcome;
  std::string line;
  while (reader->Next(&line)) {
    if (line.empty()) continue;
    Key old_key = NewKey(line);
    Cid cid;
    if (Error err = dsKeyToCid(NewKey(old_key.BaseNamespace()), &cid); err) {
      stump::PrintError("could not parse cid from backup file: %s", err);
      outcome = err;
      break;
    }
    Key new_key = old_key.Parent().Child(NewKeyFromBinary(cid.HashView()));
    pairs->Send(Swap{std::move(old_key), std::move(new_key)});
  }
  if (Error err = reader->err(); err) {
    // Lines after this one were not replayed: the run must not go on to
    // write the new version.
    stump::PrintError(err);
    pairs->Close();
    return err;
  }
  if (reverse) {
    progress::SweepPhase();
    if (Error err = walkPinsAndMFS(pairs, store); err) stump::PrintError(err);
  }
  pairs->Close();
  return outcome;
}

uint64_t CountLines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  File f(fd, path);
  LineReader reader(&f);
  std::string line;
  uint64_t n = 0;
  while (reader.Next(&line)) n += line.empty() ? 0 : 1;
  return n;
}

}  // namespace

Error Migration::scanAndSwap(const std::string& path, bool reverse) {
  File file;
  if (Error err = getBackupFile(path, &file); err) {
    stump::PrintError(err);
    return err;
  }
  if (progress::Enabled()) {
    // The status line's total: what the scan listed, or for the reverse
    // run the lines of the file (read once more only when it is shown).
    progress::ReplayPhase(reverse ? CountLines(path) : scanned_total_);
  }
  Channel<Swap> pairs(kSwapQueueSize);
  LineReader reader(&file);
  Error reader_outcome;
  TaskGroup reader_task;
  reader_task.Go([&] { reader_outcome = readPairs(&reader, &pairs, reverse, dstore_); });

  CidSwapper swapper{Key(), dstore_, nullptr};
  swapper.EnableFastPath = EnableFlatFSFastPath;
  swapper.OnProgress = [](uint64_t n) { progress::AddMoved(n); };
  uint64_t total = 0;
  Error err = reverse ? swapper.Revert(&pairs, &total) : swapper.Run(&pairs, &total);
  (void)reader_task.Wait();  // the reader's outcome is in reader_outcome
  if (err) {
    stump::PrintError(err);
    return err;
  }
  if (reader_outcome) return reader_outcome;
  if (reverse) {
    stump::Print("%d multihashes swapped to CidV1s", total);
  } else {
    stump::Print("%d CidV1s swapped to multihashes", total);
  }
  return Error();
}

}  // namespace nolt::migration
