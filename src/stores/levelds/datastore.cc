#include "stores/levelds/datastore.h"

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <functional>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "base/os_error.h"
#include "log/log.h"
#include "stores/levelds/batch.h"
#include "stores/levelds/env.h"
#include "stores/levelds/transaction.h"

namespace nolt::levelds {

namespace {

// The name of the database inside the in-memory storage.
constexpr char kMemoryName[] = "/leveldb-memory";
// Lines of the library's repair report that are printed; the rest stay in
// its LOG file.
constexpr size_t kMaxReportLines = 20;

log::Logger& Log() { return log::GetLogger("levelds"); }

// `env` holds the database's files (FsEnv) or its memory.
leveldb::Options LibraryOptions(const Options& o, leveldb::Env* env) {
  leveldb::Options lo;
  lo.create_if_missing = !o.read_only && !o.existing_only;
  lo.error_if_exists = false;
  // Without this the library skips a log it cannot read while opening,
  // and deletes it afterwards: the last writes would be gone unreported.
  // A log cut short by a crash still opens: its torn tail is not an error.
  lo.paranoid_checks = true;
  lo.env = env;
  lo.write_buffer_size = o.write_buffer_size;
  lo.max_file_size = o.max_file_size;
  switch (o.compression) {
    case Compression::kNone: lo.compression = leveldb::kNoCompression; break;
    case Compression::kSnappy: lo.compression = leveldb::kSnappyCompression; break;
    case Compression::kDefault: break;
  }
  return lo;
}

// Passes the library's log lines on to its LOG file and keeps the first
// ones, so that what a repair did can be reported.
class RecordingLogger : public leveldb::Logger {
 public:
  explicit RecordingLogger(std::unique_ptr<leveldb::Logger> file) : file_(std::move(file)) {}

