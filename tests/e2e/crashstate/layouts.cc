/*
 * Builds small repositories in three storage layouts and checks what such a directory holds
 * against a manifest of keys and content hashes. Building starts from the flat files and LevelDB
 * that nolt-mkrepo writes; for the other two layouts the pairs are read out of LevelDB, put into a
 * new RocksDB store, and the config's mounts are changed to match. Checking gathers block files
 * and store values into one map, hashes them and compares them with the manifest, except that the
 * LevelDB layout is left to nolt-checkrepo.
 */
#include "layouts.h"

#include <dirent.h>
#include <leveldb/db.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "../../../apps/common/manifest.h"
#include "../../../apps/common/repo_formats.h"
#include "e2e/run_tool.h"

namespace nolt::crashstate {

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::ReadFileOrEmpty;
using e2e::RunProgram;

const std::string kBuild = NOLT_BUILD_DIR;
// Values of at least this size go to blob files (the store's threshold).
constexpr size_t kBlobThreshold = 65500;
// Keys written last, left only in the write-ahead log.
constexpr size_t kLogOnly = 4;

bool HasFlatBlocks(Layout l) { return l != Layout::kBadgerds; }

// Every block file of the flat-file store in `dir`/blocks, by key.
std::map<std::string, std::string> FlatBlocks(const std::string& dir) {
  // Keys drop the shard directory: blocks/AB/XYZ.data becomes /blocks/XYZ, the form the store's
  // own keys have, so both sources can share one map.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With an error code, a missing or unreadable directory gives the end iterator: a crash state
  // without blocks yields an empty map, not an exception.
  for (auto shard = fs::directory_iterator(dir + "/blocks", ec); shard != fs::directory_iterator();
       shard.increment(ec)) {
    if (!shard->is_directory() || shard->path().filename().string().starts_with(".")) continue;
    for (const auto& f : fs::directory_iterator(shard->path(), ec)) {
      const std::string name = f.path().filename().string();
      // ".data" is 5 characters, so a file of just that name has no key and is passed over.
      if (name.size() <= 5 || !name.ends_with(".data")) continue;
      out["/blocks/" + name.substr(0, name.size() - 5)] = ReadFileOrEmpty(f.path().string());
    }
  }
  return out;
}

rocksdb::ColumnFamilyOptions DataFamilyOptions() {
  rocksdb::ColumnFamilyOptions o;
  o.enable_blob_files = true;
  o.min_blob_size = kBlobThreshold;
  return o;
}

// Writes `kv` into a new store at `path` as described in layouts.h.
bool WriteBadgerStore(const std::string& path, const std::map<std::string, std::string>& kv,
                      std::string* why) {
  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  // Handles come back in the order of these descriptors, so handles[0] below is the default
  // family, which receives all the pairs.
  std::vector<rocksdb::ColumnFamilyDescriptor> families = {
      {rocksdb::kDefaultColumnFamilyName, DataFamilyOptions()},
      {"expiry", rocksdb::ColumnFamilyOptions()}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(db_options, path, families, &handles, &raw);
  if (!s.ok()) {
    *why = "creating the store: " + s.ToString();
    return false;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions wo;
  // Each put is synced whatever the case's sync_writes says; that setting only reaches the config.
  wo.sync = true;
  size_t i = 0;
  for (const auto& [k, v] : kv) {
    // The flush moves everything put so far into table and blob files. With 30 pairs it runs
    // before the 27th put, so the 4 greatest keys in map order stay in the log. With fewer than
    // kLogOnly pairs the unsigned subtraction wraps, nothing is flushed and all of them stay
    // there.
    if (i++ == kv.size() - kLogOnly) s = db->Flush(rocksdb::FlushOptions(), handles[0]);
    if (s.ok()) s = db->Put(wo, handles[0], k, v);
    if (!s.ok()) break;
  }
  // Handles are released even after a failed write, and before Close; s keeps the first error.
  for (rocksdb::ColumnFamilyHandle* h : handles) {
    rocksdb::Status d = db->DestroyColumnFamilyHandle(h);
    if (s.ok()) s = d;
  }
  if (s.ok()) s = db->Close();
  if (!s.ok()) *why = "writing the store: " + s.ToString();
  return s.ok();
}

// A raw version-1 block of `size` bytes, added to `kv` and the manifest.
void AddLargeBlock(size_t size, char fill, std::map<std::string, std::string>* kv,
                   std::string* manifest) {
  std::string data(size, fill);
  // Every 97th byte takes the low 8 bits of its position, so the block is not one repeated byte:
  // position 97 gets 97, position 291 gets 35.
  for (size_t i = 0; i < size; i += 97) data[i] = static_cast<char>(i);
  const std::string mh = sample::Multihash(data);
  // The old name encodes a whole version-1 CID, the new one its multihash alone. The manifest
  // lists both, but the pair is stored under the old one, as before a forward run.
  const std::string v11 = "/blocks/" + sample::Base32Upper(sample::CidBytes(1, sample::kRaw, mh));
  const std::string v12 = "/blocks/" + sample::Base32Upper(mh);
  *manifest += "blocks " + v11 + " " + v12 + " " + sample::Hex(sample::Sha256(data)) + " 1 0 0\n";
  (*kv)[v11] = std::move(data);
}

// Every /blocks and /filestore value of the store in `path`, read-only.
bool ReadBadgerStore(const std::string& path, std::map<std::string, std::string>* present,
                     std::string* why) {
  rocksdb::DBOptions db_options;
  // Replay stops at the first damaged log record and keeps what came before it, so a log tail cut
  // short by the crash does not keep the store from opening.
  db_options.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
  std::vector<std::string> names;
  rocksdb::Status s = rocksdb::DB::ListColumnFamilies(db_options, path, &names);
  if (!s.ok()) {
    *why = "cannot list the store's families: " + s.ToString();
    return false;
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const std::string& n : names) families.emplace_back(n, DataFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  // Read-only opening replays the log in memory and writes no tables, so the check does not do the
  // rerun's recovery for it.
  s = rocksdb::DB::OpenForReadOnly(db_options, path, families, &handles, &raw);
  if (!s.ok()) {
    *why = "cannot open the store: " + s.ToString();
    return false;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  // The handles go before the database, on every way out.
  struct Handles {
    rocksdb::DB* db;
    std::vector<rocksdb::ColumnFamilyHandle*>& all;
    ~Handles() {
      for (rocksdb::ColumnFamilyHandle* h : all) (void)db->DestroyColumnFamilyHandle(h);  // read-only
    }
  } release{db.get(), handles};
  rocksdb::ColumnFamilyHandle* data = nullptr;
  // Handles match names by index, and the default family need not be listed first.
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == rocksdb::kDefaultColumnFamilyName) data = handles[i];
  }
  if (data == nullptr) {
    *why = "the store has no default family";
    return false;
  }
  // Declared after release, so it is destroyed first: an iterator must not outlive its family
  // handle or database.
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), data));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string k = it->key().ToString();
    if (k.starts_with("/blocks/") || k.starts_with("/filestore/")) (*present)[k] = it->value().ToString();
  }
  // Valid() also turns false on a read error; without this check a damaged store would pass for
  // one with missing keys.
  if (!it->status().ok()) {
    *why = "reading the store: " + it->status().ToString();
    return false;
  }
  return true;
}

}  // namespace

