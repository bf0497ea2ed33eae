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
#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// The sweep, on a task of its own, with its pairs forwarded into `pairs`
// until `ctx` is cancelled. Returns the sweep's failure.
Error runSweep(Channel<Swap>* pairs, const std::shared_ptr<Batching>& store,
               const ContextPtr& ctx) {
  Channel<Swap> swept(kSwapQueueSize);
  Error sweep_err;
  TaskGroup sweep;
  sweep.Go([&] {
    sweep_err = walkPinsAndMFS(&swept, store);
    swept.Close();
  });
  while (std::optional<Swap> pair = swept.Recv()) {
    if (!pairs->Send(std::move(*pair), ctx.get())) {
      // Interrupted: closing the queue from this side makes the sweep's
      // next send fail, and the sweep ends.
      swept.Close();
      while (swept.Recv()) {
      }
      break;
    }
  }
  (void)sweep.Wait();  // the sweep reports through sweep_err
  return ctx->Done() ? Error() : sweep_err;
}

// The reader task. Returns the reason it stopped early: a line that does
// not parse, a failure of reading the file, or an incomplete sweep (run
// after the last line when `sweep`). Closes `pairs` in any case. Stops
// sending when `ctx` is cancelled; `*lines` counts the file's non-empty
// lines read.
Error readPairs(LineReader* reader, Channel<Swap>* pairs, bool sweep,
                const std::shared_ptr<Batching>& store, const ContextPtr& ctx, uint64_t* lines) {
  Error outcome;
  std::string line;
  while (reader->Next(&line)) {
    if (line.empty()) continue;
    // Once interrupted the lines are only counted, for the closing line.
    (*lines)++;
    if (ctx->Done()) continue;
    Key old_key = NewKey(line);
    Cid cid;
    if (Error err = dsKeyToCid(NewKey(old_key.BaseNamespace()), &cid); err) {
      err = Errorf("line %d: %w", reader->line_number(), err);
      stump::PrintError("could not parse cid from backup file: %s", err);
      outcome = err;
      break;
    }
    Key new_key = old_key.Parent().Child(NewKeyFromBinary(cid.HashView()));
    // False only when interrupted; the pair is left for the rerun.
    (void)pairs->Send(Swap{std::move(old_key), std::move(new_key)}, ctx.get());
  }
  if (Error err = reader->err(); err) {
    // Lines after this one were not replayed: the run must not go on to
    // write the new version.
    stump::PrintError(err);
    pairs->Close();
    return err;
  }
  if (sweep && !ctx->Done()) {
    progress::SweepPhase();
    if (Error err = runSweep(pairs, store, ctx); err) {
      stump::PrintError(err);
      // Blocks the sweep could not reach would be invisible at version 11.
      // (An operator who accepts that tells the sweep, which then succeeds;
      // a missing file-tree root is not a failure of it.)
      if (!outcome) outcome = err;
    }
  }
  pairs->Close();
  return outcome;
}

uint64_t CountLines(FileSystem& fs, const std::string& path) {
  Fd f;
  // Only the status line's total: a file that cannot be read fails the
  // replay itself.
  if (fs.Open(path, O_RDONLY, 0, &f)) return 0;
  LineReader reader(&f);
  std::string line;
  uint64_t n = 0;
  while (reader.Next(&line)) n += line.empty() ? 0 : 1;
  return n;
}

}  // namespace

Error Migration::scanAndSwap(const std::string& path, bool reverse, Replayed* done) {
  Replayed ignored;
  if (done == nullptr) done = &ignored;
  *done = Replayed{};
  report::EnterPhase(report::Phase::kMoves);
  Fd file;
  if (Error err = getBackupFile(path, &file, fs_); err) {
    stump::PrintError(err);
    return err;
  }
  if (progress::Enabled()) {
    // The status line's total: the lines of the file, as the scan or the
    // space check counted them (read once more only when neither did and
    // the line is shown).
    progress::ReplayPhase(reverse && scanned_total_ == 0 ? CountLines(fs_, path) : scanned_total_);
  }
  const ContextPtr ctx = context();
  Channel<Swap> pairs(kSwapQueueSize);
  LineReader reader(&file);
  Error reader_outcome;
  uint64_t lines = 0;
  TaskGroup reader_task;
  reader_task.Go(
      [&] { reader_outcome = readPairs(&reader, &pairs, reverse && sweep_, dstore_, ctx, &lines); });

  CidSwapper swapper{Key(), dstore_, nullptr};
  swapper.Ctx = ctx;
  swapper.EnableFastPath = EnableFlatFSFastPath;
  swapper.OnProgress = [](uint64_t n) { progress::AddMoved(n); };
  WorkerCounts counts;
  Error err = reverse ? swapper.Revert(&pairs, &counts) : swapper.Run(&pairs, &counts);
  (void)reader_task.Wait();  // the reader reports through reader_outcome
  progress::EndPhase();
  done->total = counts.handled;
  done->lines = lines;
  done->already = counts.already;
  report::SetReplayed(lines, counts.handled, counts.already, counts.failed);
  // Interrupted or out of space: the run says what happened, in one line.
  if (ctx->Done() || Is(err, ErrDiskFull)) return err;
  if (err) {
    stump::PrintError(err);
    return err;
  }
  if (reader_outcome) return reader_outcome;
  if (reverse) {
    stump::Print("%d multihashes swapped to CidV1s", counts.handled);
  } else {
    stump::Print("%d CidV1s swapped to multihashes", counts.handled);
  }
  if (counts.already > 0) {
    // A rerun: what an earlier run did is no error, but it is said.
    stump::Print("%s keys were already under their version-%s names",
                 progress::Thousands(counts.already), reverse ? "11" : "12");
    for (const Swap& p : counts.alreadyPairs) {
      stump::PrintVerbose("  - already done: %s -> %s", p.Old, p.New);
    }
    if (counts.already > counts.alreadyPairs.size()) {
      stump::PrintVerbose("  - and %d more", counts.already - counts.alreadyPairs.size());
    }
  }
  return Error();
}

}  // namespace nolt::migration
