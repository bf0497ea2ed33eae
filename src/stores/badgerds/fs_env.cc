#include "stores/badgerds/fs_env.h"

#include <rocksdb/file_system.h>

#include <string>

#include "base/filepath.h"
#include "base/os_error.h"

namespace nolt::badgerds {

namespace {

class DurableRename final : public rocksdb::FileSystemWrapper {
 public:
  explicit DurableRename(nolt::FileSystem& fs)
      : FileSystemWrapper(rocksdb::FileSystem::Default()), fs_(fs) {}

  const char* Name() const override { return "NoltDurableRename"; }

  rocksdb::IOStatus RenameFile(const std::string& from, const std::string& to,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->RenameFile(from, to, options, dbg);
    if (!s.ok()) return s;
    Error err = fs_.SyncDir(DirName(to));
    // A directory that cannot be synced at all gives no order to keep.
    if (!err || Is(err, ErrDirSyncUnsupported)) return rocksdb::IOStatus::OK();
    return rocksdb::IOStatus::IOError(err.message());
  }

 private:
  nolt::FileSystem& fs_;
};

}  // namespace

std::unique_ptr<rocksdb::Env> NewDurableRenameEnv(FileSystem& fs) {
  return rocksdb::NewCompositeEnv(std::make_shared<DurableRename>(fs));
}

}  // namespace nolt::badgerds
