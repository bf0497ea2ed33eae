/*
 * Checks a repository by reading it and reports each fault as one line of text. Run reads the
 * version and the configuration, flattens the datastore description into a list of stores, and
 * turns the stores into tasks: one per shard directory and one per LevelDB store. A pool of
 * threads works through the tasks, decoding each block key and comparing the hash in it with the
 * stored bytes. The version, the store list and the task list are complete before the threads
 * start and only read afterwards; the counters are atomic, and printed lines go through one mutex.
 * The result is copied out after the threads have been joined.
 */
#include "repo_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "blockkeys/base32.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "overlay_env.h"
#include "stores/flatfs/layout.h"
#include "stores/flatfs/shard.h"

namespace checkrepo {

namespace {

// Larger than any block the node stores; a bigger file is not read whole.
constexpr off_t kMaxBlockFile = 64 << 20;

// The trailing slash is part of the match, so that a key such as /blocksize/x is not taken for a
// block.
const std::string kBlocks = "/blocks/";
const std::string kFilestore = "/filestore/";

// One store of the datastore description, at its mount point.
struct Store {
  std::string mountpoint;  // "/" or "/blocks" ...
  std::string type;
  std::string path;        // absolute
};

// Pool threads raise these without a lock while the status thread reads them, hence the atomics.
// The values belong together only once the pool has been joined.
struct Counts {
  std::atomic<long> block_files{0}, block_values{0}, matched{0}, unchecked{0};
  std::atomic<long> v1_names{0}, mh_names{0}, filestore_keys{0}, dirs_done{0};
  std::atomic<long> problems{0};
};

// Problem lines and the status line share the terminal; one mutex orders
// them, and the status line is cleared before a problem line is written.
class Reporter {
 public:
  Reporter(std::FILE* out, bool progress, bool keep)
      : out_(out), progress_(progress), keep_(keep) {}

  // Called from several threads at once. Printing and flushing under the mutex keeps lines whole,
  // and the count goes up whether or not the line is kept.
  void Problem(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    ClearLocked();
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    counts.problems++;
    if (!keep_) return;
    // Bounded: a repository left half-way can have a problem per block.
    if (lines_.size() < kMaxProblemLines) {
      lines_.push_back(line);
    } else {
      // When lines are kept, the number kept plus this number equals the problem count.
      omitted_++;
    }
  }
  // The kept problem lines and how many more there were.
  void Kept(std::vector<std::string>* lines, long* omitted) {
    std::lock_guard<std::mutex> l(mu_);
    *lines = lines_;
    *omitted = omitted_;
  }
  // Prints like Problem but leaves the problem count alone, so a note does not change the outcome
  // of the check.
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    ClearLocked();
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
  void Status(long dirs_total) {
    if (!progress_) return;
    std::lock_guard<std::mutex> l(mu_);
    // Return to column one and erase to the end of the line, so that a shorter text leaves no
    // remains of a longer one. This goes to stderr, while problems and notes go to out_.
    std::fprintf(stderr, "\r\033[Kchecked %ld block files, %ld of %ld directories",
                 counts.block_files.load(), counts.dirs_done.load(), dirs_total);
    std::fflush(stderr);
    drawn_ = true;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    ClearLocked();
  }

  Counts counts;

 private:
  // The caller holds mu_. Nothing is written unless a status line is on the screen, so a run
  // without progress sends no escape codes to stderr.
  void ClearLocked() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }

  std::mutex mu_;
  std::FILE* out_;
  const bool progress_;
  const bool keep_;
  bool drawn_ = false;
  std::vector<std::string> lines_;
  long omitted_ = 0;
};

// Reads a file into `out`, replacing what was there. Reading stops once more than kMaxBlockFile
// bytes are in, and that still returns true with only the start of the file, so a caller that
// needs the whole of a large file checks its size first.
bool ReadSmallFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Reached at the end of the file and after a read error; `ok` tells the two apart.
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > static_cast<size_t>(kMaxBlockFile)) break;
  }
  ::close(fd);
  return ok;
}

// Lets a version file holding "12" and a newline compare equal to "12". A text of nothing but
// white space becomes empty.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Both flags stay false for a symbolic link, a socket and the like, and when lstat fails. The
// flat-file checks then report the entry as a stray file.
struct DirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

