/*
 * Builds a small repository in the state where a flow starts, hands out copies of it, and judges
 * what a run left in such a copy. A Template is made once per Flow and then only copied, while
 * FlowEnv and FlowFlags supply the environment and arguments for the run. JudgeRun takes the run's
 * Outcome with the repository and relies on CheckRepo, which first rewrites a log-structured store
 * into the usual layout. Judging can change the repository: it may delete a leftover lock and run
 * the tool again on the same copy.
 */
#include "scenario.h"

#include <leveldb/db.h>
#include <rocksdb/db.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "datastore/key.h"
#include "stores/badgerds/datastore.h"

namespace nolt::e2e {

namespace {

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";

// The prefix counts only at the start of a line, so the first test covers the start of the output
// and the second each later line. "some error: x" does not match.
bool HasErrorLine(const std::string& err) {
  return err.starts_with("error: ") || err.find("\nerror: ") != std::string::npos;
}

// The flat-file path of block NAME below `blocks` (next-to-last/2).
std::filesystem::path BlockPath(const std::filesystem::path& blocks, const std::string& name) {
  // The padding keeps the subtraction below from going under zero for short names. "CIQABC"
  // becomes "___CIQABC", whose two characters before the last are "AB", giving AB/CIQABC.data; a
  // name of one character lands in "__".
  const std::string padded = "___" + name;
  return blocks / padded.substr(padded.size() - 3, 2) / (name + ".data");
}

// Moves every value of the repository's flat-file store and LevelDB into
// one log-structured store written as the node writes it, and points the
// config at it.
void MoveIntoLogStructuredStore(const std::string& repo) {
  namespace fs = std::filesystem;
  badgerds::Options o = badgerds::DefaultOptions();
  // Agrees with the "syncWrites": false that goes into the config below.
  o.engine.sync_writes = false;
  std::shared_ptr<badgerds::Datastore> ds;
  // Turns an Error into an exception, so a failed step leaves this function before the old stores
  // are deleted.
  auto check = [](const Error& err, const std::string& what) {
    if (err) throw std::runtime_error(what + ": " + err.message());
  };
  check(badgerds::NewDatastore(repo + "/" + kBadgerDir, &o, &ds), "opening the log-structured store");
  // The shard directory is dropped from the key: AB/CIQABC.data is stored as /blocks/CIQABC. Files
  // without the .data extension, such as SHARDING, describe the flat-file layout and are left out.
  for (const auto& e : fs::recursive_directory_iterator(repo + "/blocks")) {
    if (!e.is_regular_file() || e.path().extension() != ".data") continue;
    check(ds->Put(NewKey("/blocks/" + e.path().stem().string()), ReadFileOrEmpty(e.path().string())),
          "put");
  }
  {
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(leveldb::Options(), repo + "/datastore", &raw);
    if (!s.ok()) throw std::runtime_error(s.ToString());
    std::unique_ptr<leveldb::DB> db(raw);
    // Declared after `db` so that it is destroyed first: LevelDB requires iterators to be gone
    // before their database is deleted. The enclosing block closes both before the directory is
    // removed.
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // These keys already are full datastore keys, so no prefix is added as for the block files.
      check(ds->Put(RawKey(it->key().ToString()), it->value().ToString()), "put");
    }
    // Valid() also turns false on a read error, so without this test a partly read database would
    // pass for a complete one and then be deleted.
    if (!it->status().ok()) throw std::runtime_error(it->status().ToString());
  }
  // The sources go only after every Put and the Close have succeeded.
  check(ds->Close(), "closing the log-structured store");
  fs::remove_all(repo + "/blocks");
  fs::remove_all(repo + "/datastore");
  nlohmann::json config = nlohmann::json::parse(ReadFileOrEmpty(repo + "/config"));
  // Only the Spec is replaced; the rest of the config stays. The single mount at "/" takes the
  // blocks and all other keys alike, and its path is spliced in from kBadgerDir so that it names
  // the directory filled above.
  config["Datastore"]["Spec"] = nlohmann::json::parse(std::string(R"({"type": "mount", "mounts": [
      {"mountpoint": "/", "type": "measure", "prefix": "badger.datastore",
       "child": {"type": "badgerds", "path": ")") + kBadgerDir + R"(", "syncWrites": false}}]})");
  std::ofstream(repo + "/config") << config.dump(2) << "\n";
}

