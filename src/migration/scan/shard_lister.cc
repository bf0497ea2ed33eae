// The direct listing of the flat-file store's shard directories.
#include "migration/scan/shard_lister.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/os_error.h"
#include "base/task_group.h"
#include "log/log.h"
#include "migration/common/errors.h"
#include "migration/common/prefixes.h"
#include "migration/scan/classify_key.h"
#include "migration/scan/line_sink.h"
#include "progress/progress.h"
#include "stores/flatfs/disk_usage.h"
#include "stores/flatfs/layout.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// Entries between two looks at the context inside one directory.
constexpr uint64_t kCheckEvery = 1024;

// The store's own files in its root (as its query knows them).
bool IsStoreFile(std::string_view name) {
  return name == "SHARDING" || name == "_README" || name == flatfs::DiskUsageFile;
}

// The direct listing: the root once, then its shard directories shared out
// among the tasks. It yields what the store's own query yields, names
// decoded the same way, in no particular order.
class ShardLister {
 public:
  ShardLister(const ScanOptions& opts, FileSystem& fs, std::string root, bool root_values,
              BufferedWriter* writer, const ListedKeys* listed)
      : opts_(opts), fs_(fs), root_(std::move(root)), root_values_(root_values) {
    shared_.writer = writer;
    shared_.listed = listed != nullptr && listed->size() > 0 ? listed : nullptr;
  }

  Error Run(PrefixFound* out) {
    std::vector<std::string> dirs;
    {
      Task t(this);
      Error err = fs_.ReadDir(root_, [&](const DirEntry& e) {
        if (e.name.empty() || e.name[0] == '.') return true;
        if (e.is_dir) {
          dirs.emplace_back(e.name);
          return true;
        }
        // With a shard parameter of 0 the root holds value files too.
        if (root_values_ && !IsStoreFile(e.name)) t.Name(e.name);
        return true;
      });
      t.Done();
      if (err) Fail(err);
    }
    if (!failed()) {
      dirs_ = &dirs;
      const int64_t extra = (opts_.workers < 1 ? 1 : opts_.workers) - 1;
      TaskGroup tasks;
      for (int64_t i = 0; i < extra && static_cast<size_t>(i) + 1 < dirs.size(); i++) {
        try {
          tasks.Go([this] { ListShards(); });
        } catch (const std::system_error& e) {
          // Fewer tasks list the same directories.
          stump::PrintVerbose("  - scan task %d not started: %s", i + 2, e.what());
          break;
        }
      }
      ListShards();
      (void)tasks.Wait();  // the tasks report through Fail and their sinks
    }
    for (Counts& c : counts_) {
      out->version1 += c.version1;
      out->lines.appended += c.lines.appended;
      out->lines.listed += c.lines.listed;
      for (const Key& k : c.lines.sample.keys()) out->lines.sample.Add(k);
    }
    if (failed()) {
      stump::PrintError(Errorf("walk failed: %w", err_));
      return ErrWorkersFailed;
    }
    return Error();
  }

 private:
  struct Counts {
    uint64_t version1 = 0;
    WrittenLines lines;
  };

  // One task's state: its sink, its scratch buffers and its counts, which
  // reach the status line once per directory.
  class Task {
   public:
    explicit Task(ShardLister* l) : l_(l), sink_(&l->shared_) {
      key_.assign(BlocksPrefix().String());
      base_ = key_.size();
    }

    // One listed file name; false when the listing is to stop.
    bool Name(std::string_view name) {
      if ((++seen_ % kCheckEvery) == 0 && l_->Stopped()) return false;
      bool warn = false;
      if (!flatfs::DecodeFileName(name, &text_, &warn)) {
        if (warn) log::GetLogger("flatfs").Warn("failed to decode flatfs filename", {{"file", name}});
        return true;
      }
      scanned_++;
      // "/X" below "/blocks" is clean unless X is empty ("/blocks/").
      key_.resize(base_);
      if (text_.size() > 1) key_.append(text_);
      const KeyKind kind = ClassifyKey(key_, &scratch_);
      if (kind == KeyKind::kNotACid) {
        stump::PrintVerbose("could not parse %s as a Cid", key_);
        return true;
      }
      if (kind == KeyKind::kVersion0) return true;
      version1_++;
      sink_.Add(key_);
      return true;
    }

    // Passes the counts on since the last call.
    void Tick() {
      progress::AddScanned(scanned_);
      progress::AddVersion1(version1_);
      total1_ += version1_;
      scanned_ = version1_ = 0;
    }

    // The task's end: writes its lines, keeps its counts.
    void Done() {
      Tick();
      sink_.Flush();
      std::lock_guard<std::mutex> l(l_->mu_);
      l_->counts_.push_back(Counts{total1_, std::move(sink_.lines())});
    }

   private:
    ShardLister* l_;
    LineSink sink_;
    std::string text_, key_, scratch_;
    size_t base_ = 0;
    uint64_t seen_ = 0, scanned_ = 0, version1_ = 0, total1_ = 0;
  };

  void ListShards() {
    Task t(this);
    std::string dir;
    for (size_t i = next_++; i < dirs_->size() && !Stopped(); i = next_++) {
      dir = JoinPath(root_, (*dirs_)[i]);
      Error err = fs_.ReadDir(dir, [&](const DirEntry& e) {
        if (e.name.empty() || e.name[0] == '.') return true;
        return t.Name(e.name);
      });
      t.Tick();
      // Removed since the root was listed: nothing of it to list.
      if (err && !Is(err, ErrNotExist)) {
        Fail(err);
        break;
      }
    }
    t.Done();
  }

  bool Stopped() const {
    return failed_.load(std::memory_order_relaxed) || (opts_.ctx && opts_.ctx->Done());
  }
  bool failed() const { return failed_.load(); }
  void Fail(const Error& err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!failed_.exchange(true)) err_ = err;
  }

  const ScanOptions& opts_;
  FileSystem& fs_;
  const std::string root_;
  const bool root_values_;
  LineSink::Shared shared_;
  const std::vector<std::string>* dirs_ = nullptr;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;  // guards err_, counts_
  Error err_;
  std::vector<Counts> counts_;
};

}  // namespace

Error ScanShards(const ScanOptions& opts, FileSystem& fs, const std::string& root,
                 bool root_values, BufferedWriter* writer, const ListedKeys* listed,
                 PrefixFound* out) {
  ShardLister lister(opts, fs, root, root_values, writer, listed);
  return lister.Run(out);
}

}  // namespace nolt::migration
