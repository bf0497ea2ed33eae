/*
 * Replays a strace log of a migration run against a model of the repository and records each place
 * where a power cut could lose data. The model maps names to numbered nodes, so hard links share
 * one node; a node holds the line of its last unsynced data change and, for a directory, the
 * entries changed since its last sync. Names that exist before the run are added first, then each
 * line is fed in order, and the end-of-run check comes last. Events update the model, syncs clear
 * it, and the rules are tested at block changes, removals, the version write and the backup file's
 * rename.
 */
#include "durability_checker.h"

#include <filesystem>
#include <sstream>

namespace nolt::powercut {

namespace {

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names in a flat-file directory that hold no block: its temporary
// directory and the disk-usage cache with its temporary files.
bool IgnoredInFlatDir(const std::string& name) {
  // Only the first name below the flat directory is tested with this, so a dot file inside a shard
  // directory still counts as block data.
  return name.starts_with(".") || name.starts_with("diskUsage.cache");
}

}  // namespace

DurabilityChecker::DurabilityChecker(CheckerOptions options) : o_(std::move(options)) {
  // Every later path test compares strings, so the repository path is brought to one clean form
  // before the version and backup paths are built from it.
  o_.repo = CleanJoin("/", o_.repo);
  version_ = o_.repo + "/version";
  backup_ = o_.repo + "/" + o_.backup;
  std::map<std::string, std::string> both = o_.pairs;
  // Pairs are made to work both ways, because a forward run removes one name of a pair and a
  // reverse run the other. With emplace, a mapping given explicitly wins over a mirrored one.
  for (const auto& [a, b] : o_.pairs) both.emplace(b, a);
  o_.pairs = std::move(both);
}

bool DurabilityChecker::InRepo(const std::string& path) const {
  return path == o_.repo || path.starts_with(o_.repo + "/");
}

// Sorts a path by its first component below the repository: "blocks/AB/x" is kFlat when "blocks"
// is a flat directory, and "blocks/.temp/x" is kIgnored. Whatever is in neither list of
// directories, the version and backup files included, falls to kRoot.
DurabilityChecker::Area DurabilityChecker::AreaOf(const std::string& path) const {
  if (!InRepo(path)) return Area::kOutside;
  if (path == o_.repo) return Area::kRoot;
  const std::string rel = path.substr(o_.repo.size() + 1);
  const size_t slash = rel.find('/');
  const std::string first = rel.substr(0, slash);
  for (const std::string& d : o_.flat_dirs) {
    if (first != d) continue;
    if (slash == std::string::npos) return Area::kFlat;
    const std::string inner = rel.substr(slash + 1);
    return IgnoredInFlatDir(inner.substr(0, inner.find('/'))) ? Area::kIgnored : Area::kFlat;
  }
  for (const std::string& d : o_.store_dirs) {
    if (first == d) return Area::kStore;
  }
  return Area::kRoot;
}

// Picks the store files whose contents matter for the rules; other files in a store directory,
// such as a lock file, may stay unsynced without a violation.
bool DurabilityChecker::StoreDataFile(const std::string& path) const {
  if (AreaOf(path) != Area::kStore) return false;
  const std::string name = Basename(path);
  for (const char* suffix : {".log", ".ldb", ".sst", ".blob", ".vlog", ".vlog.tmp"}) {
    if (name.ends_with(suffix)) return true;
  }
  return name.starts_with("MANIFEST") || name == "CURRENT";
}

int DurabilityChecker::Lookup(const std::string& path) const {
  auto it = names_.find(path);
  return it == names_.end() ? -1 : it->second;
}

// Returns the node's index, or -1 for an unknown name that may not be created. A created node
// starts clean: a name first met in the middle of a trace is taken to have been there, durable,
// before the run. Callers keep the index and not a reference, since adding a node can move the
// vector's contents.
int DurabilityChecker::NodeAt(const std::string& path, bool create_as_existing, bool dir) {
  int n = Lookup(path);
  if (n >= 0 || !create_as_existing) return n;
  nodes_.emplace_back();
  nodes_.back().dir = dir;
  n = static_cast<int>(nodes_.size() - 1);
  names_[path] = n;
  return n;
}

void DurabilityChecker::Bind(const std::string& path, int node) { names_[path] = node; }

// Drops the name but keeps the node, so indexes stay valid and other hard links to the file still
// reach its state. For a directory the names below it go too; the trailing slash in the prefix
// keeps "/r/ab" when "/r/a" is dropped.
void DurabilityChecker::Unbind(const std::string& path) {
  const int n = Lookup(path);
  names_.erase(path);
  if (n >= 0 && nodes_[n].dir) {
    const std::string prefix = path + "/";
    for (auto it = names_.begin(); it != names_.end();) {
      it = it->first.starts_with(prefix) ? names_.erase(it) : std::next(it);
    }
  }
}

// Records that an entry was added, replaced or removed; it lives in the parent directory, so only
// a sync of that directory settles it. The repository's own name lies outside the model and is
// skipped.
void DurabilityChecker::MarkEntry(const std::string& path, size_t line) {
  if (path == o_.repo || !InRepo(path)) return;
  const int parent = NodeAt(Dirname(path), true, true);
  nodes_[parent].pending[Basename(path)] = line;
}

// A name survives only if each directory entry on the way to it does. For "blocks/AB/x" this looks
// for x pending in AB, AB pending in "blocks", and "blocks" pending in the repository.
bool DurabilityChecker::NameDurable(const std::string& path) const {
  std::string cur = path;
  while (cur != o_.repo && InRepo(cur)) {
    const std::string parent = Dirname(cur);
    const int pn = Lookup(parent);
    if (pn >= 0 && nodes_[pn].pending.count(Basename(cur))) return false;
    cur = parent;
  }
  return true;
}

bool DurabilityChecker::DataDurable(const std::string& path) const {
  const int n = Lookup(path);
  // An unknown path counts as durable, because nothing in the trace has changed it.
  return n < 0 || !nodes_[n].data_dirty;
}

void DurabilityChecker::Covered(Node* node, size_t sync_start) {
  if (node->data_dirty < sync_start) node->data_dirty = 0;
  std::erase_if(node->pending, [&](const auto& entry) { return entry.second < sync_start; });
}

void DurabilityChecker::AddExisting(const std::string& path, bool dir) {
  NodeAt(CleanJoin("/", path), true, dir);
}

// Takes the names from the disk as they are now and treats them as durable, so it belongs before
// the traced run. Errors go to the error code and do not throw; a failed step ends the walk.
void DurabilityChecker::SnapshotRepository() {
  AddExisting(o_.repo, true);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(o_.repo, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    AddExisting(it->path().string(), it->is_directory(ec));
  }
}

void DurabilityChecker::Add(std::string_view rule, size_t line, std::string what) {
  violations_.push_back(Violation{std::string(rule), line, std::move(what)});
}

// Tests the rule that the backup file must be durable, data and name, before any block or store
// data changes. At most one violation is added per change, data first. While no backup file is
// known, the change is only counted.
void DurabilityChecker::BlockChange(const Event& e, const std::string& path) {
  const Area area = AreaOf(path);
  if (area != Area::kFlat && !(area == Area::kStore && StoreDataFile(path))) return;
  stats_.block_changes++;
  if (Lookup(backup_) < 0) return;
  if (!DataDurable(backup_)) {
    Add(kBackupFirst, e.line, e.syscall + " on " + path + " while the backup file's data is not durable");
  } else if (!NameDurable(backup_)) {
    Add(kBackupFirst, e.line, e.syscall + " on " + path + " while the backup file's name is not durable");
  }
}

// Goes through the whole model at the moment the version changes, since from then on the
// repository claims to be migrated. The source is the temporary file about to be renamed over the
// version, and is empty when the version file is written directly.
void DurabilityChecker::CheckVersionLast(const Event& e, const std::string& source) {
  const std::string_view rule = o_.reverse ? kReverse : kVersionLast;
  const std::string at = " when the version is written (" + e.syscall + ")";
  if (!source.empty() && !DataDurable(source)) {
    Add(rule, e.line, "data of the new version file " + source + " not durable" + at);
  }
  for (const auto& [path, n] : names_) {
    const Area area = AreaOf(path);
    const Node& node = nodes_[n];
    if (area == Area::kFlat) {
      if (node.data_dirty) Add(rule, e.line, "data of " + path + " not durable" + at);
      const bool flat_root = Dirname(path) == o_.repo;
      // Pending entries include removed names, so an old name whose removal is not yet synced is
      // reported as well.
      for (const auto& [name, line] : node.pending) {
        if (flat_root && IgnoredInFlatDir(name)) continue;
        Add(rule, e.line, "entry " + path + "/" + name + " not durable" + at);
      }
    } else if (area == Area::kStore && StoreDataFile(path) && node.data_dirty) {
      Add(rule, e.line, "store data " + path + " not durable" + at);
    }
  }
  // Later direct writes to the version file skip this check because of this flag, while a rename
  // onto it runs the check again.
  version_written_ = true;
  version_line_ = e.line;
  stats_.version_writes++;
}

void DurabilityChecker::Feed(std::string_view strace_line) {
  if (auto e = reader_.Feed(strace_line)) Apply(*e);
}

void DurabilityChecker::Apply(const Event& e) {
  if (e.failed || e.kind == Kind::kOther) return;
  switch (e.kind) {
    case Kind::kOpen: {
      if (!InRepo(e.path)) return;
      const int known = Lookup(e.path);
      // Opening a known name with the create flag alone makes nothing new. An exclusive create
      // that succeeded proves that the name was free, so a record still held for it is stale and
      // is replaced by a fresh node.
      if (e.create && (known < 0 || e.exclusive)) {
        if (known >= 0) Unbind(e.path);
        nodes_.push_back(Node{});
        Bind(e.path, static_cast<int>(nodes_.size() - 1));
        MarkEntry(e.path, e.line);
        BlockChange(e, e.path);
        if (e.path == version_ && !version_written_) CheckVersionLast(e, "");
      } else if (e.truncate) {
        // Truncating already changes the contents, so the file is dirty from here even if no write
        // follows.
        if (e.path == version_ && !version_written_) CheckVersionLast(e, "");
        nodes_[NodeAt(e.path, true, false)].data_dirty = e.line;
        BlockChange(e, e.path);
      }
      return;
    }
    case Kind::kWrite: {
      if (!InRepo(e.path)) return;
      if (e.path == version_ && !version_written_) CheckVersionLast(e, "");
      nodes_[NodeAt(e.path, true, false)].data_dirty = e.line;
      BlockChange(e, e.path);
      return;
    }
    case Kind::kSync: {
      const int n = Lookup(e.path);
      if (n < 0) return;
      // When other threads' calls are logged between a sync's start and its end, the start line is
      // the one that counts; without a separate start line the event's own line serves.
      Covered(&nodes_[n], e.start_line != 0 ? e.start_line : e.line);
      return;
    }
    case Kind::kSyncFs:
      for (Node& n : nodes_) Covered(&n, e.start_line != 0 ? e.start_line : e.line);
      return;
    case Kind::kRename: {
      if (!InRepo(e.path) && !InRepo(e.path2)) return;
      // This must run before the names are moved below, while the source can still be looked up
      // under its old name.
      if (e.path2 == version_) CheckVersionLast(e, e.path);
      // A reverse run gives up its backup file with this rename, so the version must by then be
      // written and durable; otherwise a power cut could leave the old version without the list
      // needed to revert it.
      if (e.path == backup_ && e.path2 == backup_ + ".reverted") {
        stats_.backup_reverted++;
        if (!version_written_) {
          Add(kReverse, e.line, "backup file renamed before the version was written");
        } else if (!DataDurable(version_) || !NameDurable(version_)) {
          Add(kReverse, e.line, "backup file renamed while the version written at line " +
                                    std::to_string(version_line_) + " is not durable");
        }
      }
      BlockChange(e, e.path);
      BlockChange(e, e.path2);
      const int src = NodeAt(e.path, true, false);
      if (e.exchange) {
        const int dst = NodeAt(e.path2, true, false);
        Bind(e.path, dst);
        Bind(e.path2, src);
      } else if (e.path != e.path2) {
        // The replaced target loses its name first. When a directory moves, the names below it
        // follow: with "/r/a" renamed to "/r/b", "/r/a/x" becomes "/r/b/x" and keeps its node and
        // its unsynced state.
        Unbind(e.path2);
        if (nodes_[src].dir) {
          const std::string prefix = e.path + "/";
          std::vector<std::pair<std::string, int>> moved;
          for (auto it = names_.begin(); it != names_.end();) {
            if (it->first.starts_with(prefix)) {
              moved.emplace_back(e.path2 + it->first.substr(e.path.size()), it->second);
              it = names_.erase(it);
            } else {
              ++it;
            }
          }
          for (auto& [p, n] : moved) Bind(p, n);
        }
        names_.erase(e.path);
        if (InRepo(e.path2)) Bind(e.path2, src);
      }
      // Both parent directories now hold an unsynced change, and each needs its own sync unless
      // they are the same directory.
      MarkEntry(e.path, e.line);
      MarkEntry(e.path2, e.line);
      return;
    }
    case Kind::kLink: {
      if (!InRepo(e.path2)) return;
      // A file without a name here (O_TMPFILE linked with AT_EMPTY_PATH)
      // holds data this trace cannot follow: it counts as unsynced.
      const bool anonymous = !InRepo(e.path);
      const int src = anonymous ? static_cast<int>(nodes_.size()) : NodeAt(e.path, true, false);
      if (anonymous) {
        nodes_.emplace_back();
        nodes_.back().data_dirty = e.line;
      }
      Unbind(e.path2);
      // Both names now share one node, so a sync through either one makes the data durable for
      // both; the new name still needs a sync of its directory.
      Bind(e.path2, src);
      MarkEntry(e.path2, e.line);
      BlockChange(e, e.path2);
      return;
    }
    case Kind::kUnlink: {
      if (!InRepo(e.path)) return;
      BlockChange(e, e.path);
      if (AreaOf(e.path) == Area::kFlat) {
        const std::string name = Basename(e.path);
        auto pair = o_.pairs.find(name);
        if (pair != o_.pairs.end() && pair->second != name) {
          // The copy may sit in any directory of the store.
          stats_.deletes_checked++;
          std::string copy;
          for (const auto& [path, n] : names_) {
            // If several directories hold the copy's name, the last one in path order is the one
            // tested.
            if (AreaOf(path) == Area::kFlat && Basename(path) == pair->second) copy = path;
          }
          if (copy.empty()) {
            Add(kCopyBeforeDelete, e.line, e.path + " removed while no copy " + pair->second + " exists");
          } else if (!DataDurable(copy)) {
            Add(kCopyBeforeDelete, e.line, e.path + " removed before the data of its copy " + copy + " is durable");
          } else if (!NameDurable(copy)) {
            Add(kCopyBeforeDelete, e.line, e.path + " removed before the name of its copy " + copy + " is durable");
          }
        }
      }
      Unbind(e.path);
      MarkEntry(e.path, e.line);
      return;
    }
    case Kind::kMkdir:
    case Kind::kNewName: {
      // A kNewName event carries its new name in path2, like a link or a rename.
      const std::string& p = e.kind == Kind::kMkdir ? e.path : e.path2;
      if (!InRepo(p)) return;
      Unbind(p);
      nodes_.emplace_back();
      nodes_.back().dir = e.kind == Kind::kMkdir;
      Bind(p, static_cast<int>(nodes_.size() - 1));
      MarkEntry(p, e.line);
      BlockChange(e, p);
      return;
    }
    case Kind::kOther:
      return;
  }
}

// The version's own durability can be judged only at the end, as its syncs come after the write. A
// run that never wrote the version has nothing to check here.
void DurabilityChecker::Finish() {
  if (!version_written_) return;
  const std::string_view rule = o_.reverse ? kReverse : kVersionLast;
  if (!DataDurable(version_)) {
    Add(rule, version_line_, "the version file's data is not durable when the run ends");
  } else if (!NameDurable(version_)) {
    Add(rule, version_line_,
        "the repository directory is not synced after the version was renamed into place");
  }
}

std::map<std::string, size_t> DurabilityChecker::Counts() const {
  std::map<std::string, size_t> out;
  for (const Violation& v : violations_) out[v.rule]++;
  return out;
}

std::string DurabilityChecker::Summary(size_t per_rule) const {
  std::ostringstream os;
  std::map<std::string, size_t> shown;
  for (const auto& [rule, n] : Counts()) os << rule << ": " << n << " violations\n";
  for (const Violation& v : violations_) {
    // The limit applies to each rule separately and only to the details: with 5 violations and a
    // limit of 2, the count above still says 5.
    if (shown[v.rule]++ >= per_rule) continue;
    os << "  " << v.rule << " at line " << v.line << ": " << v.what << "\n";
  }
  return os.str();
}

// Checks a trace that carries its own setup in "#" lines. All lines are read before the checker is
// built, because it needs the repository path and the pairs from the start, wherever those lines
// stand.
std::vector<Violation> CheckTrace(const std::string& trace, CheckerOptions options) {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, bool>> existing;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    std::istringstream ls(line);
    std::string word, a, b;
    ls >> word >> a >> b;
    if (word == "#repo") options.repo = a;
    else if (word == "#reverse") options.reverse = true;
    else if (word == "#dir") existing.emplace_back(a, true);
    else if (word == "#file") existing.emplace_back(a, false);
    else if (word == "#pair") options.pairs[a] = b;
  }
  DurabilityChecker checker(options);
  checker.AddExisting(options.repo, true);
  for (const auto& [path, dir] : existing) checker.AddExisting(path, dir);
  // Setup lines are passed on as empty lines instead of being skipped, so that the reader still
  // gets one call for each line of the trace.
  for (const std::string& line : lines) checker.Feed(line.starts_with("#") ? "" : line);
  checker.Finish();
  return checker.violations();
}

}  // namespace nolt::powercut