bool ListDir(const std::string& path, std::vector<DirEntry>* out, std::string* err) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) {
    *err = std::strerror(errno);
    return false;
  }
  out->clear();
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{name};
    struct stat st;
    // lstat does not follow links, so a link to a block file or a directory does not count as one.
    if (::lstat((path + "/" + name).c_str(), &st) == 0) {
      de.dir = S_ISDIR(st.st_mode);
      de.regular = S_ISREG(st.st_mode);
    }
    out->push_back(std::move(de));
    errno = 0;
  }
  // readdir returns null both at the end and on failure, and only errno tells which. It is
  // therefore zeroed before each call, since the lstat in between may have set it.
  if (errno != 0) {
    *err = std::strerror(errno);
    return false;
  }
  // Sorted so that the entries of one directory are handled in the same order on every run.
  std::sort(out->begin(), out->end(), [](auto& a, auto& b) { return a.name < b.name; });
  return true;
}

// The stores of a datastore description, with the mount point each one
// serves. Wrappers (measure, log) pass their child through.
bool CollectStores(const nlohmann::json& node, const std::string& mountpoint,
                   const std::string& repo, std::vector<Store>* out, std::string* err) {
  if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) {
    *err = "a datastore description without a type";
    return false;
  }
  const std::string type = node["type"];
  if (type == "mount") {
    if (!node.contains("mounts") || !node["mounts"].is_array()) {
      *err = "a mount description without mounts";
      return false;
    }
    for (const auto& m : node["mounts"]) {
      if (!m.is_object() || !m.contains("mountpoint") || !m["mountpoint"].is_string()) {
        *err = "a mount without a mountpoint";
        return false;
      }
      // An entry of "mounts" is itself a store description that also carries its mount point. For
      // example, an entry with mountpoint /blocks, type measure and a flatfs child yields one
      // flatfs store at /blocks. The entry's mount point replaces the one passed in; the two are
      // not joined.
      if (!CollectStores(m, m["mountpoint"], repo, out, err)) return false;
    }
    return true;
  }
  // Any description with a child counts as a wrapper, whatever its type, and the child takes over
  // the mount point.
  if (node.contains("child")) return CollectStores(node["child"], mountpoint, repo, out, err);
  Store s{mountpoint, type, ""};
  if (node.contains("path") && node["path"].is_string()) {
    s.path = nolt::ResolvePath(repo, node["path"].get<std::string>());
  }
  out->push_back(std::move(s));
  return true;
}

// The store that serves a full key: the longest mount point above it.
const Store* Owner(const std::vector<Store>& stores, std::string_view key) {
  const Store* best = nullptr;
  for (const Store& s : stores) {
    const std::string& m = s.mountpoint;
    // Matching on the mount point plus a slash keeps /blocks from claiming /blocksize/x.
    const bool above = m == "/" || key == m || StartsWith(key, m + "/");
    // With stores at / and /blocks, the key /blocks/X goes to the second, the longer one, and
    // /filestore/Y to the first. The result is null when no mount point lies above the key.
    if (above && (best == nullptr || m.size() > best->mountpoint.size())) best = &s;
  }
  return best;
}

// Store keys begin with a slash: /blocks and /X give /blocks/X. The root is a case of its own
// because joining would give //X.
std::string FullKey(const std::string& mountpoint, std::string_view store_key) {
  return mountpoint == "/" ? std::string(store_key) : mountpoint + std::string(store_key);
}

class Checker {
 public:
  Checker(const RepoCheckOptions& opts, std::FILE* out)
      : opts_(opts), rep_(out, opts.progress, opts.result != nullptr) {}

  long Run();
  void Fill(RepoCheckResult* r);

 private:
  // The name part of a block key (after "/blocks/"): its form and the
  // multihash it names. False when it is no block key at all.
  bool NameForm(std::string_view text, bool* v1, std::string* mh);
  void CheckName(const std::string& key, const std::string& where);
  void CheckBlock(const std::string& key, std::string_view value, const std::string& where);
  void CheckFlatfs(const Store& s, std::vector<std::function<void()>>* tasks);
  void CheckShard(const Store& s, const nolt::flatfs::ShardIdV1& shard, const std::string& name);
  void CheckBlockFile(const Store& s, const nolt::flatfs::ShardIdV1& shard, const std::string& dir,
                      const std::string& shard_name, const std::string& file);
  void CheckLevelDb(const Store& s);
  void CheckRepoDir();

