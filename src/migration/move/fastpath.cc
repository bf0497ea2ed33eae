#include "migration/move/fastpath.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/layout.h"
#include "tools/stump/stump.h"
#include "tools/stump/time.h"

namespace nolt::migration {

namespace {

constexpr std::string_view kBlocksPrefix = "/blocks";
constexpr uint64_t kProgressEvery = 10000;

const Error& ErrNotSupported() {
  static const Error* err = new Error(Error::New("not a supported FlatFS config"));
  return *err;
}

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

// The pair's common parent: whether both keys have the same one, and
// whether it is "/blocks".
void Parents(const Swap& pair, bool* same, bool* blocks) {
  const std::string& from = pair.Old.String();
  const std::string& to = pair.New.String();
  if (SimpleKey(from) && SimpleKey(to)) {
    const std::string_view parent = ParentText(from);
    *same = parent == ParentText(to);
    *blocks = parent == kBlocksPrefix;
    return;
  }
  const Key parent = pair.Old.Parent();
  *same = parent == pair.New.Parent();
  *blocks = parent.String() == kBlocksPrefix;
}

// The block key of a value file's path: "/blocks/X" for ".../X.data".
Key BlockKeyOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  std::string key_text;
  bool warn = false;
  if (!flatfs::DecodeFileName(name, &key_text, &warn)) key_text = "/" + std::string(name);
  return NewKey(std::string(kBlocksPrefix) + key_text);
}

}  // namespace

Error IsBasicFlatFSBlockstore(const std::shared_ptr<Batching>& store, FlatFSBlockstore* out) {
  if (store == nullptr) return ErrNotSupported();
  const DatastoreInfo top = store->Inspect();
  if (top.kind != "mount" || top.mounts.size() != 2) return ErrNotSupported();
  const MountInfo* blocks = nullptr;
  for (const MountInfo& m : top.mounts) {
    if (m.prefix.String() == kBlocksPrefix) {
      blocks = &m;
      break;
    }
  }
  if (blocks == nullptr || blocks->datastore == nullptr) return ErrNotSupported();
  const DatastoreInfo measure = blocks->datastore->Inspect();
  if (measure.kind != "measure" || measure.children.size() != 1 ||
      measure.children[0] == nullptr) {
    return ErrNotSupported();
  }
  const DatastoreInfo flat = measure.children[0]->Inspect();
  if (flat.kind != "flatfs") return ErrNotSupported();
  auto path = flat.properties.find("path");
  auto shard = flat.properties.find("shard");
  if (path == flat.properties.end() || shard == flat.properties.end()) return ErrNotSupported();
  flatfs::ShardIdV1 id;
  if (flatfs::ParseShardFunc(shard->second, &id)) return ErrNotSupported();
  out->root = CleanPath(path->second);
  out->shardId = id;
  out->shard = id.Func();
  out->accountAdded = nullptr;
  out->fs = nullptr;
  if (auto store = std::dynamic_pointer_cast<flatfs::Datastore>(measure.children[0])) {
    out->fs = &store->fs();
    std::weak_ptr<flatfs::Datastore> weak = store;
    out->accountAdded = [weak](const std::vector<std::string>& dirs, int64_t delta) {
      if (auto s = weak.lock()) s->AccountAddedIn(dirs, delta);
    };
  }
  return Error();
}

