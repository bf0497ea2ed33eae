#include "migration/move/fastpath.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "migration/common/errors.h"
#include "migration/common/prefixes.h"
#include "migration/move/report_missing.h"
#include "stores/flatfs/layout.h"
#include "tools/stump/stump.h"
#include "tools/stump/time.h"

namespace nolt::migration {

namespace {

constexpr uint64_t kProgressEvery = 10000;

// The parent's text of a clean key without building a Key: "/blocks" for
// "/blocks/X", "/" for a top-level key.
std::string_view ParentText(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return text.substr(0, slash);
}

// Whether the text is clean enough for ParentText to agree with Key::Parent.
bool SimpleKey(std::string_view text) {
  return text.size() > 1 && text[0] == '/' && text.back() != '/' &&
         text.find("//") == std::string_view::npos && text.find("/.") == std::string_view::npos;
}

// "/blocks", as text.
std::string_view BlocksText() { return BlocksPrefix().String(); }

// The pair's common parent: whether both keys have the same one, and
// whether it is "/blocks".
void Parents(const Swap& pair, bool* same, bool* blocks) {
  const std::string& from = pair.old_key.String();
  const std::string& to = pair.new_key.String();
  if (SimpleKey(from) && SimpleKey(to)) {
    const std::string_view parent = ParentText(from);
    *same = parent == ParentText(to);
    *blocks = parent == BlocksText();
    return;
  }
  const Key parent = pair.old_key.Parent();
  *same = parent == pair.new_key.Parent();
  *blocks = parent.String() == BlocksText();
}

// The block key of a value file's path: "/blocks/X" for ".../X.data".
Key BlockKeyOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  std::string key_text;
  bool warn = false;
  if (!flatfs::DecodeFileName(name, &key_text, &warn)) key_text = "/" + std::string(name);
  return NewKey(std::string(BlocksText()) + key_text);
}

}  // namespace

FlatFSWorker::FlatFSWorker(const FlatFSBlockstore& flat, FileSystem& fs, MoverOptions options,
                           LinkSupport* links, std::shared_ptr<Batching> store,
                           PoolControl* control, uint64_t sync_size, RemovalMarks* removals)
    : flat_(flat),
      mover_(fs, flat.root, options, links,
             [this](const std::string& from, const std::string& to, const Error& err) {
               UnlinkFailed(from, to, err);
             },
             control->sync_failure()),
      generic_(std::move(store), control, sync_size),
      control_(control),
      removals_(removals) {}

WorkerCounts FlatFSWorker::Run(Channel<SwapBatch>* swaps, bool reverse) {
  // Pairs come in batches: the queue's lock and the producer's wake-up are
  // paid once a batch.
  while (std::optional<SwapBatch> batch = control_->Next(swaps)) {
    for (const Swap& pair : *batch) {
      // Stopping: the pairs not begun are left for a rerun.
      if (control_->Stopping()) break;
      Handle(pair, reverse);
    }
  }
  if (!reverse && moved_ % kProgressEvery != 0) Progress(moved_ % kProgressEvery);
  if (!reverse && removals_ == nullptr) {
    if (Error err = mover_.Finish(); err) {
      BarrierFailed(err);
      failed_++;
    }
  }
  generic_.Finish();
  control_->Drain(swaps);
  WorkerCounts counts = std::move(generic_.counts());
  counts.handled += moved_;
  counts.failed += failed_;
  counts.Add(std::move(counts_));
  return counts;
}

WorkerCounts FlatFSWorker::RunRemovals(Channel<SwapBatch>* swaps) {
  while (std::optional<SwapBatch> batch = control_->Next(swaps)) {
    for (const Swap& pair : *batch) {
      if (control_->Stopping()) break;
      const std::string_view from =
          std::string_view(pair.old_key.String()).substr(BlocksText().size());
      flatfs::EncodeKey(flat_.root, flat_.shard_id, from, &old_dir_, &old_file_);
      Error err = mover_.RemoveOld(old_file_);
      if (Is(err, ErrSyncSkipped)) break;  // the failed sync was printed
      // The new name is durable: the block is moved; the old name left
      // behind fails the pair, so that a rerun removes it.
      if (err) Failed(pair.old_key, pair.new_key, err);
    }
  }
  control_->Drain(swaps);
  WorkerCounts counts;
  counts.failed = failed_;
  return counts;
}

