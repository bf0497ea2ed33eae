#include "stores/badgerds/engine.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/os_error.h"
#include "stores/badgerds/fs_env.h"
#include "stores/badgerds/engine_batch.h"
#include "stores/badgerds/engine_txn.h"
#include "stores/badgerds/expiry.h"

namespace nolt::badgerds {

const Error ErrKeyNotFound = Error::New("Key not found");
const Error ErrNoRewrite =
    Error::New("Value log GC attempt didn't result in any cleanup");
const Error ErrRejected = Error::New("Value log GC request rejected");
const Error ErrReadOnlyTxn =
    Error::New("No sets or deletes are allowed in a read-only transaction");

namespace {

constexpr char kExpiryFamily[] = "expiry";
constexpr char kSizesFamily[] = "sizes";
constexpr char kMetaFamily[] = "meta";
// In the meta family: the id of the sizes family once it is complete.
constexpr char kSizesCompleteKey[] = "sizes";

// Hands RocksDB's own log lines to the datastore's logger.
class LogAdapter : public rocksdb::Logger {
 public:
  LogAdapter(LogFunc log, LogLevel min)
      : rocksdb::Logger(ToInfoLogLevel(min)), log_(std::move(log)) {}

  // The same mapping sets the logger's threshold and DBOptions::info_log_level in Open, so the two
  // agree. kError, like a value outside the enum, ends at ERROR_LEVEL.
  static rocksdb::InfoLogLevel ToInfoLogLevel(LogLevel l) {
    switch (l) {
      case LogLevel::kDebug: return rocksdb::InfoLogLevel::DEBUG_LEVEL;
      case LogLevel::kInfo: return rocksdb::InfoLogLevel::INFO_LEVEL;
      case LogLevel::kWarn: return rocksdb::InfoLogLevel::WARN_LEVEL;
      case LogLevel::kError: break;
    }
    return rocksdb::InfoLogLevel::ERROR_LEVEL;
  }

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format,
            va_list ap) override {
    // Calling an empty std::function would throw, so without a log function the line is dropped
    // here.
    if (!log_ || level < GetInfoLogLevel()) return;
    char buf[1024];
    va_list copy;
    // The first pass uses up the va_list it is given, so it works on a copy and leaves ap for a
    // possible second pass.
    va_copy(copy, ap);
    const int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    // vsnprintf returns the full length without the closing zero. A text of 1023 bytes still fits
    // in buf; one of 1024 takes the second pass, which makes room for the zero and then cuts it
    // off.
    if (static_cast<size_t>(n) < sizeof(buf)) {
      text.assign(buf, n);
    } else {
      text.resize(n + 1);
      std::vsnprintf(text.data(), text.size(), format, ap);
      text.resize(n);
    }
    LogLevel l = LogLevel::kInfo;
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL: l = LogLevel::kDebug; break;
      case rocksdb::InfoLogLevel::INFO_LEVEL:
      case rocksdb::InfoLogLevel::HEADER_LEVEL: l = LogLevel::kInfo; break;
      case rocksdb::InfoLogLevel::WARN_LEVEL: l = LogLevel::kWarn; break;
      default: l = LogLevel::kError; break;
    }
    log_(l, text);
  }

 private:
  LogFunc log_;
};

// An empty text is not a number, so a bare "MANIFEST-" does not pass as a leftover below.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Files RocksDB may leave behind when creating a database was cut short,
// before its CURRENT file was written.
bool CreationLeftover(std::string_view name) {
  if (name == "LOCK" || name == "IDENTITY" || name.starts_with("LOG")) return true;
  if (name.ends_with(".dbtmp")) return true;
  // "MANIFEST-000001" counts as a leftover, while "MANIFEST-old" does not and makes the directory
  // foreign.
  for (std::string_view p : {"MANIFEST-", "OPTIONS-"}) {
    if (name.starts_with(p) && AllDigits(name.substr(p.size()))) return true;
  }
  return false;
}

