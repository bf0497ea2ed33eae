// Checks a traced run of the tool against the order its changes must reach
// the disk in, so that a power cut at any moment leaves a repository that a
// rerun can finish:
//
//   version-last   before the rename (or write) that makes the new
//                  "version" visible, every change to block files and store
//                  data is durable, and so is the new version file's data;
//                  the repository directory is synced after that rename.
//   copy-before-delete
//                  before a block file is unlinked, the file of its other
//                  key (the copy) exists with durable data and name.
//   backup-first   before any change to a block file or store data, the
//                  backup file's data and name are durable.
//   reverse        in the reverse run, version-last with "11", and the
//                  backup file is renamed to ".reverted" only after the
//                  version is durable.
//
// The model: every file and directory below the repository is a node;
// writes make a node's data dirty, creating, renaming, linking or removing
// a name leaves a pending entry in its directory. fsync or fdatasync of a
// file clears its data, of a directory its pending entries; syncfs(2) and
// sync(2) clear everything (the repository is taken to be on one file
// system); sync_file_range(2) clears nothing. A sync covers only the
// changes that completed before it started: with several threads, a call
// that ends while a sync runs (an unfinished line resumed after the sync's
// start) may reach the disk after it, and stays pending. A name is durable when no
// directory on its way up to the repository holds a pending entry for it.
// A file linked in from a descriptor without a name (O_TMPFILE) counts as
// holding unsynced data, since the trace cannot follow its writes.
//
// LevelDB and other stores in a store directory are judged by their data
// files (log, tables, MANIFEST, CURRENT, blobs): a synced write to the log
// covers the keys written before it. Their directory entries are the
// library's business and are not checked. Deleting a key there is a log
// record after the copy's record, so copy-before-delete needs no check.
//
// Not safe for concurrent use.
#ifndef NOLT_TESTS_E2E_POWERCUT_DURABILITY_CHECKER_H_
#define NOLT_TESTS_E2E_POWERCUT_DURABILITY_CHECKER_H_

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "strace_events.h"

namespace nolt::powercut {

inline constexpr std::string_view kVersionLast = "version-last";
inline constexpr std::string_view kCopyBeforeDelete = "copy-before-delete";
inline constexpr std::string_view kBackupFirst = "backup-first";
inline constexpr std::string_view kReverse = "reverse";

struct CheckerOptions {
  std::string repo;                              // absolute, cleaned
  bool reverse = false;                          // the run is -revert
  std::vector<std::string> flat_dirs{"blocks"};  // relative to repo
  std::vector<std::string> store_dirs{"datastore"};
  std::string backup = "11-to-12-cids.txt";
  // File names in the flat-file directories that hold one value under its
  // two keys (version-11 name -> version-12 name).
  std::map<std::string, std::string> pairs;
};

// What the checker saw, so that a test can tell a clean trace from one
// that never reached the calls it is about.
struct CheckerStats {
  size_t block_changes = 0;    // calls that changed block files or store data
  size_t deletes_checked = 0;  // block files removed while their other key was known
  size_t version_writes = 0;   // calls that made a new version visible
  size_t backup_reverted = 0;  // renames of the backup file to ".reverted"
};

struct Violation {
  std::string rule;
  size_t line = 0;
  std::string what;
};

class DurabilityChecker {
 public:
  explicit DurabilityChecker(CheckerOptions options);

  // Paths that exist before the run starts (absolute); a directory when
  // `dir`. Everything that exists is durable.
  void AddExisting(const std::string& path, bool dir);
  // Adds every file and directory below the repository as it is now.
  void SnapshotRepository();

  void Feed(std::string_view strace_line);
  void Apply(const Event& e);
  // Ends the trace: checks what must be durable when the run is over.
  void Finish();

  const std::vector<Violation>& violations() const { return violations_; }
  const CheckerStats& stats() const { return stats_; }
  // Violations per rule.
  std::map<std::string, size_t> Counts() const;
  // A few violations per rule, for a failure message.
  std::string Summary(size_t per_rule = 5) const;

 private:
  struct Node {
    bool dir = false;
    // The trace line where the latest change not yet durable completed
    // (0: none): of the data, and of each entry.
    size_t data_dirty = 0;
    std::map<std::string, size_t> pending;
  };
  enum class Area { kOutside, kRoot, kFlat, kStore, kIgnored };

  Area AreaOf(const std::string& path) const;
  bool InRepo(const std::string& path) const;
  int NodeAt(const std::string& path, bool create_as_existing, bool dir);
  int Lookup(const std::string& path) const;
  void Bind(const std::string& path, int node);
  void Unbind(const std::string& path);
  void MarkEntry(const std::string& path, size_t line);
  // A sync that started at line `sync_start` makes durable what of `node`
  // completed before it.
  static void Covered(Node* node, size_t sync_start);
  bool NameDurable(const std::string& path) const;
  bool DataDurable(const std::string& path) const;
  bool StoreDataFile(const std::string& path) const;
  // A block file or store data changes at `e` on `path`.
  void BlockChange(const Event& e, const std::string& path);
  void CheckVersionLast(const Event& e, const std::string& source);
  void Add(std::string_view rule, size_t line, std::string what);

  CheckerOptions o_;
  StraceReader reader_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, int> names_;
  std::string version_, backup_;
  bool version_written_ = false;
  size_t version_line_ = 0;
  std::vector<Violation> violations_;
  CheckerStats stats_;
};

// Runs a whole trace (strace lines) through a checker. Lines that start
// with "#" are directives for fixtures:
//   #repo /r            #reverse
//   #dir /r/blocks      #file /r/blocks/AB/X.data     (exist before the run)
//   #pair X.data Y.data
std::vector<Violation> CheckTrace(const std::string& trace, CheckerOptions options = {});

}  // namespace nolt::powercut

#endif  // NOLT_TESTS_E2E_POWERCUT_DURABILITY_CHECKER_H_