// Writes the values of the log-structured store of `repo` into `usual` in
// the usual layout (block files, LevelDB for the rest); "" or the reason
// the store could not be read. RocksDB opened read-only writes nothing, so
// a rerun meets the store as the run left it.
std::string CopyToUsualLayout(const std::string& repo, const std::string& usual) {
  namespace fs = std::filesystem;
  // A copy that failed part way stays on disk, and JudgeRun may check the same repository several
  // times, so each copy starts from nothing.
  fs::remove_all(usual);
  fs::create_directories(usual + "/blocks");
  WriteFileOrDie(usual + "/blocks/SHARDING", "/repo/flatfs/shard/v1/next-to-last/2\n");
  const std::string dir = repo + "/" + kBadgerDir;
  rocksdb::Options ro;
  std::vector<std::string> names;
  // The family names are taken from the store itself, so nothing here depends on which ones it was
  // created with. The list includes the default family, which RocksDB insists on at open.
  rocksdb::Status s = rocksdb::DB::ListColumnFamilies(ro, dir, &names);
  if (!s.ok()) return s.ToString();
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const std::string& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  s = rocksdb::DB::OpenForReadOnly(ro, dir, families, &handles, &raw);
  if (!s.ok()) return s.ToString();
  std::unique_ptr<rocksdb::DB> db(raw);
  // Column family handles must be released before their database is deleted. `drop` is declared
  // after `db`, so its destructor runs first, on the early returns too; the iterator, declared
  // later still, goes before both.
  struct Handles {
    rocksdb::DB* db;
    std::vector<rocksdb::ColumnFamilyHandle*>* h;
    ~Handles() {
      for (auto* cf : *h) (void)db->DestroyColumnFamilyHandle(cf);  // read-only: nothing to lose
    }
  } drop{db.get(), &handles};
  leveldb::Options lo;
  // The directory has just been cleared, and LevelDB refuses to open a missing database by
  // default.
  lo.create_if_missing = true;
  leveldb::DB* lraw = nullptr;
  leveldb::Status ls = leveldb::DB::Open(lo, usual + "/datastore", &lraw);
  if (!ls.ok()) return ls.ToString();
  std::unique_ptr<leveldb::DB> ldb(lraw);
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), db->DefaultColumnFamily()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string key = it->key().ToString();
    // Eight is the length of "/blocks/", so "/blocks/CIQABC" gives the name "CIQABC" and the file
    // blocks/AB/CIQABC.data. Every other key goes into LevelDB unchanged.
    if (key.starts_with("/blocks/")) {
      const fs::path file = BlockPath(usual + "/blocks", key.substr(8));
      fs::create_directories(file.parent_path());
      WriteFileOrDie(file.string(), it->value().ToString());
    } else {
      ls = ldb->Put(leveldb::WriteOptions(), key, it->value().ToString());
      if (!ls.ok()) return ls.ToString();
    }
  }
  // A scan cut short by a read error would otherwise look like a store with lost values; the
  // caller gets the reason instead.
  if (!it->status().ok()) return it->status().ToString();
  return "";
}

}  // namespace

// There is no default case, so a compiler that checks enum switches can point out a flow added
// without a name. "?" is reached only by a value outside the enumerators.
const char* FlowName(Flow f) {
  switch (f) {
    case Flow::kDirect: return "Direct";
    case Flow::kGenericFlatfs: return "GenericFlatfs";
    case Flow::kGenericLevelDb: return "GenericLevelDb";
    case Flow::kReverse: return "Reverse";
    case Flow::kReverseDirect: return "ReverseDirect";
    case Flow::kDirectGroups: return "DirectGroups";
    case Flow::kGenericBadger: return "GenericBadger";
    case Flow::kReverseBadger: return "ReverseBadger";
  }
  return "?";
}

