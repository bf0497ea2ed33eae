// A lock file that records its owner's process id, claimed by exclusive
// creation. A file left by a process that no longer runs is stale and is
// replaced.
//
// The file holds one JSON object and a newline: {"OwnerPID":1234}. Readers
// take the first JSON value, match the field name without regard to case and
// ignore other fields; a file that is empty, unreadable, not such a record or
// names owner 0 is never stale. The node reads the same file by the same
// rules, so neither may change.
//
// Exclusion between processes rests on the exclusive creation. Of several
// processes that find the same stale file, exactly one replaces it: the
// check, the delete and the claim run under a flock(2) of the directory
// (DirLock), so a second claimant sees the first one's fresh file and not the
// stale one. Within one process nothing guards a second claim.
//
// Every error of a refused claim wraps its cause: Unwrap() gives an error
// whose text says in a few words what stopped the claim ("lock held by
// running process 1234", "read-only file system: /repo", ...), and Is()
// sees the classes below and the file-system classes of base/os_error.
#ifndef NOLT_TOOLS_LOCK_LOCK_H_
#define NOLT_TOOLS_LOCK_LOCK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"

namespace nolt::lock {

// A held lock; Close releases it.
class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the lock: closes and deletes the lock file, once. Every call
  // returns the outcome of that one release; a failure means the file may
  // still be there.
  virtual Error Close() = 0;
};

// Causes of a refused claim.
extern const Error ErrHeld;     // "lock held by a running process"
extern const Error ErrNoOwner;  // "lock file names no owner"

// The record in the file.
struct pidLockMeta {
  int64_t OwnerPID = 0;
};

// Whether the process with this id runs. Passed in so that the stale rule
// can be tested without real processes.
using ProcessAlive = std::function<bool(int64_t pid)>;

// The platform's probe: signal 0, which does not disturb the process. A
// process of another user (the probe refused) runs.
bool ProcessRuns(int64_t pid);

// Decodes the first JSON value of `content` into `*meta`; false when it is
// not JSON, not an object (null counts as an empty record) or its OwnerPID
// is not an integer.
bool DecodeRecord(std::string_view content, pidLockMeta* meta);

// The stale rule: the record decodes, names an owner other than 0, and that
// owner does not run (an id no process can have does not run).
bool IsStale(std::string_view record, const ProcessAlive& alive);

// The handle of a claimed lock file. Close (or the destructor) closes the
// file and deletes it, once; a failed delete is the outcome, else a failed
// close. Safe to close from several threads.
class lockCloser : public Closer {
 public:
  lockCloser(FileSystem& fs, Fd f, std::string abs)
      : fs_(fs), f_(std::move(f)), abs_(std::move(abs)) {}
  // Drops the outcome: a caller that needs it calls Close first.
  ~lockCloser() override { (void)Close(); }
  lockCloser(const lockCloser&) = delete;
  lockCloser& operator=(const lockCloser&) = delete;

  Error Close() override;
  const std::string& path() const { return abs_; }

 private:
  FileSystem& fs_;
  Fd f_;                   // the open lock file
  const std::string abs_;  // its absolute path
  std::once_flag once_;
  Error err_;
};

// Writes `record` into a fresh private file beside `abs` and links it to
// `abs`: the link is the exclusive creation, so the lock file never exists
// without its record. The private name is removed again in every case; a
// failure to remove it gives the lock back and is the error. Where the file
// system refuses hard links, `abs` is created exclusively and then filled.
// On success *out is the open lock file.
Error ClaimExclusive(FileSystem& fs, const std::string& abs, std::string_view record, Fd* out);

// Claims the lock file at `path` (made absolute against the working
// directory) for this process, on the real file system or on `fs`.
Error Lock(std::string_view path, std::unique_ptr<Closer>* closer);
Error Lock(FileSystem& fs, std::string_view path, std::unique_ptr<Closer>* closer);

// The steps of Lock on the given file system, with the liveness probe
// given; exposed for tests.
Error lockPortable(FileSystem& fs, const ProcessAlive& alive, std::string_view path,
                   std::unique_ptr<lockCloser>* closer);
inline Error lockPortable(std::string_view path, std::unique_ptr<lockCloser>* closer) {
  return lockPortable(PosixFileSystem(), ProcessRuns, path, closer);
}
// Whether the file at `abs` names an owner process that no longer runs.
bool isStaleLock(const std::string& abs);

}  // namespace nolt::lock

#endif  // NOLT_TOOLS_LOCK_LOCK_H_