// Refuses a directory that holds files but no database of this engine:
// creating a fresh database inside it would hide the data already there.
Error CheckForeignDirectory(FileSystem& fs, const std::string& dir) {
  FileInfo info;
  if (fs.Stat(dir, &info) || !info.is_dir()) return Error();  // missing: created later
  if (!fs.Stat(dir + "/CURRENT", &info)) return Error();
  bool foreign = false;
  Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
    foreign = !CreationLeftover(e.name);
    return !foreign;
  });
  if (err) return Error::Wrap(err, Format("reading %s: %v", dir, err));
  if (!foreign) return Error();
  return Error::New(Format("%s %s holds files that are not a database of this engine",
                           kUnsupportedVersionPrefix, dir));
}

// A migration must not take a missing disk for an empty store.
Error CheckExisting(FileSystem& fs, const std::string& dir) {
  FileInfo info;
  if (Error err = fs.Stat(dir, &info)) {
    if (!Is(err, ErrNotExist)) return err;
    return Error::New(Format(
        "badgerds store %s does not exist: is the disk that holds it mounted? Nothing was "
        "created",
        dir));
  }
  if (!info.is_dir()) return Error::New(Format("badgerds store %s is not a directory", dir));
  if (Error err = fs.Stat(dir + "/CURRENT", &info)) {
    if (!Is(err, ErrNotExist)) return err;
    return Error::New(Format(
        "badgerds store %s holds no database: is the disk that holds it mounted? Nothing was "
        "created",
        dir));
  }
  return Error();
}

// The options of the data family (the default one, holding the values)
// and of the small side families (expiry times, sizes, records).
struct FamilyOptions {
  rocksdb::ColumnFamilyOptions data;
  rocksdb::ColumnFamilyOptions side;
};

FamilyOptions TunedFamilyOptions(const EngineOptions& options) {
  FamilyOptions f;
  f.data.enable_blob_files = true;
  f.data.min_blob_size = static_cast<uint64_t>(std::max<int64_t>(options.value_threshold, 0));
  f.data.blob_file_size = static_cast<uint64_t>(std::max<int64_t>(options.value_log_file_size, 1));
  f.data.target_file_size_base = static_cast<uint64_t>(std::max<int64_t>(options.max_table_size, 1));
  // Value-log files are rewritten only by RunValueLogGC.
  f.data.enable_blob_garbage_collection = false;
  // Sized for rewriting many keys in a row with bounded memory: level-0
  // tables may pile up further before writes are slowed or stopped. None of
  // this changes the on-disk format.
  f.data.write_buffer_size = 16 << 20;
  f.data.max_write_buffer_number = 3;
  f.data.level0_slowdown_writes_trigger = 40;
  f.data.level0_stop_writes_trigger = 56;
  f.side.write_buffer_size = 4 << 20;
  f.side.level0_slowdown_writes_trigger = 40;
  f.side.level0_stop_writes_trigger = 56;
  return f;
}

bool IsSideFamily(const std::string& name) {
  return name == kExpiryFamily || name == kSizesFamily || name == kMetaFamily;
}

// The column families to open in `dir`: an existing database must be
// opened with all of its own, and this engine's are added where missing.
Error FamilyNames(FileSystem& fs, const rocksdb::DBOptions& db_options, const std::string& dir,
                  std::vector<std::string>* names) {
  FileInfo current;
  if (!fs.Stat(dir + "/CURRENT", &current)) {
    rocksdb::Status s = rocksdb::DB::ListColumnFamilies(db_options, dir, names);
    if (!s.ok()) return StatusError(s);
  }
  for (const char* want :
       {rocksdb::kDefaultColumnFamilyName.c_str(), kExpiryFamily, kSizesFamily, kMetaFamily}) {
    if (std::find(names->begin(), names->end(), want) == names->end()) names->push_back(want);
  }
  return Error();
}

}  // namespace

Error StatusError(const rocksdb::Status& s) {
  if (s.ok()) return Error();
  return Error::New(s.ToString());
}

