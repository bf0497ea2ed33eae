// Crash states of a traced run: the changes a run made to the files below
// one directory, read from `strace -f -yy -x` of it, and the states the
// directory can be left in by a power cut at a chosen moment.
//
// Persistence model. A change is durable once a sync that covers it has
// completed, and a sync covers only changes that completed before the sync
// started: data written to a file (write, pwrite, ftruncate, truncation at
// open) by an fsync or fdatasync of that file; a name made or removed in a
// directory (create, link, unlink, rename, mkdir, rmdir) by an fsync of
// that directory (a rename by one of its target's directory); everything by
// syncfs or sync. At a crash point, every durable change persists, and of
// the others any subset, applied in their order (StateAt picks the usual
// ones: none, all, those up to a cut, or all but the renames, as a file
// system that reorders its metadata may leave them; StateWith any). A
// write that persists may also persist in part, its first bytes only, as
// the unsynced tail of a file may. Nothing else is assumed of the file
// system (a synced file's name is not durable with it, unlike on some), so
// the states are a superset of what ext4, XFS or btrfs can leave behind.
// The files a library writes (LevelDB's and RocksDB's logs, manifests,
// CURRENT, tables and blob files) are crashed the same way. Space kept by
// fallocate beyond a file's size changes nothing a reader sees.
//
// Names whose directory does not exist in a state are not in it.
#ifndef NOLT_TESTS_E2E_CRASHSTATE_CRASH_STATES_H_
#define NOLT_TESTS_E2E_CRASHSTATE_CRASH_STATES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nolt::crashstate {

// One change to the files, with what it was done to.
struct Change {
  enum Type { kWrite, kTruncate, kCreate, kLink, kUnlink, kRename, kMkdir, kRmdir };
  explicit Change(Type t) : type(t) {}
  Type type;
  int inode = -1;     // the file written, truncated, named or unnamed
  std::string path;   // the name made or removed (rename: the old name)
  std::string path2;  // rename: the new name
  std::string data;   // write: the bytes
  uint64_t offset = 0;  // write: where; truncate: the new size
  size_t done = 0;      // trace line where it completed
  size_t durable = 0;   // trace line where a sync that covers it completed; 0: none
  bool append = false;  // write: it extended the file from its end
};

struct Tree {
  std::set<std::string> dirs;
  std::map<std::string, int> names;  // file name -> inode
  std::vector<std::string> data;     // by inode
};

class Trace {
 public:
  // Reads the files below `root` as they are before the run (every one of
  // them durable) and then the trace of the run. False with *why on a
  // trace this model does not understand (a call it does not model that
  // changes files below `root`, or a write strace cut short).
  bool Load(const std::string& root, const std::string& trace_text, std::string* why);

  // Trace lines where a sync completed: the crash points that matter most.
  const std::vector<size_t>& sync_points() const { return sync_points_; }
  size_t last_line() const { return last_line_; }
  const std::vector<Change>& changes() const { return changes_; }

  // The tree after a crash just after trace line `line`: every change
  // durable by then, and of the other changes completed by then the first
  // `extra` (all of them for a number past their count). With
  // `skip_renames`, the renames among those are left out: a file system
  // that does not keep names in order, and loses a rename while the
  // removals after it persist.
  Tree StateAt(size_t line, size_t extra, bool skip_renames = false) const;
  // How many changes completed by `line` were not yet durable.
  size_t PendingAt(size_t line) const;
  // Those changes, as indices into changes(), in their order.
  std::vector<size_t> PendingChanges(size_t line) const;
  // The tree after a crash just after `line` in which, of the changes of
  // PendingChanges(line), exactly those whose entry of `take` is true
  // persist, applied in their order. Of change `torn` (an index into
  // changes(), one that is taken) only the first half of its bytes
  // persists: a write cut short, as a file's unsynced tail may be.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  Tree StateWith(size_t line, const std::vector<bool>& take, size_t torn = kNone) const;

 private:
  std::string root_;
  Tree initial_;
  std::vector<Change> changes_;
  std::vector<size_t> sync_points_;
  size_t last_line_ = 0;
  size_t inodes_ = 0;  // files the run had, before and after it
};

// A digest of what `tree` holds, so that equal states are tried once.
uint64_t Fingerprint(const Tree& tree);

// Writes `tree` as real files under `dir` (which must not exist); hard
// links stay hard links. False with *why on failure.
bool Materialize(const Tree& tree, const std::string& root, const std::string& dir,
                 std::string* why);

}  // namespace nolt::crashstate

#endif  // NOLT_TESTS_E2E_CRASHSTATE_CRASH_STATES_H_