  void Logv(const char* format, std::va_list ap) override {
    char buf[512];
    std::va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (file_ != nullptr) file_->Logv(format, ap);
    if (n < 0) return;
    std::lock_guard<std::mutex> l(mu_);
    if (lines_.size() < kMaxReportLines) {
      lines_.emplace_back(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
    } else {
      more_++;
    }
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  size_t more() const {
    std::lock_guard<std::mutex> l(mu_);
    return more_;
  }

 private:
  std::unique_ptr<leveldb::Logger> file_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t more_ = 0;
};

// A migration must not take a missing disk for an empty store: it would
// create a fresh database there and find nothing to move.
Error CheckExisting(FileSystem& fs, const std::string& path) {
  FileInfo info;
  if (Error err = fs.Stat(path, &info)) {
    if (Is(err, ErrNotExist)) {
      return Error::New(Format(
          "leveldb store %s does not exist: is the disk that holds it mounted? Nothing was "
          "created",
          path));
    }
    return err;
  }
  if (!info.is_dir()) return Error::New(Format("leveldb store %s is not a directory", path));
  const std::string current = path + "/CURRENT";
  if (Error err = fs.Stat(current, &info)) {
    if (Is(err, ErrNotExist)) {
      return Error::New(Format(
          "leveldb store %s holds no database: is the disk that holds it mounted? Nothing was "
          "created",
          path));
    }
    return err;
  }
  return Error();
}

// Runs the library's recovery after `why` made opening fail, and reports
// on standard error that it happened and what the library said it did
// (dropped records, set-aside files), before the store is used.
Error Repair(const std::string& path, leveldb::Options lo, const leveldb::Status& why) {
  leveldb::Env* env = lo.env;
  const std::string log_file = path + "/LOG";
  // As the library does with its own LOG: keep the previous one.
  (void)env->RenameFile(log_file, log_file + ".old");  // a missing LOG is fine
  leveldb::Logger* file = nullptr;
  if (!env->NewLogger(log_file, &file).ok()) file = nullptr;  // report on stderr only
  RecordingLogger rec{std::unique_ptr<leveldb::Logger>(file)};
  lo.info_log = &rec;
  const leveldb::Status s = leveldb::RepairDB(path, lo);

  Log().Errorf("leveldb store %s could not be opened (%s); %s. The library reported:", path,
               why.ToString(), s.ok() ? "it was repaired, and data may have been lost"
                                      : "repairing it failed");
  for (const std::string& line : rec.lines()) Log().Errorf("  %s", line);
  if (rec.more() > 0) Log().Errorf("  ... %d more lines in %s", rec.more(), log_file);
  if (!s.ok()) return Error::New(Format("repairing leveldb store %s: %s", path, s.ToString()));
  return Error();
}

Error OpenOnDisk(const std::string& path, const Options& o, leveldb::Env* env, leveldb::DB** db) {
  FileSystem& fs = o.fs != nullptr ? *o.fs : PosixFileSystem();
  leveldb::Options lo = LibraryOptions(o, env);
  if (o.existing_only) {
    if (Error err = CheckExisting(fs, path)) return err;
  } else if (!o.read_only) {
    if (Error err = MkdirAll(fs, path, 0755)) return err;
  }
  leveldb::Status s = leveldb::DB::Open(lo, path, db);
  if (s.IsCorruption() && !o.read_only) {
    // A damaged database is repaired once, then opened again.
    if (Error err = Repair(path, lo, s)) return err;
    s = leveldb::DB::Open(lo, path, db);
  }
  return StatusError(s);
}

}  // namespace

Error NewDatastore(const std::string& path, const Options* options,
                   std::shared_ptr<Datastore>* out) {
  const Options o = options != nullptr ? *options : Options();
  auto shared = std::make_shared<Shared>();
  leveldb::DB* db = nullptr;
  if (!path.empty()) {
    leveldb::Env* env = o.env;
    if (env == nullptr) {
      shared->file_env = std::make_unique<FsEnv>(o.fs != nullptr ? *o.fs : PosixFileSystem());
      env = shared->file_env.get();
    }
    if (Error err = OpenOnDisk(path, o, env, &db)) return err;
  } else {
    shared->mem_env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
    leveldb::Options lo = LibraryOptions(o, shared->mem_env.get());
    lo.create_if_missing = true;
    if (Error err = StatusError(leveldb::DB::Open(lo, kMemoryName, &db))) return err;
  }
  shared->db.reset(db);
  out->reset(new Datastore(std::move(shared), path, o.fs != nullptr ? *o.fs : PosixFileSystem()));
  return Error();
}

Datastore::Datastore(std::shared_ptr<Shared> shared, std::string path, FileSystem& fs)
    : shared_(shared),
      accessor_(shared, std::make_shared<DbOps>(shared), /*sync_writes=*/true),
      path_(std::move(path)),
      fs_(fs) {}

Datastore::~Datastore() {
  std::unique_lock<std::shared_mutex> l(shared_->close_lk);
  if (!shared_->closed) shared_->CloseLocked();
}

Error Datastore::Close() {
  shared_->closing.store(true);
  std::unique_lock<std::shared_mutex> l(shared_->close_lk);
  if (shared_->closed) return ErrClosed;
  // The library reports nothing when closing; a last synced write brings
  // out a failure it met in the background (a compaction that could not
  // write), which would otherwise go unnoticed.
  leveldb::WriteBatch empty;
  leveldb::WriteOptions wo;
  wo.sync = true;
  const leveldb::Status s = shared_->db->Write(wo, &empty);
  shared_->CloseLocked();
  return StatusError(s);
}

Error Datastore::Sync(const Key&) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  // An empty synced write: the library syncs its log, and with it every
  // write before this one.
  leveldb::WriteBatch empty;
  leveldb::WriteOptions wo;
  wo.sync = true;
  return StatusError(shared_->db->Write(wo, &empty));
}

Error Datastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  *batch = std::make_unique<LevelDBBatch>(shared_, /*sync_writes=*/true);
  return Error();
}

Error Datastore::DiskUsage(uint64_t* bytes) {
  *bytes = 0;
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  if (path_.empty()) return Error();
  // Every entry counts with its own size, the directories included.
  uint64_t total = 0;
  std::function<Error(const std::string&)> add = [&](const std::string& p) -> Error {
    FileInfo info;
    if (Error err = fs_.Lstat(p, &info)) return err;
    total += static_cast<uint64_t>(info.size);
    if (!info.is_dir()) return Error();
    std::vector<std::string> names;
    Error err = fs_.ReadDir(p, [&](const DirEntry& e) {
      names.emplace_back(e.name);
      return true;
    });
    if (err) return err;
    for (const std::string& name : names) {
      if (Error sub = add(p + "/" + name)) return sub;
    }
    return Error();
  };
  if (Error err = add(path_)) return err;
  *bytes = total;
  return Error();
}

Error Datastore::NewTransaction(bool, std::unique_ptr<Txn>* txn) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  *txn = std::make_unique<Transaction>(shared_);
  return Error();
}

DatastoreInfo Datastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "levelds";
  info.properties["path"] = path_;
  return info;
}

}  // namespace nolt::levelds