Engine::Engine(EngineOptions options, LogFunc log)
    : options_(std::move(options)),
      log_(std::move(log)),
      write_options_(std::make_unique<rocksdb::WriteOptions>()) {
  write_options_->sync = options_.sync_writes;
}

Engine::~Engine() {
  if (db_ != nullptr) (void)Close();  // a caller who wants the outcome calls Close() first
}

Error Engine::Open(const std::string& dir, const EngineOptions& options, LogFunc log,
                   std::unique_ptr<Engine>* out) {
  FileSystem& fs = options.fs != nullptr ? *options.fs : PosixFileSystem();
  if (options.existing_only) {
    if (Error err = CheckExisting(fs, dir)) return err;
  }
  if (Error err = CheckForeignDirectory(fs, dir)) return err;
  std::unique_ptr<Engine> e(new Engine(options, std::move(log)));
  e->env_ = NewFsEnv(fs);
  const rocksdb::DBOptions db_options = e->DatabaseOptions();
  const FamilyOptions family_options = TunedFamilyOptions(options);
  if (!options.existing_only) {
    if (Error err = MkdirAll(fs, dir, 0755)) return err;
  }
  std::vector<std::string> names;
  if (Error err = FamilyNames(fs, db_options, dir, &names)) return err;
  if (Error err = e->OpenFamilies(db_options, family_options.data, family_options.side, dir,
                                  names)) {
    return err;
  }
  if (Error err = e->CompleteSizes(family_options.side)) return err;
  if (Error err = e->NoteExpiryTimes()) return err;
  *out = std::move(e);
  return Error();
}

rocksdb::DBOptions Engine::DatabaseOptions() const {
  rocksdb::DBOptions db_options;
  db_options.env = env_.get();
  db_options.create_if_missing = !options_.existing_only;
  db_options.create_missing_column_families = true;
  // The library would only log a failure to write its options file, which
  // it writes on every open: that is a failing disk, and the run stops.
  db_options.fail_if_options_file_error = true;
  db_options.info_log = std::make_shared<LogAdapter>(log_, options_.log_level);
  db_options.info_log_level = LogAdapter::ToInfoLogLevel(options_.log_level);
  db_options.wal_recovery_mode =
      options_.truncate ? rocksdb::WALRecoveryMode::kPointInTimeRecovery
                        : rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  // Compactions get more threads, for rewriting many keys in a row (see
  // TunedFamilyOptions).
  db_options.max_background_jobs = 4;
  return db_options;
}

Error Engine::OpenFamilies(const rocksdb::DBOptions& db_options,
                           const rocksdb::ColumnFamilyOptions& data_options,
                           const rocksdb::ColumnFamilyOptions& side_options,
                           const std::string& dir, const std::vector<std::string>& names) {
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const std::string& name : names) {
    families.emplace_back(name, IsSideFamily(name) ? side_options : data_options);
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* db = nullptr;
  rocksdb::Status s = rocksdb::TransactionDB::Open(
      rocksdb::Options(db_options, data_options), rocksdb::TransactionDBOptions(), dir,
      families, &handles, &db);
  if (!s.ok()) return StatusError(s);
  db_.reset(db);
  for (size_t i = 0; i < handles.size(); i++) {
    if (names[i] == rocksdb::kDefaultColumnFamilyName) {
      data_ = handles[i];
    } else if (names[i] == kExpiryFamily) {
      expiry_ = handles[i];
    } else if (names[i] == kSizesFamily) {
      sizes_ = handles[i];
    } else if (names[i] == kMetaFamily) {
      meta_ = handles[i];
    } else {
      db->DestroyColumnFamilyHandle(handles[i]);
    }
  }
  return Error();
}

Error Engine::NoteExpiryTimes() {
  // Readers consult expiry times only once there can be any.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), expiry_));
  it->SeekToFirst();
  if (it->Valid()) ttl_in_use_.store(true);
  // Unreadable expiry times must not make expired entries read as live.
  if (!it->status().ok()) return StatusError(it->status());
  return Error();
}

