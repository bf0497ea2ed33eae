#include "stores/flatfs/walk.h"

#include <vector>

#include "base/filepath.h"
#include "base/os_error.h"
#include "datastore/key.h"
#include "datastore/query/naive.h"
#include "log/log.h"
#include "stores/flatfs/disk_usage.h"
#include "stores/flatfs/layout.h"
#include "stores/flatfs/retry.h"

namespace nolt::flatfs {

namespace {

const log::Logger& Log() { return log::GetLogger("flatfs"); }

// The store's own files in its root; with a shard parameter of 0 the root
// also holds value files, and these names must not be reported as odd.
bool IsStoreFile(std::string_view name) {
  return name == "SHARDING" || name == "_README" || name == DiskUsageFile;
}

class Walker {
 public:
  Walker(FileSystem& fs, std::string root, ShardIdV1 shard, const query::Query& q,
         query::ProcessGroup& proc, Channel<query::Result>& out)
      : fs_(fs),
        root_(std::move(root)),
        shard_(std::move(shard)),
        keys_only_(q.keys_only),
        sizes_(q.returns_sizes),
        proc_(proc),
        out_(out) {}

  // Returns an error when the walk fails; a stop requested by the
  // consumer is not an error.
  Error Run() {
    // Shard directories are walked after the listing is done, so that at
    // most one directory stream is open per level.
    std::vector<std::string> dirs;
    const bool root_values = shard_.param() == 0;
    Error err = fs_.ReadDir(root_, [&](const DirEntry& e) {
      if (e.name.empty() || e.name[0] == '.') return true;
      if (e.is_dir) {
        dirs.emplace_back(e.name);
        return true;
      }
      // The shard function names the root itself: its value files are
      // listed too, or a store with a parameter of 0 would look empty.
      if (root_values && !IsStoreFile(e.name)) return Emit(root_, e.name);
      return true;
    });
    if (err) return err;
    if (stopped_) return Error();
    for (const std::string& name : dirs) {
      if (Error err = WalkShard(JoinPath(root_, name))) return err;
      if (stopped_ || proc_.IsClosing()) return Error();
    }
    return Error();
  }

 private:
  Error WalkShard(const std::string& dir) {
    Error err = fs_.ReadDir(dir, [&](const DirEntry& e) {
      if (e.name.empty() || e.name[0] == '.') return true;
      return Emit(dir, e.name);
    });
    // Removed since the root was listed: nothing of it to list.
    if (Is(err, ErrNotExist)) return Error();
    return err;
  }

  // Sends the result for one file name (with its error when it could not
  // be read); false when the consumer closed.
  bool Emit(const std::string& dir, std::string_view name) {
    query::Result r;
    bool warn = false;
    if (!DecodeFileName(name, &r.key, &warn)) {
      if (warn) Log().Warn("failed to decode flatfs filename", {{"file", name}});
      return true;
    }
    r.size = 0;
    if (!keys_only_) {
      path_ = JoinPath(dir, name);
      Error err = ReadFileRetrying(fs_, path_, &r.value);
      if (Is(err, ErrNotExist)) return true;  // deleted since it was listed
      if (err) {
        r.error = err;  // this entry's result; the walk goes on
      } else {
        r.size = static_cast<int64_t>(r.value.size());
      }
    } else if (sizes_) {
      path_ = JoinPath(dir, name);
      FileInfo info;
      Error err = fs_.Stat(path_, &info);
      if (Is(err, ErrNotExist)) return true;
      if (err) {
        r.error = err;
      } else {
        r.size = info.size;
      }
    }
    if (!out_.Send(std::move(r), proc_.Closing())) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  FileSystem& fs_;
  const std::string root_;
  const ShardIdV1 shard_;
  const bool keys_only_;
  const bool sizes_;
  query::ProcessGroup& proc_;
  Channel<query::Result>& out_;
  std::string path_;
  bool stopped_ = false;
};

}  // namespace

query::ResultsPtr QueryTree(FileSystem& fs, const std::string& root, const ShardIdV1& shard,
                            const query::Query& q) {
  const std::string prefix = NewKey(q.prefix).String();
  if (prefix != "/") {
    Log().Warn("flatfs was queried with a key prefix but flatfs only supports keys at the root",
               {{"prefix", q.prefix}, {"query", q.String()}});
    return query::ResultsWithEntries(q, {});
  }
  query::ResultBuilder b = query::NewResultBuilder(q);
  b.process->Go([&fs, root, shard, q, out = b.output](query::ProcessGroup& proc) {
    Walker w(fs, root, shard, q, proc, *out);
    if (Error err = w.Run()) {
      // The listing is incomplete: its last result says so, so that no
      // consumer takes it for the whole store.
      if (!proc.IsClosing()) {
        out->Send(query::Result(Errorf("walk failed: %w", err)), proc.Closing());
      }
    }
  });
  b.process->CloseAfterChildren();
  return query::NaiveQueryApply(q, b.Results());
}

}  // namespace nolt::flatfs
