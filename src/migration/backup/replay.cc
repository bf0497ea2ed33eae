// The replay of the backup file: a reader task turns every line into a key
// pair and feeds a bounded queue that a worker pool drains.
#include <fcntl.h>

#include <functional>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/task_group.h"
#include "blockkeys/base32.h"
#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/line_reader.h"
#include "migration/run/migration.h"
#include "migration/move/removal_marks.h"
#include "migration/move/swapper.h"
#include "migration/sweep/sweep.h"
#include "migration/run/tuning.h"
#include "progress/progress.h"
#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// The sweep, on a task of its own, with its pairs forwarded in batches into
// `pairs` until `ctx` is cancelled. Returns the sweep's failure.
Error runSweep(Channel<SwapBatch>* pairs, const std::shared_ptr<Batching>& store,
               const ContextPtr& ctx) {
  Channel<Swap> swept(kSwapQueueSize);
  Error sweep_err;
  TaskGroup sweep;
  sweep.Go([&] {
    sweep_err = walkPinsAndMFS(&swept, store);
    swept.Close();
  });
  BatchPairs(&swept, pairs, ctx.get());
  if (ctx->Done()) {
    // Interrupted: closing the queue from this side makes the sweep's
    // next send fail, and the sweep ends.
    swept.Close();
    while (swept.Recv()) {
    }
  }
  (void)sweep.Wait();  // the sweep reports through sweep_err
  return ctx->Done() ? Error() : sweep_err;
}

// Turns backup-file lines into pairs, reusing its buffers from line to
// line: the two keys are the only allocations a line costs.
class PairParser {
 public:
  // The pair of `line` (a version-1 block key): Old is the line as a key,
  // New the key of the CID's multihash under the same parent.
  Error Parse(std::string_view line, Swap* out) {
    Key old_key = NewKey(line);
    const std::string& text = old_key.String();
    const size_t slash = text.rfind('/');
    // The CID's base32 text is the key's last element (the whole key's
    // "base namespace").
    if (Error err = Base32Decode(std::string_view(text).substr(slash + 1), &bytes_); err) {
      return err;
    }
    if (Error err = cid::Cast(bytes_, &cid_); err) return err;
    const std::string_view hash = cid_.HashView();
    // Parent "/" of a top-level key adds nothing before the "/".
    const size_t parent = slash == 0 ? 0 : slash;
    std::string new_text;
    new_text.reserve(parent + 1 + Base32EncodedLen(hash.size()));
    new_text.append(text, 0, parent);
    new_text.push_back('/');
    Base32AppendEncode(&new_text, hash);
    out->Old = std::move(old_key);
    out->New = RawKey(std::move(new_text));
    return Error();
  }

 private:
  std::string bytes_;
  Cid cid_;
};

// How a reader task reads the file: each pair's Line is its non-empty
// line's number.
struct ReadOptions {
  bool sweep = false;  // run the sweep after the last line
  // When set, room is made here for every line before its pair is sent.
  RemovalMarks* room = nullptr;
  // When set, only the lines marked here become pairs (the others are
  // counted, not parsed).
  const RemovalMarks* only = nullptr;
};

