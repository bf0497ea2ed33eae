// The replay of the backup file: a reader task turns every line into a key
// pair and feeds a bounded queue that a worker pool drains.
#include "migration/move/replay.h"

#include <fcntl.h>

#include <optional>
#include <string>
#include <utility>

#include "base/task_group.h"
#include "blockkeys/block_key.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/line_reader.h"
#include "migration/common/errors.h"
#include "migration/move/removal_marks.h"
#include "migration/move/worker_pool.h"
#include "progress/progress.h"
#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// Capacity of the queue between the producer of more pairs (the sweep)
// and the batches it is forwarded in.
constexpr size_t kSwapQueueSize = 1000;

// The pairs of `more` (the sweep), on a task of its own, forwarded in
// batches into `pairs` until `ctx` is cancelled. Returns the producer's
// failure.
Error SendMorePairs(const std::function<Error(Channel<Swap>*)>& more, Channel<SwapBatch>* pairs,
                    const ContextPtr& ctx) {
  Channel<Swap> swept(kSwapQueueSize);
  Error more_err;
  TaskGroup producer;
  producer.Go([&] {
    more_err = more(&swept);
    swept.Close();
  });
  BatchPairs(&swept, pairs, ctx.get());
  if (ctx->Done()) {
    // Interrupted: closing the queue from this side makes the producer's
    // next send fail, and the producer ends.
    swept.Close();
    while (swept.Recv()) {
    }
  }
  (void)producer.Wait();  // the producer reports through more_err
  return ctx->Done() ? Error() : more_err;
}

// Turns backup-file lines into pairs, reusing its buffers from line to
// line: the two keys are the only allocations a line costs.
class PairParser {
 public:
  // The pair of `line` (a version-1 block key): old_key is the line as a
  // key, new_key the key of the CID's multihash under the same parent.
  Error Parse(std::string_view line, Swap* out) {
    Key old_key = NewKey(line);
    const std::string& text = old_key.String();
    // The multihash's text is never longer than the CID's.
    std::string new_text;
    new_text.reserve(text.size() + 1);
    if (Error err = AppendV12KeyOf(text, &bytes_, &new_text); err) return err;
    out->old_key = std::move(old_key);
    out->new_key = RawKey(std::move(new_text));
    return Error();
  }

 private:
  std::string bytes_;
};

// How a reader task reads the file: each pair's line is its non-empty
// line's number.
struct ReadOptions {
  // Run after the last line (the sweep); may be empty.
  std::function<Error(Channel<Swap>*)> more_pairs;
  // When set, room is made here for every line before its pair is sent.
  RemovalMarks* room = nullptr;
  // When set, only the lines marked here become pairs (the others are
  // counted, not parsed).
  const RemovalMarks* only = nullptr;
};

// Sends full batches of pairs; once interrupted, sends nothing more.
class BatchSender {
 public:
  BatchSender(Channel<SwapBatch>* pairs, const ContextPtr& ctx) : pairs_(pairs), ctx_(ctx) {
    batch_.reserve(kSwapBatch);
  }
  void Add(Swap pair) {
    batch_.push_back(std::move(pair));
    if (batch_.size() == kSwapBatch) Send();
  }
  void Send() {
    if (batch_.empty()) return;
    // False only when interrupted; the pairs are left for the rerun.
    (void)pairs_->Send(std::move(batch_), ctx_.get());
    batch_ = SwapBatch();
    batch_.reserve(kSwapBatch);
  }

 private:
  Channel<SwapBatch>* const pairs_;
  const ContextPtr& ctx_;
  SwapBatch batch_;
};

// Reads the lines of `reader` into pairs sent through `sender`. Returns the
// reason it stopped early: a line that does not parse or that has no room
// for its mark. `*lines` counts the file's non-empty lines read.
Error ReadLines(LineReader* reader, const ReadOptions& read, const ContextPtr& ctx,
                BatchSender* sender, uint64_t* lines) {
  std::string_view line;
  PairParser parser;
  while (reader->Next(&line)) {
    if (line.empty()) continue;
    // Once interrupted the lines are only counted, for the closing line.
    (*lines)++;
    if (ctx->Done()) continue;
    if (read.only != nullptr && !read.only->Test(*lines)) continue;
    if (read.room != nullptr && !read.room->Reserve(*lines)) {
      Error err = Errorf("line %d: more lines than a run can replay", reader->line_number());
      stump::PrintError(err);
      return err;
    }
    Swap pair;
    pair.line = *lines;
    if (Error err = parser.Parse(line, &pair); err) {
      err = Errorf("line %d: %w", reader->line_number(), err);
      stump::PrintError("could not parse cid from backup file: %s", err);
      return err;
    }
    sender->Add(std::move(pair));
  }
  return Error();
}

