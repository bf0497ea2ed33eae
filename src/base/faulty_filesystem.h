// FaultyFileSystem: a FileSystem for tests that forwards every call to a
// base file system, records it, and fails the calls chosen with FailOn
// deterministically, with exactly the error the real call would give for
// that errno (same text, same class). Like LevelDB's EnvWrapper: override
// nothing, choose the failures.
//
//   FaultyFileSystem fs;                                   // over the disk
//   fs.FailOn(FsOp::kRename, "/blocks/", EIO, /*nth=*/3);  // the third rename below /blocks/
//
// Safe for concurrent use; with concurrent callers, "the n-th call" is the
// n-th to reach the wrapper.
#ifndef NOLT_BASE_FAULTY_FILESYSTEM_H_
#define NOLT_BASE_FAULTY_FILESYSTEM_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"

namespace nolt {

enum class FsOp {
  kOpen,  // Open and CreateExclusive
  kStat,  // Stat and Lstat
  kMkdir,
  kRename,
  kLink,
  kRemove,
  kSync,
  kSyncDir,
  kReadDir,
  kSyncFs,
  kRead,
  kWrite,
  // Fstat counts as kStat and Pread as kRead, by the open file's path.
  kTruncate,
  kStatvfs,
  kFlock,
};

// "open", "stat", ... as in the error texts.
std::string_view FsOpName(FsOp op);

// One call seen by the wrapper; `to` is the second path of a rename or link.
struct FsCall {
  FsOp op;
  std::string path;
  std::string to;
  bool operator==(const FsCall&) const = default;
};

class FaultyFileSystem final : public FileSystem {
 public:
  // Forwards to `base` (which must outlive this).
  explicit FaultyFileSystem(FileSystem& base = PosixFileSystem()) : base_(base) {}

  // From now on, counts the calls of `op` with a path containing
  // `path_substring` (either path of a rename or link; "" matches all), and
  // fails the `nth` of them (1 = the next one) and the `times` - 1 after it
  // (`times` < 0: every one from the nth on) with `errnum`. A failed call
  // does nothing. Rules are independent: each counts its own calls; the
  // first rule that fails a call wins.
  void FailOn(FsOp op, std::string path_substring, int errnum, int nth = 1, int times = 1);

  // Forgets every rule (the record stays).
  void ClearFailures();

  // Every call so far, in order.
  std::vector<FsCall> Calls() const;
  // The paths of the calls of `op` so far, in order.
  std::vector<std::string> Paths(FsOp op) const;
  // How many calls of `op` failed by a rule so far.
  int Injected(FsOp op) const;
  // Forgets the record of calls.
  void ClearCalls();

  Error Open(const std::string& path, int flags, uint32_t mode, Fd* out) override;
  Error CreateExclusive(const std::string& path, uint32_t mode, Fd* out) override;
  Error Stat(const std::string& path, FileInfo* out) override;
  Error Lstat(const std::string& path, FileInfo* out) override;
  // Counts as kStat of the joined path.
  Error LstatAt(Fd& dir, const std::string& name, FileInfo* out) override;
  Error Mkdir(const std::string& path, uint32_t mode) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Link(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error Sync(Fd& file) override;
  Error SyncDir(const std::string& path) override;
  Error ReadDir(const std::string& path,
                const std::function<bool(const DirEntry&)>& fn) override;
  Error SyncFs(const std::string& path) override;
  Error Read(Fd& file, std::string* out) override;
  Error Write(Fd& file, std::string_view data) override;
  Error Fstat(Fd& file, FileInfo* out) override;
  Error Ftruncate(Fd& file, int64_t length) override;
  Error Pread(Fd& file, char* buf, size_t n, int64_t offset, size_t* got) override;
  Error Statvfs(const std::string& path, FsSpace* out) override;
  Error Flock(Fd& file) override;

 private:
  struct Rule {
    FsOp op;
    std::string substring;
    int errnum;
    int nth;
    int times;
    int seen = 0;
    int failed = 0;
  };

  // Records the call; returns the errno to fail it with, or 0.
  int Check(FsOp op, const std::string& path, const std::string& other = std::string());

  FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<FsCall> calls_;
  std::map<FsOp, int> injected_;
};

}  // namespace nolt

#endif  // NOLT_BASE_FAULTY_FILESYSTEM_H_