// The reader task. Returns the reason it stopped early: a line that does
// not parse, a failure of reading the file, or an incomplete sweep.
// Closes `pairs` in any case. Stops sending when `ctx` is cancelled;
// `*lines` counts the file's non-empty lines read.
Error readPairs(LineReader* reader, Channel<SwapBatch>* pairs, const ReadOptions& read,
                const std::shared_ptr<Batching>& store, const ContextPtr& ctx, uint64_t* lines) {
  const bool sweep = read.sweep;
  Error outcome;
  std::string_view line;
  PairParser parser;
  SwapBatch batch;
  batch.reserve(kSwapBatch);
  auto send = [&] {
    if (batch.empty()) return;
    // False only when interrupted; the pairs are left for the rerun.
    (void)pairs->Send(std::move(batch), ctx.get());
    batch = SwapBatch();
    batch.reserve(kSwapBatch);
  };
  while (reader->Next(&line)) {
    if (line.empty()) continue;
    // Once interrupted the lines are only counted, for the closing line.
    (*lines)++;
    if (ctx->Done()) continue;
    if (read.only != nullptr && !read.only->Test(*lines)) continue;
    if (read.room != nullptr && !read.room->Reserve(*lines)) {
      Error err = Errorf("line %d: more lines than a run can replay", reader->line_number());
      stump::PrintError(err);
      outcome = err;
      break;
    }
    Swap pair;
    pair.Line = *lines;
    if (Error err = parser.Parse(line, &pair); err) {
      err = Errorf("line %d: %w", reader->line_number(), err);
      stump::PrintError("could not parse cid from backup file: %s", err);
      outcome = err;
      break;
    }
    batch.push_back(std::move(pair));
    if (batch.size() == kSwapBatch) send();
  }
  if (!ctx->Done()) send();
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

// One reading of the backup file `file`: a reader task feeds the pool that
// `pool` runs over the queue. Returns the pool's error; `*outcome` is the
// reader's.
Error replayOnce(Fd* file, const ReadOptions& read, const ContextPtr& ctx, uint64_t* lines,
                 Error* outcome, const std::function<Error(Channel<SwapBatch>*)>& pool,
                 const std::shared_ptr<Batching>& store) {
  Channel<SwapBatch> pairs(kBatchQueueSize);
  LineReader reader(file);
  TaskGroup reader_task;
  reader_task.Go([&] { *outcome = readPairs(&reader, &pairs, read, store, ctx, lines); });
  Error err = pool(&pairs);
  (void)reader_task.Wait();  // the reader reports through `outcome`
  return err;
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
  if (Error err = OpenBackupForReading(path, &file, fs_); err) {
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
  // Forward, the direct path links every listed block first and removes
  // the old names in a second pass over the file, after one barrier.
  RemovalMarks removals;
  CidSwapper swapper{Key(), dstore_, nullptr};
  swapper.Ctx = ctx;
  swapper.EnableFastPath = EnableFlatFSFastPath;
  swapper.OnProgress = [](uint64_t n) { progress::AddMoved(n); };
  if (!reverse) swapper.Removals = &removals;
  ReadOptions first;
  first.sweep = reverse && sweep_;
  if (!reverse) first.room = &removals;
  Error reader_outcome;
  uint64_t lines = 0;
  WorkerCounts counts;
  Error err = replayOnce(
      &file, first, ctx, &lines, &reader_outcome,
      [&](Channel<SwapBatch>* pairs) {
        return reverse ? swapper.RevertBatches(pairs, &counts) : swapper.RunBatches(pairs, &counts);
      },
      dstore_);
  // The second pass, unless a sync failed (every old name stays then) or
  // the run was interrupted (the rerun finishes): the pairs whose new names
  // the first pass made durable lose their old names.
  if (removals.count() > 0 && !Is(err, ErrSyncFailed) && !ctx->Done()) {
    Fd again;
    Error removed = OpenBackupForReading(path, &again, fs_);
    WorkerCounts second;
    uint64_t relines = 0;
    Error reread;
    if (!removed) {
      ReadOptions marked;
      marked.only = &removals;
      removed = replayOnce(
          &again, marked, ctx, &relines, &reread,
          [&](Channel<SwapBatch>* pairs) { return swapper.RemoveOldNames(pairs, &second); },
          dstore_);
    }
    // A reading that failed was printed; it fails the run as the first
    // reading's would.
    if (!reader_outcome) reader_outcome = reread;
    counts.failed += second.failed;
    // One "errors happened" is enough.
    if (removed && !(removed == ErrWorkersFailed && Is(err, ErrWorkersFailed))) {
      err = err ? Error::Join({err, removed}) : removed;
    }
  }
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