void FlatFSWorker::Handle(const Swap& pair, bool reverse) {
  if (pair.old_key == pair.new_key) {
    // Linking a file onto its own name and unlinking the old one would
    // delete it.
    stump::PrintVerbose("skipping %s: its key does not change", pair.old_key);
    return;
  }
  bool same_parent = false;
  bool blocks = false;
  Parents(pair, &same_parent, &blocks);
  if (!same_parent) {
    if (reverse) {
      generic_.Handle(pair, reverse);
      return;
    }
    stump::PrintError("could not swap %s->%s. The namespaces changed. Skipping.", pair.old_key,
                      pair.new_key);
    failed_++;
    return;
  }
  if (!blocks) {
    generic_.Handle(pair, reverse);
    return;
  }
  // "/blocks/X" without "/blocks" is the store's own key "/X".
  const std::string_view from = std::string_view(pair.old_key.String()).substr(BlocksText().size());
  const std::string_view to = std::string_view(pair.new_key.String()).substr(BlocksText().size());
  flatfs::EncodeKey(flat_.root, flat_.shard_id, from, &old_dir_, &old_file_);
  flatfs::EncodeKey(flat_.root, flat_.shard_id, to, &new_dir_, &new_file_);
  if (reverse) {
    Copy(pair);
  } else {
    Move(pair);
  }
}

void FlatFSWorker::Move(const Swap& pair) {
  if (removals_ != nullptr) {
    bool later = false;
    Error err = mover_.Link(old_file_, new_file_, new_dir_, &later);
    if (err.ok() && later && !removals_->Set(pair.line)) {
      // Without its mark the old name would stay: the pair fails (both
      // names hold the block), so the run cannot end as a success.
      err = Errorf("line %d of the list has no place for its removal mark", pair.line);
    }
    Settle(pair.old_key, pair.new_key, err, new_file_, /*reverse=*/false);
    return;
  }
  Error err = mover_.Move(old_file_, new_file_, new_dir_);
  if (Is(err, ErrSyncFailed)) {
    // The pair's new name is made and its old name stays, as do those of
    // its group: the pool stops, and a rerun finishes them.
    BarrierFailed(err);
    failed_++;
    err = Error();
  }
  Settle(pair.old_key, pair.new_key, err, new_file_, /*reverse=*/false);
}

void FlatFSWorker::Copy(const Swap& pair) {
  int64_t added = 0;
  // The copy's size comes from the stat the mover needs anyway (to tell a
  // missing source and a name taken by the same file); the store hears of
  // it once the pool's barrier has made the links durable.
  Error err = mover_.Copy(new_file_, old_file_, old_dir_, &added);
  if (err.ok() && flat_.account_added) {
    added_bytes_ += added;
    if (!added_dirs_.contains(old_dir_)) added_dirs_.insert(old_dir_);
  }
  Settle(pair.new_key, pair.old_key, err, old_file_, /*reverse=*/true);
}

FlatFSWorker::Outcome FlatFSWorker::Classify(Error* err, const std::string& to_file) {
  if (err->ok()) return Outcome::kDone;
  if (!Is(*err, ErrNotExist)) return Outcome::kFailed;
  // The source is missing: moved by an earlier run if the target is there.
  bool there = false;
  if (Error look = mover_.Exists(to_file, &there); look) {
    *err = look;
    return Outcome::kFailed;
  }
  return there ? Outcome::kAlready : Outcome::kMissing;
}

void FlatFSWorker::Settle(const Key& from, const Key& to, Error err, const std::string& to_file,
                          bool reverse) {
  switch (Classify(&err, to_file)) {
    case Outcome::kDone:
      if (reverse) {
        // The copies count as the generic worker's, whose sync lines report
        // them as the reverse run always did.
        generic_.AddCopied(1);
      } else {
        moved_++;
        if (moved_ % kProgressEvery == 0) Progress(kProgressEvery);
      }
      control_->Progress(1);
      return;
    case Outcome::kAlready:
      counts_.AddAlready(from, to);
      control_->Progress(1);
      return;
    case Outcome::kMissing:
      // The reverse run prints the generic worker's line, as it always did.
      ReportMissing(from, to, reverse ? Error() : err);
      return;
    case Outcome::kFailed:
      Failed(from, to, err);
      return;
  }
}

void FlatFSWorker::Failed(const Key& from, const Key& to, const Error& err) {
  if (!control_->DiskFull(err)) stump::PrintError("could not swap %s->%s. Skipping.", from, to, err);
  failed_++;
}

void FlatFSWorker::BarrierFailed(const Error& err) {
  control_->SyncFailed(err);
  // A full disk is the run's line; a barrier skipped after another's
  // failure says nothing new.
  if (!control_->DiskFull(err) && !Is(err, ErrSyncSkipped)) stump::PrintError(err);
}

void FlatFSWorker::UnlinkFailed(const std::string& from, const std::string& to,
                                const Error& err) {
  Failed(BlockKeyOf(from), BlockKeyOf(to), err);
}

void FlatFSWorker::FlushAccounting() {
  if (added_dirs_.empty() || !flat_.account_added) return;
  std::vector<std::string> dirs(added_dirs_.begin(), added_dirs_.end());
  flat_.account_added(dirs, added_bytes_);
  added_bytes_ = 0;
  added_dirs_.clear();
}

void FlatFSWorker::Progress(uint64_t since_last) {
  stump::Print("%v: Migration worker has moved %d flatfs files and %d in total", stump::Now(),
               since_last, moved_);
}

}  // namespace nolt::migration