Error Engine::CompleteSizes(const rocksdb::ColumnFamilyOptions& side_options) {
  std::string recorded;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), meta_, kSizesCompleteKey, &recorded);
  if (!s.ok() && !s.IsNotFound()) return StatusError(s);
  if (s.ok() && recorded == EncodeUint64(sizes_->GetID())) return Error();

  // What the family holds may be a fill cut short: it starts over empty.
  // Dropping it is one synced change of the manifest; a new family gets a
  // new id, so the record of the old one cannot vouch for it.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), sizes_));
  it->SeekToFirst();
  const bool empty = !it->Valid();
  if (!it->status().ok()) return StatusError(it->status());
  it.reset();
  if (!empty) {
    s = db_->DropColumnFamily(sizes_);
    if (s.ok()) s = db_->DestroyColumnFamilyHandle(sizes_);
    if (!s.ok()) return StatusError(s);
    sizes_ = nullptr;
    s = db_->CreateColumnFamily(side_options, kSizesFamily, &sizes_);
    if (!s.ok()) return StatusError(s);
  }
  if (Error err = FillSizes()) return err;
  // The fill is durable before the record that vouches for it is written.
  if (Error err = Sync()) return err;
  rocksdb::WriteOptions synced;
  synced.sync = true;
  return Logged(db_->Put(synced, meta_, kSizesCompleteKey, EncodeUint64(sizes_->GetID())));
}

Error Engine::FillSizes() {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), data_));
  // Synced once, by the caller, when the whole fill is written.
  const rocksdb::WriteOptions unsynced;
  rocksdb::WriteBatch batch;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    rocksdb::Status s = batch.Put(sizes_, it->key(), EncodeUint64(it->value().size()));
    if (s.ok() && batch.Count() >= 1000) {
      s = db_->Write(unsynced, &batch);
      batch.Clear();
    }
    if (!s.ok()) return Logged(s);
  }
  if (!it->status().ok()) return StatusError(it->status());
  return Logged(db_->Write(unsynced, &batch));
}

std::unique_ptr<EngineTxn> Engine::NewTransaction(bool update, bool snapshot) {
  return std::unique_ptr<EngineTxn>(new EngineTxn(this, update, snapshot));
}

std::unique_ptr<EngineBatch> Engine::NewWriteBatch() {
  return std::unique_ptr<EngineBatch>(new EngineBatch(this));
}

Error Engine::RunValueLogGC(double discard_ratio) {
  if (discard_ratio <= 0 || discard_ratio >= 1) {
    return Error::New(Format("invalid discard ratio %v", discard_ratio));
  }
  // A BlockGC that comes just after this check still takes effect: it pauses manual compaction, so
  // CompactRange below fails and the answer is ErrRejected.
  if (gc_blocked_.load()) return ErrRejected;
  bool idle = false;
  if (!gc_running_.compare_exchange_strong(idle, true)) return ErrRejected;
  // Clears the flag on every way out; a flag left set would reject all later collections.
  struct Done {
    std::atomic<bool>* flag;
    ~Done() { flag->store(false); }
  } done{&gc_running_};

  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(data_, &meta);
  std::vector<rocksdb::BlobMetaData> files = meta.blob_files;
  // Blob file numbers grow over time, so this puts the oldest first, the end from which the age
  // cutoff counts.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.blob_file_number < b.blob_file_number;
  });
  // The newest file whose garbage share reaches the ratio; it and every
  // older file get rewritten.
  size_t upto = 0;
  // The loop does not stop at the first match, so the last one counts. With a ratio of 0.5 and
  // garbage shares of 10%, 60% and 20%, upto becomes 2 and the first two files are rewritten. An
  // empty file is skipped, since 0 >= 0 would otherwise match.
  for (size_t i = 0; i < files.size(); i++) {
    const auto& f = files[i];
    if (f.total_blob_bytes > 0 &&
        static_cast<double>(f.garbage_blob_bytes) >=
            discard_ratio * static_cast<double>(f.total_blob_bytes)) {
      upto = i + 1;
    }
  }
  if (upto == 0) return ErrNoRewrite;

  rocksdb::CompactRangeOptions cro;
  // Forces blob collection for this one compaction although the family's options turn it off.
  cro.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
  // RocksDB turns this fraction back into a file count by rounding down. The small addition keeps,
  // say, 1/49 times 49 from coming out just below 1 and selecting no file.
  cro.blob_garbage_collection_age_cutoff =
      std::min(1.0, static_cast<double>(upto) / static_cast<double>(files.size()) + 1e-9);
  // Every table must be rewritten so that each reference to an old file moves.
  cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  rocksdb::Status s = db_->CompactRange(cro, data_, nullptr, nullptr);
  // A rewrite cut short by closing is reported as a rejection, not as a database failure.
  if (s.IsManualCompactionPaused() || (gc_blocked_.load() && !s.ok())) return ErrRejected;
  return StatusError(s);
}