// The other layouts are converted from the LevelDB one. The seed is fixed, so runs with the same
// arguments ask for the same repository.
bool MakeRepo(Layout layout, bool sync_writes, int blocks, const std::string& dir,
              const std::string& manifest, std::string* why) {
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", dir, "-blocks", std::to_string(blocks),
                             "-filestore", "6", "-pins", "3", "-seed", "7", "-manifest", manifest});
  if (made.status != 0) {
    *why = "nolt-mkrepo: " + made.out + made.err;
    return false;
  }
  if (layout == Layout::kFlatLeveldb) return true;

  std::map<std::string, std::string> kv;
  {
    // This scope closes LevelDB before its directory is removed below.
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(leveldb::Options(), dir + "/datastore", &raw);
    if (!s.ok()) {
      *why = "reading LevelDB: " + s.ToString();
      return false;
    }
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) kv[it->key().ToString()] = it->value().ToString();
  }
  fs::remove_all(dir + "/datastore");
  std::string more_manifest;
  if (layout == Layout::kBadgerds) {
    kv.merge(FlatBlocks(dir));
    fs::remove_all(dir + "/blocks");
    // 70,000 and 85,500 bytes, both over kBlobThreshold, so that the store has values for its blob
    // files.
    AddLargeBlock(kBlobThreshold + 4500, 'L', &kv, &more_manifest);
    AddLargeBlock(kBlobThreshold + 20000, 'M', &kv, &more_manifest);
  }
  if (!WriteBadgerStore(dir + "/" + kBadgerDir, kv, why)) return false;
  // Appended only once the store is written; empty for the flat layout, which gets no large
  // blocks.
  std::ofstream(manifest, std::ios::app) << more_manifest;

  nlohmann::json config = nlohmann::json::parse(ReadFileOrEmpty(dir + "/config"));
  nlohmann::json& mounts = config["Datastore"]["Spec"]["mounts"];
  nlohmann::json badger = {{"mountpoint", "/"},
                           {"prefix", "badger.datastore"},
                           {"type", "measure"},
                           {"child", {{"type", "badgerds"}, {"path", kBadgerDir},
                                      {"syncWrites", sync_writes}}}};
  // With everything in the store, one mount at the root serves all keys; otherwise only the second
  // mount is replaced and the first, for the flat files, stays.
  if (layout == Layout::kBadgerds) {
    mounts = nlohmann::json::array({badger});
  } else {
    mounts[1] = badger;
  }
  std::ofstream(dir + "/config", std::ios::trunc) << config.dump(2) << "\n";
  return true;
}

// Returns 0 when the contents match, 1 when they do not, and 2 when the store cannot be opened or
// read; the crash test reports 2 as a failed recovery, not as lost data.
int CheckRepo(Layout layout, const std::string& dir, const std::string& manifest,
              const std::string& state, std::string* report) {
  if (layout == Layout::kFlatLeveldb) {
    Outcome o = RunProgram({kBuild + "/nolt-checkrepo", "-dir", dir, "-state", state, "-manifest",
                            manifest});
    *report = o.out + o.err;
    if (o.status == 0) return 0;
    // The tool's message, not its exit status, tells a store that does not open from one with
    // wrong contents.
    return report->find("cannot open LevelDB") != std::string::npos ? 2 : 1;
  }
  std::istringstream in(ReadFileOrEmpty(manifest));
  const std::vector<sample::ManifestEntry> entries = sample::ReadManifest(in);
  std::map<std::string, std::string> present;
  if (HasFlatBlocks(layout)) present = FlatBlocks(dir);
  std::string why;
  if (!ReadBadgerStore(dir + "/" + kBadgerDir, &present, &why)) {
    *report = why + "\n";
    return 2;
  }
  // Values give way to their SHA-256 in hex, the form in which the manifest records contents.
  for (auto& [k, value] : present) value = sample::Hex(sample::Sha256(value));
  std::ostringstream out;
  const sample::ManifestOutcome outcome = sample::CheckAgainstManifest(
      entries, present, state, [&](const std::string& text) { out << text << "\n"; });
  *report = out.str();
  return outcome.problems == 0 ? 0 : 1;
}

}  // namespace nolt::crashstate