FlatFSWorker::FlatFSWorker(const FlatFSBlockstore& flat, FileSystem& fs, MoverOptions options,
                           LinkSupport* links, std::shared_ptr<Batching> store, Key sync_prefix,
                           PoolControl* control, Channel<Swap>* pass_on,
                           RemovalMarks* removals)
    : flat_(flat),
      mover_(fs, flat.root, options, links,
             [this](const std::string& from, const std::string& to, const Error& err) {
               UnlinkFailed(from, to, err);
             },
             control->syncFailure()),
      generic_(std::move(store), std::move(sync_prefix), control, pass_on),
      control_(control),
      passOn_(pass_on),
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
          std::string_view(pair.Old.String()).substr(kBlocksPrefix.size());
      flatfs::EncodeKey(flat_.root, flat_.shardId, from, &oldDir_, &oldFile_);
      Error err = mover_.RemoveOld(oldFile_);
      if (Is(err, ErrSyncSkipped)) break;  // the failed sync was printed
      // The new name is durable: the block is moved; the old name left
      // behind fails the pair, so that a rerun removes it.
      if (err) Failed(pair.Old, pair.New, err);
    }
  }
  control_->Drain(swaps);
  WorkerCounts counts;
  counts.failed = failed_;
  return counts;
}

void FlatFSWorker::Handle(const Swap& pair, bool reverse) {
  if (pair.Old == pair.New) {
    // Linking a file onto its own name and unlinking the old one would
    // delete it.
    stump::PrintVerbose("skipping %s: its key does not change", pair.Old);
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
    stump::PrintError("could not swap %s->%s. The namespaces changed. Skipping.", pair.Old,
                      pair.New);
    failed_++;
    return;
  }
  if (!blocks) {
    generic_.Handle(pair, reverse);
    return;
  }
  // "/blocks/X" without "/blocks" is the store's own key "/X".
  const std::string_view from = std::string_view(pair.Old.String()).substr(kBlocksPrefix.size());
  const std::string_view to = std::string_view(pair.New.String()).substr(kBlocksPrefix.size());
  flatfs::EncodeKey(flat_.root, flat_.shardId, from, &oldDir_, &oldFile_);
  flatfs::EncodeKey(flat_.root, flat_.shardId, to, &newDir_, &newFile_);
  if (reverse) {
    Copy(pair);
  } else {
    Move(pair);
  }
}

void FlatFSWorker::Move(const Swap& pair) {
  if (removals_ != nullptr) {
    bool later = false;
    Error err = mover_.Link(oldFile_, newFile_, newDir_, &later);
    if (err.ok() && later && !removals_->Set(pair.Line)) {
      // Without its mark the old name would stay: the pair fails (both
      // names hold the block), so the run cannot end as a success.
      err = Errorf("line %d of the list has no place for its removal mark", pair.Line);
    }
    Settle(pair.Old, pair.New, err, newFile_, /*reverse=*/false);
    return;
  }
  Error err = mover_.Move(oldFile_, newFile_, newDir_);
  if (Is(err, ErrSyncFailed)) {
    // The pair's new name is made and its old name stays, as do those of
    // its group: the pool stops, and a rerun finishes them.
    BarrierFailed(err);
    failed_++;
    err = Error();
  }
  Settle(pair.Old, pair.New, err, newFile_, /*reverse=*/false);
}

void FlatFSWorker::Copy(const Swap& pair) {
  int64_t added = 0;
  // The copy's size comes from the stat the mover needs anyway (to tell a
  // missing source and a name taken by the same file); the store hears of
  // it once the pool's barrier has made the links durable.
  Error err = mover_.Copy(newFile_, oldFile_, oldDir_, &added);
  if (err.ok() && flat_.accountAdded) {
    addedBytes_ += added;
    if (!addedDirs_.contains(oldDir_)) addedDirs_.insert(oldDir_);
  }
  Settle(pair.New, pair.Old, err, oldFile_, /*reverse=*/true);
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
      if (passOn_ != nullptr) passOn_->Send(Swap{from, to});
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
  if (addedDirs_.empty() || !flat_.accountAdded) return;
  std::vector<std::string> dirs(addedDirs_.begin(), addedDirs_.end());
  flat_.accountAdded(dirs, addedBytes_);
  addedBytes_ = 0;
  addedDirs_.clear();
}

void FlatFSWorker::Progress(uint64_t since_last) {
  stump::Print("%v: Migration worker has moved %d flatfs files and %d in total", stump::Now(),
               since_last, moved_);
}

}  // namespace nolt::migration