Error Engine::Sync() {
  if (Error err = LogFailed()) return err;
  return Logged(db_->SyncWAL());
}

Error Engine::Logged(const rocksdb::Status& s) {
  Error err = StatusError(s);
  if (!s.IsIOError() && !s.IsCorruption()) return err;
  std::lock_guard<std::mutex> l(log_mu_);
  if (!log_failed_) log_failed_ = err;
  return err;
}

Error Engine::LogFailed() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return log_failed_;
}

void Engine::Size(uint64_t* tree, uint64_t* vlog) {
  *tree = 0;
  *vlog = 0;
  for (rocksdb::ColumnFamilyHandle* cf : {data_, expiry_, sizes_, meta_}) {
    uint64_t v = 0;
    if (db_->GetIntProperty(cf, rocksdb::DB::Properties::kTotalSstFilesSize, &v)) *tree += v;
    v = 0;
    if (db_->GetIntProperty(cf, rocksdb::DB::Properties::kTotalBlobFileSize, &v)) *vlog += v;
  }
}

void Engine::BlockGC() {
  // Set before the pause, so that a rewrite failing because of it already finds the flag set.
  gc_blocked_.store(true);
  // Stops a rewrite in progress so that closing need not wait for it.
  if (db_ != nullptr) db_->DisableManualCompaction();
}

void Engine::Register(EngineTxn* t) {
  std::lock_guard<std::mutex> l(txns_mu_);
  txns_.insert(t);
}

// The lock is shared with Close, so a transaction is taken off the set either here or there, and
// the result tells the caller which.
bool Engine::Forget(EngineTxn* t) {
  std::lock_guard<std::mutex> l(txns_mu_);
  return txns_.erase(t) > 0;
}

Error Engine::Close() {
  if (db_ == nullptr) return Error();
  BlockGC();
  {
    std::lock_guard<std::mutex> l(txns_mu_);
    for (EngineTxn* t : txns_) t->End();
    txns_.clear();
  }
  // Writes that were not synced one by one become durable before the
  // database goes away, and a failure of the log before is reported again;
  // a failure here is the caller's to know.
  Error err = Sync();
  rocksdb::Status s;
  if (!err && options_.compact_l0_on_close) {
    rocksdb::CompactRangeOptions cro;
    db_->EnableManualCompaction();
    s = db_->CompactRange(cro, data_, nullptr, nullptr);
  }
  for (rocksdb::ColumnFamilyHandle** cf : {&data_, &expiry_, &sizes_, &meta_}) {
    if (*cf != nullptr) {
      rocksdb::Status ds = db_->DestroyColumnFamilyHandle(*cf);
      if (s.ok()) s = ds;
      *cf = nullptr;
    }
  }
  rocksdb::Status cs = db_->Close();
  if (s.ok()) s = cs;
  db_.reset();
  if (err) return err;
  return StatusError(s);
}

}  // namespace nolt::badgerds
