/*
 * Stands in front of base_ and makes chosen file operations fail on demand. Each operation first
 * passes its kind and path to Check, which logs the call and tests it against the rules added by
 * FailOn. A nonzero errno from Check becomes the returned error and base_ is not touched; 0 lets
 * the call go through. Rules, log and failure counts share mu_, which is released before base_
 * runs.
 */
#include "base/faulty_filesystem.h"

#include <cerrno>

#include "base/filepath.h"
#include "base/os_error.h"

namespace nolt {

// Names are not unique: kSync and kSyncDir both give "sync".
std::string_view FsOpName(FsOp op) {
  switch (op) {
    case FsOp::kOpen: return "open";
    case FsOp::kStat: return "stat";
    case FsOp::kMkdir: return "mkdir";
    case FsOp::kRename: return "rename";
    case FsOp::kLink: return "link";
    case FsOp::kRemove: return "remove";
    case FsOp::kSync: return "sync";
    case FsOp::kSyncDir: return "sync";
    case FsOp::kReadDir: return "readdirent";
    case FsOp::kSyncFs: return "syncfs";
    case FsOp::kRead: return "read";
    case FsOp::kWrite: return "write";
    case FsOp::kTruncate: return "truncate";
    case FsOp::kStatvfs: return "statvfs";
    case FsOp::kFlock: return "flock";
  }
  return "?";
}

// An nth below 1 counts as 1, the first match. A negative times means no limit, and 0 a rule that
// never fires. An empty substring matches every path.
void FaultyFileSystem::FailOn(FsOp op, std::string path_substring, int errnum, int nth,
                              int times) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back(Rule{op, std::move(path_substring), errnum, nth < 1 ? 1 : nth, times});
}

// The call log and the Injected counts stay; a rule added afterwards starts counting from zero.
void FaultyFileSystem::ClearFailures() {
  std::lock_guard<std::mutex> l(mu_);
  rules_.clear();
}

std::vector<FsCall> FaultyFileSystem::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// In call order, repeats included; for a rename or link only the source path is given.
std::vector<std::string> FaultyFileSystem::Paths(FsOp op) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const FsCall& c : calls_) {
    if (c.op == op) out.push_back(c.path);
  }
  return out;
}

// Counts failed calls, not matching rules, and is reset by neither ClearFailures nor ClearCalls.
int FaultyFileSystem::Injected(FsOp op) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = injected_.find(op);
  return it == injected_.end() ? 0 : it->second;
}

void FaultyFileSystem::ClearCalls() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.clear();
}

// Failed calls are logged too, since the log entry comes before the rules. With nth 2 and times 1,
// the first matching call passes (seen 1), the second fails (seen 2, failed 1) and the third
// passes, as failed has reached times.
int FaultyFileSystem::Check(FsOp op, const std::string& path, const std::string& other) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back(FsCall{op, path, other});
  int fail = 0;
  for (Rule& r : rules_) {
    if (r.op != op) continue;
    if (path.find(r.substring) == std::string::npos &&
        (other.empty() || other.find(r.substring) == std::string::npos)) {
      continue;
    }
    // Counted even when an earlier rule has already failed this call, so nth refers to all
    // matching calls. Only the first due rule spends one of its times: two rules with nth 1 and
    // times 1 fail two calls in a row, each with its own errnum.
    r.seen++;
    if (fail != 0 || r.seen < r.nth) continue;
    if (r.times >= 0 && r.failed >= r.times) continue;
    r.failed++;
    fail = r.errnum;
  }
  if (fail != 0) injected_[op]++;
  return fail;
}

Error FaultyFileSystem::Open(const std::string& path, int flags, uint32_t mode, Fd* out) {
  if (int e = Check(FsOp::kOpen, path)) return PathError("open", path, e);
  return base_.Open(path, flags, mode, out);
}

Error FaultyFileSystem::CreateExclusive(const std::string& path, uint32_t mode, Fd* out) {
  if (int e = Check(FsOp::kOpen, path)) return PathError("open", path, e);
  return base_.CreateExclusive(path, mode, out);
}

Error FaultyFileSystem::Stat(const std::string& path, FileInfo* out) {
  if (int e = Check(FsOp::kStat, path)) return PathError("stat", path, e);
  return base_.Stat(path, out);
}