// Tracing can be forbidden even where strace is installed, so a real trace of /bin/true decides.
// The static keeps the first answer for the whole process, and its initialization is safe when
// several threads ask at once.
bool CanTrace() {
  static const bool ok =
      PathExists(kStrace) && RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  return ok;
}

bool IsReverse(Flow flow) {
  return flow == Flow::kReverse || flow == Flow::kReverseDirect || flow == Flow::kReverseBadger;
}

bool IsBadger(Flow flow) { return flow == Flow::kGenericBadger || flow == Flow::kReverseBadger; }

// Flows not named here, the log-structured ones included, get the generic path with one worker.
// Only kReverseDirect uses four workers.
std::map<std::string, std::string> FlowEnv(Flow flow) {
  const bool direct =
      flow == Flow::kDirect || flow == Flow::kReverseDirect || flow == Flow::kDirectGroups;
  return {{"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", direct ? "true" : "false"},
          {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", flow == Flow::kReverseDirect ? "4" : "1"}};
}

std::vector<std::string> FlowFlags(Flow flow, const std::string& repo) {
  if (IsReverse(flow)) return {"-revert", "-path", repo};
  return {"-path", repo};
}

std::string TargetState(Flow flow) { return IsReverse(flow) ? "reverted" : "12"; }
// The versions carry the newline because they are compared with the whole content of the version
// file; TargetState has none because it is passed as an argument to nolt-checkrepo.
std::string TargetVersion(Flow flow) { return IsReverse(flow) ? "11\n" : "12\n"; }
std::string StartVersion(Flow flow) { return IsReverse(flow) ? "12\n" : "11\n"; }

// The order matters: the data moves into the log-structured store before the forward run, so
// kReverseBadger starts from a store that was itself migrated. A failed step throws, and no
// half-made template is handed out.
Template::Template(Flow flow) {
  repo_ = dir_.path() + "/repo";
  manifest_ = repo_ + ".manifest";
  // One group of the direct path is 32,768 pairs.
  const std::string blocks = flow == Flow::kDirectGroups ? "48000" : "32";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo_, "-blocks", blocks, "-v12only", "6",
                             "-filestore", "12", "-seed", "5"});
  if (made.status != 0) throw std::runtime_error("nolt-mkrepo failed: " + made.err);
  if (IsBadger(flow)) MoveIntoLogStructuredStore(repo_);
  if (IsReverse(flow)) {
    // The preparing run takes the generic path for every reverse flow, kReverseDirect too; only
    // the run under test follows the flow's own environment.
    Outcome forward = RunTool({"-path", repo_}, FlowEnv(Flow::kGenericFlatfs));
    if (forward.status != 0) throw std::runtime_error("forward run failed: " + forward.out + forward.err);
  }
}

const Template& Template::For(Flow flow) {
  static std::mutex mu;
  static std::map<Flow, std::unique_ptr<Template>> made;
  // The lock is held while a template is built, so two threads asking for the same flow cannot
  // both build it; callers for other flows wait as well. If the constructor throws, the entry
  // stays null and the next call tries again. Entries are never removed, so the returned reference
  // stays valid.
  std::lock_guard<std::mutex> l(mu);
  auto& t = made[flow];
  if (!t) t.reset(new Template(flow));
  return *t;
}

