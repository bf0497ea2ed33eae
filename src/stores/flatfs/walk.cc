#include "stores/flatfs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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

// Closes a directory stream on destruction.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool IsDir(const std::string& parent, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  const std::string path = JoinPath(parent, e->d_name);
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The store's own files in its root; with a shard parameter of 0 the root
// also holds value files, and these names must not be reported as odd.
bool IsStoreFile(std::string_view name) {
  return name == "SHARDING" || name == "_README" || name == DiskUsageFile;
}

class Walker {
 public:
  Walker(std::string root, ShardIdV1 shard, const query::Query& q, query::ProcessGroup& proc,
         Channel<query::Result>& out)
      : root_(std::move(root)),
        shard_(std::move(shard)),
        keys_only_(q.keys_only),
        sizes_(q.returns_sizes),
        proc_(proc),
        out_(out) {}

  // Returns an error when the walk fails; a stop requested by the
  // consumer is not an error.
  Error Run() {
    DirPtr d(::opendir(root_.c_str()));
    if (!d) return PathError("open", root_, errno);
    // Shard directories are walked after the listing is done, so that at
    // most one directory stream is open per level.
    std::vector<std::string> dirs;
    const bool root_values = shard_.param() == 0;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return PathError("readdirent", root_, errno);
        break;
      }
      std::string_view name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      if (IsDir(root_, e)) {
        dirs.emplace_back(name);
      } else if (root_values && !IsStoreFile(name)) {
        // The shard function names the root itself: its value files are
        // listed too, or a store with a parameter of 0 would look empty.
        if (!Emit(root_, name)) return Error();
      }
    }
    d.reset();
    for (const std::string& name : dirs) {
      if (Error err = WalkShard(JoinPath(root_, name))) return err;
      if (stopped_ || proc_.IsClosing()) return Error();
    }
    return Error();
  }

 private:
  Error WalkShard(const std::string& dir) {
    DirPtr d(::opendir(dir.c_str()));
    if (!d) {
      if (errno == ENOENT) return Error();
      return PathError("open", dir, errno);
    }
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return PathError("readdirent", dir, errno);
        return Error();
      }
      std::string_view name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      if (!Emit(dir, name)) return Error();
    }
  }

  // Sends the result for one file name; false when the consumer closed.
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
      Error err = ReadFileRetrying(path_, &r.value);
      if (err) {
        r.error = err;
        r.value.clear();
      } else {
        r.size = static_cast<int64_t>(r.value.size());
      }
    } else if (sizes_) {
      path_ = JoinPath(dir, name);
      struct stat st;
      if (::stat(path_.c_str(), &st) == 0) {
        r.size = st.st_size;
      } else {
        r.error = PathError("stat", path_, errno);
      }
    }
    if (!out_.Send(std::move(r), proc_.Closing())) {
      stopped_ = true;
      return false;
    }
    return true;
  }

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

query::ResultsPtr QueryTree(const std::string& root, const ShardIdV1& shard,
                            const query::Query& q) {
  const std::string prefix = NewKey(q.prefix).String();
  if (prefix != "/") {
    Log().Warn("flatfs was queried with a key prefix but flatfs only supports keys at the root",
               {{"prefix", q.prefix}, {"query", q.String()}});
    return query::ResultsWithEntries(q, {});
  }
  query::ResultBuilder b = query::NewResultBuilder(q);
  b.process->Go([root, shard, q, out = b.output](query::ProcessGroup& proc) {
    Walker w(root, shard, q, proc, *out);
    if (Error err = w.Run()) {
      if (!proc.IsClosing()) {
        out->Send(query::Result(Error::New("walk failed: " + err.message())), proc.Closing());
      }
    }
  });
  b.process->CloseAfterChildren();
  return query::NaiveQueryApply(q, b.Results());
}

}  // namespace nolt::flatfs