  // A reference, so the options must outlive the checker.
  const RepoCheckOptions& opts_;
  Reporter rep_;
  // Stays empty when the version file cannot be read; the checks that depend on a version are then
  // skipped and the others still run.
  std::string version_;
  // Tasks hold references to the elements and Owner's result is compared by address, so the vector
  // must not change once tasks have been queued.
  std::vector<Store> stores_;
  std::atomic<long> dirs_total_{0};
};

bool Checker::NameForm(std::string_view text, bool* v1, std::string* mh) {
  std::string bytes;
  if (text.empty() || nolt::Base32Decode(text, &bytes)) return false;
  nolt::Cid c;
  // The version-1 form is tried first. Whatever does not cast, or casts to another version, must
  // pass as a bare multihash below.
  if (!nolt::cid::Cast(bytes, &c) && c.Version() == 1) {
    *v1 = true;
    *mh = c.Hash();
    return true;
  }
  nolt::multihash::Decoded d;
  if (nolt::multihash::Decode(bytes, &d)) return false;
  *v1 = false;
  *mh = bytes;
  return true;
}

// A key below /blocks or /filestore: at version 12 none is left in the
// version-1 form.
void Checker::CheckName(const std::string& key, const std::string& where) {
  // The key must begin with one of the two prefixes, since the length of one of them is cut off
  // without a further test. Both callers see to that.
  const bool block = StartsWith(key, kBlocks);
  std::string_view text = key;
  text.remove_prefix(block ? kBlocks.size() : kFilestore.size());
  bool v1 = false;
  std::string mh;
  if (!NameForm(text, &v1, &mh)) {
    // Below /filestore a name that does not decode is passed over: it is neither reported nor
    // counted in either form.
    if (block) rep_.Problem("not a block key: " + key + " (" + where + ")");
    return;
  }
  (v1 ? rep_.counts.v1_names : rep_.counts.mh_names)++;
  // At version 11, or with an unknown version, names of both forms are only counted.
  if (v1 && version_ == "12") {
    rep_.Problem("version-1 name left at version 12: " + key + " (" + where + ")");
  }
}

// Hashes the value anew with the function and digest length that the key names, and compares the
// whole multihash. Each value that gets as far as the comparison ends up as matched, unchecked or
// a problem.
void Checker::CheckBlock(const std::string& key, std::string_view value, const std::string& where) {
  std::string_view text = key;
  text.remove_prefix(kBlocks.size());
  bool v1 = false;
  std::string mh;
  if (!NameForm(text, &v1, &mh)) return;  // CheckName has said so
  nolt::multihash::Decoded d;
  if (nolt::multihash::Decode(mh, &d)) return;
  bool match = false;
  if (d.code == nolt::multihash::kIdentity) {
    // An identity multihash carries the content itself as its digest, so there is nothing to hash.
    match = d.digest == value;
  } else {
    std::string sum;
    if (nolt::multihash::Sum(value, d.code, d.length, &sum)) {
      rep_.counts.unchecked++;  // a hash function the tool does not know
      return;
    }
    match = sum == mh;
  }
  if (match) {
    rep_.counts.matched++;
  } else {
    rep_.Problem("content does not match its name: " + where);
  }
}

void Checker::CheckBlockFile(const Store& s, const nolt::flatfs::ShardIdV1& shard,
                             const std::string& dir, const std::string& shard_name,
                             const std::string& file) {
  const std::string path = dir + "/" + file;
  // Takes off ".data", five characters; both callers have tested for the suffix.
  const std::string k = file.substr(0, file.size() - 5);
  rep_.counts.block_files++;
  // A misplaced file is reported and then still checked, so a wrong directory and wrong content
  // show up as two problems.
  if (shard.Dir(k) != shard_name) {
    rep_.Problem("block file in the wrong shard directory: " + path);
  }
  const std::string key = FullKey(s.mountpoint, "/" + k);
  // Compared by address: `s` must be the very element of stores_ that Owner would pick, not an
  // equal copy.
  if (Owner(stores_, key) != &s) {
    rep_.Problem("block file the node cannot see (another store serves its key): " + path);
    return;
  }
  const bool block = StartsWith(key, kBlocks);
  if (!block && !StartsWith(key, kFilestore)) return;
  CheckName(key, path);
  // Below /filestore only the name is checked; bytes are compared with names below /blocks alone.
  if (!block) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    rep_.Problem("cannot read block file: " + path + ": " + std::strerror(errno));
    return;
  }
  // The limit is 67108864 bytes. A file of exactly that size is still read, and one byte more is
  // reported without reading it.
  if (st.st_size > kMaxBlockFile) {
    rep_.Problem("block file larger than any block: " + path);
    return;
  }
  std::string content;
  if (!ReadSmallFile(path, &content)) {
    rep_.Problem("cannot read block file: " + path + ": " + std::strerror(errno));
    return;
  }
  CheckBlock(key, content, path);
}