std::string Template::CopyTo(const std::string& dir) const {
  const std::string dest = dir + "/repo";
  // Regular files are copied, not linked, so a trial cannot damage the template. A file already at
  // the destination makes this throw, so each trial needs a directory of its own.
  std::filesystem::copy(repo_, dest,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  return dest;
}

Outcome CheckRepo(const std::string& repo, const std::string& manifest, const std::string& state) {
  // The directory on disk decides, not the flow, so callers need not say which kind of store they
  // have.
  if (PathExists(repo + "/" + kBadgerDir)) {
    const std::string usual = repo + ".usual";
    const std::string failed = CopyToUsualLayout(repo, usual);
    // An unreadable store counts as a failed check, so the caller reports it among the problems of
    // the run.
    if (!failed.empty()) return Outcome{1, "cannot read the log-structured store: " + failed + "\n", ""};
    Outcome o = RunProgram({kBuild + "/nolt-checkrepo", "-dir", usual, "-state", state, "-manifest", manifest});
    std::filesystem::remove_all(usual);
    return o;
  }
  return RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", state, "-manifest", manifest});
}

std::string JudgeRun(Flow flow, const std::string& repo, const std::string& manifest, const Outcome& run,
                     bool console_works) {
  // In a sanitizer build the fault may hit the sanitizer's own runtime,
  // which then ends the process before the tool starts; nothing to judge.
  if (run.err.find("SanitizerTool: CHECK failed") != std::string::npos) return "";
  std::string problems;
  auto problem = [&](const std::string& p) { problems += p + "\n"; };
  const std::string output = "--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
  // Version and lock are read up front because the reruns below change both; the verdict concerns
  // what the run itself left.
  const std::string version = ReadFileOrEmpty(repo + "/version");
  const bool locked = PathExists(repo + "/repo.lock");
  if (run.status == 0) {
    if (version != TargetVersion(flow)) problem("exit 0 but the version file holds \"" + version + "\"");
    if (locked) problem("exit 0 but repo.lock is left behind");
    Outcome c = CheckRepo(repo, manifest, TargetState(flow));
    if (c.status != 0) problem("exit 0 but the repository is not complete:\n" + c.out);
    if (!problems.empty()) problems += output;
    return problems;
  }
  // Any status other than 0 and 1 is a problem whatever was printed. The error line is demanded
  // only with status 1, and only if the fault left standard error usable.
  if (run.status != 1) {
    problem("exit status " + std::to_string(run.status));
  } else if (console_works && !HasErrorLine(run.err)) {
    problem("exit 1 without an error line");
  }
  // The fault may strike before or after the version is written, so either one is accepted. An
  // empty or half-written file matches neither.
  if (version != StartVersion(flow) && version != TargetVersion(flow)) {
    problem("the version file holds \"" + version + "\"");
  }
  if (locked) {
    // Only when removing the lock itself failed, and the run says so.
    if (run.err.find("repo.lock") == std::string::npos) problem("repo.lock left behind without a word");
    // Removed so that a rerun below starts without it.
    std::filesystem::remove(repo + "/repo.lock");
  }
  // This comes before any rerun, which might hide a loss by changing the repository.
  Outcome any = CheckRepo(repo, manifest, "any");
  if (any.status != 0) problem("values lost after the failed run:\n" + any.out);
  if (version == TargetVersion(flow)) {
    // The run got as far as its new version; what failed after it must not
    // have undone anything.
    Outcome c = CheckRepo(repo, manifest, TargetState(flow));
    if (c.status != 0) problem("the new version is written but the repository is not complete:\n" + c.out);
    // A reverse run that stopped after "11" leaves the backup file; the
    // same command then finishes it.
    if (IsReverse(flow) && PathExists(repo + "/11-to-12-cids.txt") && problems.empty()) {
      // Attempted only while no problem is known, so that a failure here is not just a consequence
      // of an earlier one.
      Outcome rerun = RunTool(FlowFlags(flow, repo), FlowEnv(flow));
      if (rerun.status != 0) {
        problem("the rerun at version 11 failed:\n" + rerun.out + rerun.err);
      } else if (PathExists(repo + "/11-to-12-cids.txt")) {
        problem("the rerun at version 11 left the backup file:\n" + rerun.out);
      }
    }
  } else if (problems.empty()) {
    // Only the start version gets here: any other content of the version file has already been
    // recorded as a problem.
    Outcome rerun = RunTool(FlowFlags(flow, repo), FlowEnv(flow));
    if (rerun.status != 0) {
      problem("the rerun without the fault failed:\n" + rerun.out + rerun.err);
    } else {
      Outcome c = CheckRepo(repo, manifest, TargetState(flow));
      if (c.status != 0) problem("the rerun did not complete the repository:\n" + c.out);
    }
  }
  if (!problems.empty()) problems += output;
  return problems;
}

}  // namespace nolt::e2e