// The reader task. Returns the reason it stopped early: a line that does
// not parse, a failure of reading the file, or a failure of the pairs that
// follow the last line. Closes `pairs` in any case. Stops sending when
// `ctx` is cancelled; `*lines` counts the file's non-empty lines read.
Error ReadPairs(LineReader* reader, Channel<SwapBatch>* pairs, const ReadOptions& read,
                const ContextPtr& ctx, uint64_t* lines) {
  BatchSender sender(pairs, ctx);
  Error outcome = ReadLines(reader, read, ctx, &sender, lines);
  if (!ctx->Done()) sender.Send();
  if (Error err = reader->err(); err) {
    // Lines after this one were not replayed: the run must not go on to
    // write the new version.
    stump::PrintError(err);
    pairs->Close();
    return err;
  }
  if (read.more_pairs && !ctx->Done()) {
    progress::SweepPhase();
    if (Error err = SendMorePairs(read.more_pairs, pairs, ctx); err) {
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
Error ReplayOnce(Fd* file, const ReadOptions& read, const ContextPtr& ctx, uint64_t* lines,
                 Error* outcome, const std::function<Error(Channel<SwapBatch>*)>& pool) {
  Channel<SwapBatch> pairs(kBatchQueueSize);
  LineReader reader(file);
  TaskGroup reader_task;
  reader_task.Go([&] { *outcome = ReadPairs(&reader, &pairs, read, ctx, lines); });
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

// The second pass of a forward run on the direct path: the pairs whose new
// names the first pass made durable lose their old names. Adds its
// failures to `*counts`, its reading's failure to `*reader_outcome` and
// its pool's to `*err`.
void RemoveMarkedOldNames(const std::string& path, FileSystem& fs, const WorkerPool& pool,
                          const RemovalMarks& removals, WorkerCounts* counts,
                          Error* reader_outcome, Error* err) {
  Fd again;
  Error removed = OpenBackupForReading(path, &again, fs);
  WorkerCounts second;
  uint64_t relines = 0;
  Error reread;
  if (!removed) {
    ReadOptions marked;
    marked.only = &removals;
    removed = ReplayOnce(&again, marked, pool.options.ctx, &relines, &reread,
                         [&](Channel<SwapBatch>* pairs) {
                           return pool.RemoveOldNames(pairs, &second);
                         });
  }
  // A reading that failed was printed; it fails the run as the first
  // reading's would.
  if (!*reader_outcome) *reader_outcome = reread;
  counts->failed += second.failed;
  // One "errors happened" is enough.
  if (removed && !(removed == ErrWorkersFailed && Is(*err, ErrWorkersFailed))) {
    *err = *err ? Error::Join({*err, removed}) : removed;
  }
}

// The lines that end a replay that went through: what was moved, and what
// an earlier run had moved already.
void PrintMoved(const WorkerCounts& counts, bool reverse) {
  if (reverse) {
    stump::Print("%d multihashes swapped to CidV1s", counts.handled);
  } else {
    stump::Print("%d CidV1s swapped to multihashes", counts.handled);
  }
  if (counts.already == 0) return;
  // A rerun: what an earlier run did is no error, but it is said.
  stump::Print("%s keys were already under their version-%s names",
               progress::Thousands(counts.already), reverse ? "11" : "12");
  for (const Swap& p : counts.already_pairs) {
    stump::PrintVerbose("  - already done: %s -> %s", p.old_key, p.new_key);
  }
  if (counts.already > counts.already_pairs.size()) {
    stump::PrintVerbose("  - and %d more", counts.already - counts.already_pairs.size());
  }
}

}  // namespace

Error ReplayBackupFile(const ReplayOptions& options, ReplayCounts* done) {
  ReplayCounts ignored;
  if (done == nullptr) done = &ignored;
  *done = ReplayCounts{};
  report::EnterPhase(report::Phase::kMoves);
  FileSystem& fs = options.fs != nullptr ? *options.fs : PosixFileSystem();
  const bool reverse = options.reverse;
  Fd file;
  if (Error err = OpenBackupForReading(options.path, &file, fs); err) {
    stump::PrintError(err);
    return err;
  }
  if (progress::Enabled()) {
    // Read once more only when neither the scan nor the space check
    // counted the lines and the line is shown.
    progress::ReplayPhase(reverse && options.line_total == 0 ? CountLines(fs, options.path)
                                                             : options.line_total);
  }
  WorkerPool pool{options.store, options.move};
  if (pool.options.ctx == nullptr) pool.options.ctx = Context::Background();
  const ContextPtr& ctx = pool.options.ctx;
  // Forward, the direct path links every listed block first and removes
  // the old names in a second pass over the file, after one barrier.
  RemovalMarks removals;
  if (!reverse) pool.removals = &removals;
  ReadOptions first;
  if (reverse) first.more_pairs = options.more_pairs;
  if (!reverse) first.room = &removals;
  Error reader_outcome;
  uint64_t lines = 0;
  WorkerCounts counts;
  Error err = ReplayOnce(&file, first, ctx, &lines, &reader_outcome, [&](Channel<SwapBatch>* q) {
    return reverse ? pool.RevertBatches(q, &counts) : pool.RunBatches(q, &counts);
  });
  // The second pass, unless a sync failed (every old name stays then) or
  // the run was interrupted (the rerun finishes).
  if (removals.count() > 0 && !Is(err, ErrSyncFailed) && !ctx->Done()) {
    RemoveMarkedOldNames(options.path, fs, pool, removals, &counts, &reader_outcome, &err);
  }
  progress::EndPhase();
  *done = ReplayCounts{counts.handled, lines, counts.already};
  report::SetReplayed(lines, counts.handled, counts.already, counts.failed);
  // Interrupted or out of space: the run says what happened, in one line.
  if (ctx->Done() || Is(err, ErrDiskFull)) return err;
  if (err) {
    stump::PrintError(err);
    return err;
  }
  if (reader_outcome) return reader_outcome;
  PrintMoved(counts, reverse);
  return Error();
}

}  // namespace nolt::migration