// Runs on a pool thread, one call per shard directory, and accounts for every entry in it: block
// files are checked and anything else is a problem.
void Checker::CheckShard(const Store& s, const nolt::flatfs::ShardIdV1& shard, const std::string& name) {
  const std::string dir = s.path + "/" + name;
  std::vector<DirEntry> entries;
  std::string err;
  if (!ListDir(dir, &entries, &err)) {
    rep_.Problem("cannot list " + dir + ": " + err);
  } else {
    for (const DirEntry& e : entries) {
      // The length test makes a file called just ".data" a stray file rather than a block with an
      // empty key.
      if (e.regular && EndsWith(e.name, ".data") && e.name.size() > 5) {
        CheckBlockFile(s, shard, dir, name, e.name);
      } else if (!e.dir && nolt::flatfs::IsMigrationTempName(e.name)) {
        rep_.Problem("temporary name left by an interrupted migration run: " + dir + "/" +
                     e.name + " (run the same migration command again to remove it)");
      } else if (e.dir) {
        rep_.Problem("stray directory: " + dir + "/" + e.name);
      } else {
        rep_.Problem("stray file: " + dir + "/" + e.name);
      }
    }
  }
  // Counted even when the listing failed, so that the status line can reach its total.
  rep_.counts.dirs_done++;
}