Error FaultyFileSystem::Lstat(const std::string& path, FileInfo* out) {
  if (int e = Check(FsOp::kStat, path)) return PathError("lstat", path, e);
  return base_.Lstat(path, out);
}

// The joined path is for matching, the log and the error text; base_ still gets dir and name.
// Stat, Lstat and Fstat count under the same kStat.
Error FaultyFileSystem::LstatAt(Fd& dir, const std::string& name, FileInfo* out) {
  const std::string path = JoinPath(dir.path(), name);
  if (int e = Check(FsOp::kStat, path)) return PathError("lstat", path, e);
  return base_.LstatAt(dir, name, out);
}

Error FaultyFileSystem::Mkdir(const std::string& path, uint32_t mode) {
  if (int e = Check(FsOp::kMkdir, path)) return PathError("mkdir", path, e);
  return base_.Mkdir(path, mode);
}

Error FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (int e = Check(FsOp::kRename, from, to)) return LinkError("rename", from, to, e);
  return base_.Rename(from, to);
}

Error FaultyFileSystem::Link(const std::string& from, const std::string& to) {
  if (int e = Check(FsOp::kLink, from, to)) return LinkError("link", from, to, e);
  return base_.Link(from, to);
}

Error FaultyFileSystem::Remove(const std::string& path) {
  if (int e = Check(FsOp::kRemove, path)) return PathError("remove", path, e);
  return base_.Remove(path);
}

Error FaultyFileSystem::Sync(Fd& file) {
  if (int e = Check(FsOp::kSync, file.path())) return PathError("sync", file.path(), e);
  return base_.Sync(file);
}

Error FaultyFileSystem::SyncDir(const std::string& path) {
  if (int e = Check(FsOp::kSyncDir, path)) return SyncDirError(path, e);
  return base_.SyncDir(path);
}

Error FaultyFileSystem::ReadDir(const std::string& path,
                                const std::function<bool(const DirEntry&)>& fn) {
  if (int e = Check(FsOp::kReadDir, path)) {
    // A listing that vanished fails at the open; any other failure is
    // reported as the read of the listing.
    return PathError(e == ENOENT ? "open" : "readdirent", path, e);
  }
  return base_.ReadDir(path, fn);
}

Error FaultyFileSystem::SyncFs(const std::string& path) {
  if (int e = Check(FsOp::kSyncFs, path)) return PathError("syncfs", path, e);
  return base_.SyncFs(path);
}

Error FaultyFileSystem::Read(Fd& file, std::string* out) {
  if (int e = Check(FsOp::kRead, file.path())) {
    // Old contents of the caller's buffer must not pass for data that was read.
    out->clear();
    return PathError("read", file.path(), e);
  }
  return base_.Read(file, out);
}

Error FaultyFileSystem::Write(Fd& file, std::string_view data) {
  if (int e = Check(FsOp::kWrite, file.path())) return PathError("write", file.path(), e);
  return base_.Write(file, data);
}

Error FaultyFileSystem::Fstat(Fd& file, FileInfo* out) {
  if (int e = Check(FsOp::kStat, file.path())) return PathError("stat", file.path(), e);
  return base_.Fstat(file, out);
}

Error FaultyFileSystem::Ftruncate(Fd& file, int64_t length) {
  if (int e = Check(FsOp::kTruncate, file.path())) return PathError("truncate", file.path(), e);
  return base_.Ftruncate(file, length);
}

// The byte count is zeroed before the check, so an injected failure reports nothing read. Rules
// for kRead count these calls together with Read.
Error FaultyFileSystem::Pread(Fd& file, char* buf, size_t n, int64_t offset, size_t* got) {
  *got = 0;
  if (int e = Check(FsOp::kRead, file.path())) return PathError("read", file.path(), e);
  return base_.Pread(file, buf, n, offset, got);
}

Error FaultyFileSystem::Statvfs(const std::string& path, FsSpace* out) {
  if (int e = Check(FsOp::kStatvfs, path)) return PathError("statvfs", path, e);
  return base_.Statvfs(path, out);
}

Error FaultyFileSystem::Flock(Fd& file) {
  if (int e = Check(FsOp::kFlock, file.path())) return PathError("flock", file.path(), e);
  return base_.Flock(file);
}

}  // namespace nolt
