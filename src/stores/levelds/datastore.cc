#include "stores/levelds/datastore.h"

#include <leveldb/helpers/memenv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/format.h"
#include "stores/levelds/batch.h"
#include "stores/levelds/transaction.h"

namespace nolt::levelds {

namespace {

// The name of the database inside the in-memory storage.
constexpr char kMemoryName[] = "/leveldb-memory";

leveldb::Options LibraryOptions(const Options& o) {
  leveldb::Options lo;
  lo.create_if_missing = !o.read_only;
  lo.error_if_exists = false;
  switch (o.compression) {
    case Compression::kNone: lo.compression = leveldb::kNoCompression; break;
    case Compression::kSnappy: lo.compression = leveldb::kSnappyCompression; break;
    case Compression::kDefault: break;
  }
  return lo;
}

Error OpenOnDisk(const std::string& path, const Options& o, leveldb::DB** db) {
  leveldb::Options lo = LibraryOptions(o);
  if (!o.read_only) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error::New(Format("mkdir %s: %s", path, ec.message()));
  }
  leveldb::Status s = leveldb::DB::Open(lo, path, db);
  if (s.IsCorruption() && !o.read_only) {
    // A damaged database is repaired once, then opened again.
    s = leveldb::RepairDB(path, lo);
    if (!s.ok()) return StatusError(s);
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
    if (Error err = OpenOnDisk(path, o, &db)) return err;
  } else {
    shared->mem_env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
    leveldb::Options lo = LibraryOptions(o);
    lo.create_if_missing = true;
    lo.env = shared->mem_env.get();
    if (Error err = StatusError(leveldb::DB::Open(lo, kMemoryName, &db))) return err;
  }
  shared->db.reset(db);
  out->reset(new Datastore(std::move(shared), path));
  return Error();
}

Datastore::Datastore(std::shared_ptr<Shared> shared, std::string path)
    : shared_(shared),
      accessor_(shared, std::make_shared<DbOps>(shared), /*sync_writes=*/true),
      path_(std::move(path)) {}

Datastore::~Datastore() {
  std::unique_lock<std::shared_mutex> l(shared_->close_lk);
  if (!shared_->closed) shared_->CloseLocked();
}

Error Datastore::Close() {
  shared_->closing.store(true);
  std::unique_lock<std::shared_mutex> l(shared_->close_lk);
  if (shared_->closed) return ErrClosed;
  // The library reports no error of its own when closing.
  shared_->CloseLocked();
  return Error();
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
  namespace fs = std::filesystem;
  // Every entry counts with its own size, the directories included.
  uint64_t total = 0;
  auto add = [&](const fs::path& p) -> Error {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      return Error::New(Format("lstat %s: %s", p.string(), std::strerror(errno)));
    }
    total += static_cast<uint64_t>(st.st_size);
    return Error();
  };
  if (Error err = add(path_)) return err;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (Error err = add(it->path())) return err;
  }
  if (ec) return Error::New(Format("walking %s: %s", path_, ec.message()));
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