// Runs on the thread of Run before the pool starts. It examines the top level of the store itself
// and leaves each shard directory to a task. A missing directory or an unusable SHARDING file ends
// the check of this store only.
void Checker::CheckFlatfs(const Store& s, std::vector<std::function<void()>>* tasks) {
  struct stat st;
  if (::stat(s.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    rep_.Problem("block store directory missing: " + s.path + " (is the disk mounted?)");
    return;
  }
  nolt::flatfs::ShardIdV1 shard;
  std::string sharding;
  if (!ReadSmallFile(s.path + "/SHARDING", &sharding)) {
    rep_.Problem("no SHARDING file in " + s.path + " (is the disk mounted?)");
    return;
  }
  if (nolt::Error e = nolt::flatfs::ParseShardFunc(sharding, &shard)) {
    rep_.Problem("SHARDING file of " + s.path + " unreadable: " + e.message());
    return;
  }
  std::vector<DirEntry> entries;
  std::string err;
  if (!ListDir(s.path, &entries, &err)) {
    rep_.Problem("cannot list " + s.path + ": " + err);
    return;
  }
  const size_t shard_len = static_cast<size_t>(shard.param());
  for (const DirEntry& e : entries) {
    if (e.name == "SHARDING" || e.name == "_README" || e.name == "diskUsage.cache") continue;
    if (e.name == ".temp" && e.dir) {
      std::vector<DirEntry> temps;
      std::string terr;
      if (!ListDir(s.path + "/.temp", &temps, &terr)) {
        rep_.Problem("cannot list " + s.path + "/.temp: " + terr);
      }
      // An empty .temp directory is accepted; each entry inside it is a problem.
      for (const DirEntry& t : temps) {
        rep_.Problem("temporary file left: " + s.path + "/.temp/" + t.name);
      }
      continue;
    }
    // With a shard length of 2, the directory AB is queued, while ABC and .x are reported as
    // stray.
    if (e.dir && shard_len > 0 && e.name.size() == shard_len && e.name[0] != '.') {
      dirs_total_++;
      // The shard function and the name are copied because both are gone by the time the task
      // runs. The store is held by reference and lives in stores_.
      tasks->push_back([this, &s, shard, name = e.name] { CheckShard(s, shard, name); });
    } else if (e.regular && shard_len == 0 && EndsWith(e.name, ".data")) {
      // With a shard length of 0 the block files lie directly in the store's directory. They have
      // an empty shard name and are checked at once, on this thread.
      CheckBlockFile(s, shard, s.path, "", e.name);
    } else {
      rep_.Problem(std::string(e.dir ? "stray directory: " : "stray file: ") + s.path + "/" +
                   e.name);
    }
  }
}

void Checker::CheckLevelDb(const Store& s) {
  // Declared before the database so that it is destroyed after it; the environment has to outlast
  // every database opened through it.
  std::unique_ptr<leveldb::Env> env = NewOverlayEnv();
  leveldb::Options lo;
  lo.env = env.get();
  lo.create_if_missing = false;
  leveldb::DB* raw = nullptr;
  leveldb::Status st = leveldb::DB::Open(lo, s.path, &raw);
  if (!st.ok()) {
    rep_.Problem("cannot open the LevelDB store at " + s.path + ": " + st.ToString());
    return;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::ReadOptions ro;
  // Makes the library verify the checksums of what it reads, so that a damaged file surfaces as a
  // read error.
  ro.verify_checksums = true;
  // The scan passes over each key once, so keeping blocks in the cache would gain nothing.
  ro.fill_cache = false;
  for (const std::string& prefix : {kBlocks, kFilestore}) {
    // The part of the prefix below this store's mount point.
    std::string db_prefix;
    const std::string& m = s.mountpoint;
    // Keys in the database lack the mount point. For the prefix /blocks/, a store at / is searched
    // for /blocks/, one at /blocks for /, and one at /blocks/sub from an empty prefix, that is, in
    // full. A store at /other is skipped.
    if (m == "/") {
      db_prefix = prefix;
    } else if (StartsWith(prefix, m + "/")) {
      db_prefix = prefix.substr(m.size());
    } else if (!StartsWith(m, prefix)) {
      continue;
    }
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
    // Keys are sorted, so those with the prefix follow one another and the first key without it
    // ends the scan.
    for (it->Seek(db_prefix); it->Valid() && it->key().starts_with(db_prefix); it->Next()) {
      const std::string key = FullKey(m, it->key().ToString());
      if (Owner(stores_, key) != &s) continue;  // shadowed by another mount
      const std::string where = "LevelDB at " + s.path;
      CheckName(key, where);
      if (StartsWith(key, kBlocks)) {
        rep_.counts.block_values++;
        CheckBlock(key, it->value().ToString(), where + ", key " + key);
      } else {
        rep_.counts.filestore_keys++;
      }
    }
    // The iterator becomes invalid after a read error just as it does at the end; without this
    // test a scan cut short would pass for a complete one.
    if (!it->status().ok()) {
      rep_.Problem("reading the LevelDB store at " + s.path + " failed: " +
                   it->status().ToString());
    }
  }
}

// Looks at the top level of the repository only. version_ must be set before the call, because the
// backup file counts as a problem at version 11 alone.
void Checker::CheckRepoDir() {
  std::vector<DirEntry> entries;
  std::string err;
  if (!ListDir(opts_.dir, &entries, &err)) {
    rep_.Problem("cannot list " + opts_.dir + ": " + err);
    return;
  }
  for (const DirEntry& e : entries) {
    const std::string path = opts_.dir + "/" + e.name;
    if (e.name == "repo.lock") {
      rep_.Problem("lock file present: " + path +
                   " (a node or a migration runs, or one ended without releasing it)");
    } else if ((StartsWith(e.name, "repo.lock.") || StartsWith(e.name, ".version-")) &&
               EndsWith(e.name, ".tmp")) {
      rep_.Problem("temporary file left: " + path);
    } else if (e.name == "11-to-12-cids.txt" && version_ == "11") {
      rep_.Problem("backup file at version 11: " + path +
                   " (a forward run that did not finish, or a reverse run that could not "
                   "rename it)");
    }
  }
}

long Checker::Run() {
  std::string version;
  if (!ReadSmallFile(opts_.dir + "/version", &version)) {
    rep_.Problem("no version file in " + opts_.dir);
  } else {
    version_ = Trim(version);
    // Another version is a problem but does not stop the check.
    if (version_ != "11" && version_ != "12") {
      rep_.Problem("version \"" + version_ + "\" in " + opts_.dir + "/version: not 11 or 12");
    }
  }
  std::string config_text;
  if (!ReadSmallFile(opts_.dir + "/config", &config_text)) {
    rep_.Problem("no config file in " + opts_.dir);
    // Without a configuration the stores are unknown, so the check ends here. The count returned
    // includes any version problem found above.
    return rep_.counts.problems;
  }
  // The last argument turns exceptions off; text that does not parse gives a discarded value,
  // which is tested below.
  nlohmann::json config = nlohmann::json::parse(config_text, nullptr, false);
  std::string err;
  if (config.is_discarded() || !config.is_object() || !config.contains("Datastore") ||
      !config["Datastore"].is_object() || !config["Datastore"].contains("Spec")) {
    rep_.Problem("config file of " + opts_.dir + " has no datastore description");
    return rep_.counts.problems;
  }
  if (!CollectStores(config["Datastore"]["Spec"], "/", opts_.dir, &stores_, &err)) {
    rep_.Problem("datastore description of " + opts_.dir + ": " + err);
    return rep_.counts.problems;
  }
  CheckRepoDir();

  std::vector<std::function<void()>> tasks;
  for (const Store& s : stores_) {
    if (s.type == "flatfs") {
      CheckFlatfs(s, &tasks);
    } else if (s.type == "levelds") {
      // A LevelDB store is a single task, read by one thread from start to end.
      tasks.push_back([this, &s] { CheckLevelDb(s); });
    } else {
      // A store of another type is only noted and does not make the check fail.
      rep_.Note("not checked: " + s.type + " store at " + s.mountpoint +
                (s.path.empty() ? "" : " (" + s.path + ")"));
    }
  }

  int threads = opts_.threads;
  if (threads <= 0) {
    // hardware_concurrency may return 0, which becomes 1 thread; 4 stays 4, and 32 is cut to 8.
    threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) {
    pool.emplace_back([&] {
      // fetch_add gives each index to one thread only. A thread ends when its index is past the
      // last task, so the list must not grow once the pool runs.
      for (size_t t; (t = next.fetch_add(1)) < tasks.size();) tasks[t]();
    });
  }
  // The status line, redrawn until the readers are done.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread status([&] {
    std::unique_lock<std::mutex> l(mu);
    // wait_for returns false when 200 ms pass without `done`, which redraws the line, and true as
    // soon as `done` is set, which ends the loop.
    while (!cv.wait_for(l, std::chrono::milliseconds(200), [&] { return done; })) {
      rep_.Status(dirs_total_);
    }
  });
  for (std::thread& t : pool) t.join();
  {
    // Set under the mutex so that the change cannot fall between the waiter's test of `done` and
    // its going to sleep, where the wake-up would be missed.
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_one();
  status.join();
  // The status thread has ended, so the line cannot come back below the summary.
  rep_.Clear();

  const Counts& c = rep_.counts;
  rep_.Note("version " + (version_.empty() ? std::string("unknown") : version_) + ": " +
            std::to_string(c.block_files) + " block files and " +
            std::to_string(c.block_values) + " block values in LevelDB; " +
            std::to_string(c.matched) + " match their names, " + std::to_string(c.unchecked) +
            " unchecked (hash function not known)");
  rep_.Note(std::to_string(c.v1_names) + " keys in the version-1 form, " +
            std::to_string(c.mh_names) + " in the multihash form, " +
            std::to_string(c.filestore_keys) + " of them below /filestore");
  const long problems = c.problems;
  rep_.Note(problems == 0 ? std::string("no problems") : std::to_string(problems) + " problems");
  return problems;
}

}  // namespace

// To be called after Run, when no thread changes the counters any more. After an early return from
// Run it yields what had been found by then.
void Checker::Fill(RepoCheckResult* r) {
  const Counts& c = rep_.counts;
  r->version = version_;
  r->block_files = c.block_files;
  r->block_values = c.block_values;
  r->matched = c.matched;
  r->unchecked = c.unchecked;
  r->v1_names = c.v1_names;
  r->mh_names = c.mh_names;
  r->filestore_keys = c.filestore_keys;
  r->problems = c.problems;
  rep_.Kept(&r->problem_lines, &r->problems_omitted);
}

// Returns the number of problems, not an exit status. The result is filled in only when the caller
// gave a place for it, which is also what makes the reporter keep its lines.
long CheckRepo(const RepoCheckOptions& opts, std::FILE* out) {
  Checker checker(opts, out);
  const long problems = checker.Run();
  if (opts.result != nullptr) checker.Fill(opts.result);
  return problems;
}

}  // namespace checkrepo
