// A lock file that records its owner's process id, claimed by exclusive
// creation. A file left by a process that no longer runs is stale and is
// replaced.
//
// The file holds one JSON object and a newline:
//   {"OwnerPID":1234,"BootID":"<boot id>","StartTime":5678}
// Readers take the first JSON value, match the field names without regard
// to case and ignore other fields; the node reads and writes OwnerPID only,
// so that field and its spelling stay. BootID is this boot's
// /proc/sys/kernel/random/boot_id, StartTime the owner's start in clock
// ticks since boot (field 22 of /proc/<pid>/stat): they tell a lock of a
// process that died with the machine from one of a running process that
// happens to have the same id after a reboot.
//
// The stale rule (Judge): a lock of another boot is stale; so is one whose
// owner does not run, or whose id now belongs to a process that started
// after the recorded start. A record without BootID and StartTime (the
// node's) is judged by the liveness probe alone. A file that names no
// owner (empty, cut short, not such a record, owner 0) is stale only when
// it was written before this boot began: nothing running can own it, and a
// power cut can leave such a file behind. Otherwise it is never stale.
//
// The claim survives a power cut whole: the record is written to a private
// file and synced before it is linked to the lock's name, and the directory
// is synced after, so the name never outlives its record.
//
// The private file is "<lock file>.<pid>-<n>.tmp". A claim removes its own
// in every case; one that a crash, a power cut or a failed removal left
// behind is removed by the next claim once no running claim can own it:
// its process has ended, or it was written in an earlier boot (judged as a
// lock file is, with the process id of its name). Nothing else in the
// directory is touched, and a claim that is refused because the lock is
// held touches nothing at all.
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
#include <optional>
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
struct LockRecord {
  int64_t owner_pid = 0;
  std::string boot_id;                  // "" when absent
  std::optional<uint64_t> start_time;  // absent in the node's records
};

// Whether the process with this id runs. Passed in so that the stale rule
// can be tested without real processes.
using ProcessAlive = std::function<bool(int64_t pid)>;

// The platform's probe: signal 0, which does not disturb the process. A
// process of another user (the probe refused) runs.
bool ProcessRuns(int64_t pid);

// What the stale rule asks of the machine, passed in so that it can be
// tested without real processes and reboots. An empty member, or one that
// answers nothing, means "not known here", and the rule then does without.
struct Machine {
  ProcessAlive alive;
  // This boot's id; "" when unknown.
  std::function<std::string()> boot_id;
  // When process `pid` started, in clock ticks since boot.
  std::function<std::optional<uint64_t>(int64_t pid)> start_time;
  // When this boot began, in seconds since the epoch.
  std::function<std::optional<int64_t>()> boot_time;
};

// The machine as /proc (read through `fs`, which must outlive it) tells it,
// with ProcessRuns as the probe.
Machine ThisMachine(FileSystem& fs);

// Decodes the first JSON value of `content` into `*meta`; false when it is
// not JSON, not an object (null counts as an empty record) or its OwnerPID
// is not an integer. A BootID that is not a string, or a StartTime that is
// not an unsigned integer, is ignored as absent.
bool DecodeRecord(std::string_view content, LockRecord* meta);

// The record this process writes: its id and, where `m` knows them, the
// boot's id and its own start time.
std::string OwnRecord(const Machine& m);

enum class Verdict {
  kStale,    // no running process owns it: replace it
  kHeld,     // a running process owns it (or may)
  kNoOwner,  // it names no owner and is not older than this boot
};

// The stale rule (see the top of this file) for a lock file that holds
// `content` and was last written at `mtime_ns` (ns since the epoch).
// *meta (may be null) gets what the record decoded to.
Verdict Judge(std::string_view content, int64_t mtime_ns, const Machine& m,
              LockRecord* meta = nullptr);

// The stale rule with the liveness probe alone (no boot known): the record
// decodes, names an owner other than 0, and that owner does not run (an id
// no process can have does not run).
bool IsStale(std::string_view record, const ProcessAlive& alive);

// The handle of a claimed lock file. Close (or the destructor) closes the
// file and deletes it, once; a failed delete is the outcome, else a failed
// close. Safe to close from several threads.
class LockCloser : public Closer {
 public:
  LockCloser(FileSystem& fs, Fd f, std::string abs)
      : fs_(fs), f_(std::move(f)), abs_(std::move(abs)) {}
  // Drops the outcome: a caller that needs it calls Close first.
  ~LockCloser() override { (void)Close(); }
  LockCloser(const LockCloser&) = delete;
  LockCloser& operator=(const LockCloser&) = delete;

  Error Close() override;
  const std::string& path() const { return abs_; }

 private:
  FileSystem& fs_;
  Fd f_;                   // the open lock file
  const std::string abs_;  // its absolute path
  std::once_flag once_;
  Error err_;
};

// Writes `record` into a fresh private file beside `abs`, syncs it and links
// it to `abs`: the link is the exclusive creation, so the lock file never
// exists, not even after a power cut, without its record. The private name
// is removed again in every case, and the directory synced (after a failed
// claim too, so that the removal lasts); a failure to remove it, or a
// failed sync (other than a directory that cannot be synced at all), gives
// the lock back and is the error. Where the file
// system refuses hard links, `abs` is created exclusively, filled and
// synced. On success *out is the open lock file.
Error ClaimExclusive(FileSystem& fs, const std::string& abs, std::string_view record, Fd* out);

// Claims the lock file at `path` (made absolute against the working
// directory) for this process, on the real file system or on `fs`.
Error Lock(std::string_view path, std::unique_ptr<Closer>* closer);
Error Lock(FileSystem& fs, std::string_view path, std::unique_ptr<Closer>* closer);

// The steps of Lock on the given file system and machine; exposed for
// tests. The second form is ThisMachine(fs) with the liveness probe given.
Error LockPortable(FileSystem& fs, const Machine& m, std::string_view path,
                   std::unique_ptr<LockCloser>* closer);
Error LockPortable(FileSystem& fs, const ProcessAlive& alive, std::string_view path,
                   std::unique_ptr<LockCloser>* closer);
inline Error LockPortable(std::string_view path, std::unique_ptr<LockCloser>* closer) {
  return LockPortable(PosixFileSystem(), ProcessRuns, path, closer);
}
// Whether the file at `abs` is stale on this machine (Judge).
bool IsStaleLock(const std::string& abs);

}  // namespace nolt::lock

#endif  // NOLT_TOOLS_LOCK_LOCK_H_
