#include "progress/progress.h"
#include "migration/fastpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "stores/flatfs/layout.h"
#include "tools/stump/stump.h"
#include "tools/stump/time.h"

namespace nolt::migration {

namespace {

constexpr std::string_view kBlocksPrefix = "/blocks";
constexpr uint64_t kProgressEvery = 10000;
constexpr size_t kRunLength = 64;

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
  return Error();
}

namespace {

// The direct-rename worker of one task.
class FlatFSWorker {
 public:
  FlatFSWorker(const CidSwapper& swapper, const FlatFSBlockstore& fs)
      : swapper_(swapper), fs_(fs), generic_(swapper.Store, swapper.Prefix) {}

  WorkerCounts Run(Channel<Swap>* swaps) {
    // Pairs are taken in small runs: after the first one, whatever is queued
    // already comes without waiting, so the producer is woken about once a
    // run instead of once a pair.
    std::vector<Swap> run;
    run.reserve(kRunLength);
    while (std::optional<Swap> first = swaps->Recv()) {
      run.push_back(std::move(*first));
      while (run.size() < kRunLength) {
        std::optional<Swap> more = swaps->TryRecv();
        if (!more) break;
        run.push_back(std::move(*more));
      }
      for (const Swap& pair : run) Handle(pair);
      run.clear();
    }
    if (moved_ % kProgressEvery != 0) Progress(moved_ % kProgressEvery);
    generic_.finish(&failed_);
    return WorkerCounts{moved_ + generic_.swapped(), failed_};
  }

 private:
  void Handle(const Swap& pair) {
    const std::string& from = pair.Old.String();
    const std::string& to = pair.New.String();
    bool same_parent;
    bool blocks;
    if (SimpleKey(from) && SimpleKey(to)) {
      const std::string_view parent = ParentText(from);
      same_parent = parent == ParentText(to);
      blocks = parent == kBlocksPrefix;
    } else {
      const Key parent = pair.Old.Parent();
      same_parent = parent == pair.New.Parent();
      blocks = parent.String() == kBlocksPrefix;
    }
    if (!same_parent) {
      stump::PrintError("could not swap %s->%s. The namespaces changed. Skipping.", pair.Old,
                        pair.New);
      failed_++;
      return;
    }
    if (!blocks) {
      generic_.handle(pair, /*reverse=*/false, swapper_.SwapCh, &failed_);
      return;
    }
    Rename(pair);
  }

  void Rename(const Swap& pair) {
    // "/blocks/X" without "/blocks" is the store's own key "/X".
    const std::string_view from = std::string_view(pair.Old.String()).substr(kBlocksPrefix.size());
    const std::string_view to = std::string_view(pair.New.String()).substr(kBlocksPrefix.size());
    flatfs::EncodeKey(fs_.root, fs_.shardId, from, &old_dir_, &old_file_);
    flatfs::EncodeKey(fs_.root, fs_.shardId, to, &new_dir_, &new_file_);

    struct stat st;
    if (::stat(old_file_.c_str(), &st) != 0) {
      stump::PrintError(
          "could not swap %s->%s. Could not find %s even though it was in the backup file %s. "
          "Skipping.",
          pair.Old, pair.New, pair.Old, PathError("stat", old_file_, errno));
      return;
    }
    // The target shard directory is made only when the rename finds it
    // missing, about once per directory and worker.
    int e = ::rename(old_file_.c_str(), new_file_.c_str()) == 0 ? 0 : errno;
    if (e == ENOENT) {
      if (::mkdir(new_dir_.c_str(), 0755) != 0 && errno != EEXIST) {
        // Counted: skipping it silently would let the run finish with this
        // block still under its old key.
        stump::PrintError("could not swap %s->%s. Skipping.", pair.Old, pair.New,
                          PathError("mkdir", new_dir_, errno));
        failed_++;
        return;
      }
      e = ::rename(old_file_.c_str(), new_file_.c_str()) == 0 ? 0 : errno;
    }
    if (e == ENOENT && ::stat(old_file_.c_str(), &st) != 0 && errno == ENOENT) {
      // Gone between the look-up and the rename: another worker moved it,
      // for a pair listed twice by an earlier, interrupted run.
      stump::PrintError(
          "could not swap %s->%s. Could not find %s even though it was in the backup file %s. "
          "Skipping.",
          pair.Old, pair.New, pair.Old, LinkError("rename", old_file_, new_file_, e));
      return;
    }
    if (e != 0) {
      stump::PrintError("could not swap %s->%s. Skipping.", pair.Old, pair.New,
                        LinkError("rename", old_file_, new_file_, e));
      failed_++;
      return;
    }
    moved_++;
    progress::AddMoved();
    if (moved_ % kProgressEvery == 0) Progress(kProgressEvery);
    if (swapper_.SwapCh != nullptr) swapper_.SwapCh->Send(pair);
  }

  void Progress(uint64_t since_last) {
    stump::Print("%v: Migration worker has moved %d flatfs files and %d in total", stump::Now(),
                 since_last, moved_);
  }

  const CidSwapper& swapper_;
  const FlatFSBlockstore& fs_;
  SwapWorker generic_;
  uint64_t moved_ = 0;
  uint64_t failed_ = 0;
  // Paths reused from pair to pair.
  std::string old_dir_, old_file_, new_dir_, new_file_;
};

}  // namespace

WorkerCounts swapWorkerFlatFS(const CidSwapper& swapper, const FlatFSBlockstore& fs,
                              Channel<Swap>* swaps) {
  FlatFSWorker w(swapper, fs);
  return w.Run(swaps);
}

}  // namespace nolt::migration
