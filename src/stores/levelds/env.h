// FsEnv: the Env the store hands LevelDB, over base::FileSystem, so that
// the library's own files (tables, logs, manifests, CURRENT) go through the
// same seam as every other file of the tool, and a test's failing wrapper
// reaches them.
//
// Beyond forwarding, it makes each RenameFile durable before it returns:
// the library points CURRENT at a new manifest by a rename and then
// deletes the files the old manifest named, so the rename must be on disk
// first or a power cut can leave the old manifest with its log gone (the
// one rename left unsynced sets the information log aside as "LOG.old"). Like
// the library's own POSIX Env, syncing a MANIFEST file syncs its directory
// first, so the tables the manifest names are durable before it is.
// Appends are buffered (64 KiB); a table's Flush keeps its buffer, since
// the library reads a table only after syncing and closing it.
//
// A failed sync is never trusted again: after the first failed sync of a
// file or of the directory (the one after a rename included), every later
// sync, rename and removal of this Env fails with that error. A removal
// after it could take a file that only the unsynced state no longer needs
// (the library deletes the old manifest's files once CURRENT is renamed,
// and the new manifest itself when the rename reports a failure, although
// CURRENT already names it), and the library must stop rather than go on.
//
// Left to the library's default Env: threads, the clock, the lock on the
// LOCK file (the library's own record lock, as the node's library takes
// it) and the information LOG, which holds nothing the data relies on.
//
// Safe for concurrent use, as the library requires of an Env.
#ifndef NOLT_STORES_LEVELDS_ENV_H_
#define NOLT_STORES_LEVELDS_ENV_H_

#include <leveldb/env.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"

namespace nolt::levelds {

class FsEnv final : public leveldb::EnvWrapper {
 public:
  // `fs` must outlive this.
  explicit FsEnv(FileSystem& fs);

  leveldb::Status NewSequentialFile(const std::string& name,
                                    leveldb::SequentialFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override;
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** result) override;
  bool FileExists(const std::string& name) override;
  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* result) override;
  leveldb::Status RemoveFile(const std::string& name) override;
  leveldb::Status CreateDir(const std::string& dir) override;
  leveldb::Status RemoveDir(const std::string& dir) override;
  leveldb::Status GetFileSize(const std::string& name, uint64_t* size) override;
  // Renames, then syncs the target's directory; a failed sync is the
  // rename's failure, and final (see above).
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;

  // The outcome of a sync of this Env's files: the first failure is kept
  // and returned from then on, whatever later syncs say.
  Error Synced(Error result);
  // The kept failure, if any.
  Error Failed() const;

 private:
  FileSystem& fs_;
  mutable std::mutex mu_;
  Error failed_;  // guarded by mu_
};

// The library's status for an error of the seam: NotFound for a missing
// file (the library tells that case apart), IOError for any other.
leveldb::Status ToStatus(const Error& err);

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_ENV_H_
