// Bare batched loops over the key-value libraries behind the generic
// path, and the conversion that gives scripts/bench a repository whose
// root store is the log-structured one.
//
//   kv_bare_bench leveldb DIR LIST   LevelDB database DIR
//   kv_bare_bench rocksdb DIR LIST   the log-structured store's RocksDB
//                                    database DIR (its three families)
//   kv_bare_bench to-badger REPO     copies every key of REPO/datastore
//                                    (LevelDB) into a new log-structured
//                                    store REPO/badgerds, points the config's
//                                    root mount at it and removes the LevelDB
//
// The loops take LIST's "OLD NEW" key pairs in groups of 1,000: each old
// value is read and put under its new key in one write batch, committed
// with sync; then the group's old keys are deleted in a second synced
// batch. That is the least a program must do to move the values durably
// with the same library. Prints the number of keys moved.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "stores/badgerds/datastore.h"
#include "stores/badgerds/options.h"

namespace {

using namespace nolt;

constexpr size_t kGroup = 1000;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "kv_bare_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::vector<std::pair<std::string, std::string>> ReadList(const char* path) {
  std::ifstream in(path);
  if (!in) Die(std::string("cannot read ") + path);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string a, b;
  while (in >> a >> b) pairs.emplace_back(a, b);
  return pairs;
}

int LevelLoop(const std::string& dir, const char* list) {
  const auto pairs = ReadList(list);
  leveldb::Options o;
  o.compression = leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, dir, &raw);
  if (!s.ok()) Die("leveldb: " + s.ToString());
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions synced;
  synced.sync = true;
  size_t moved = 0;
  std::string value;
  for (size_t g = 0; g < pairs.size(); g += kGroup) {
    const size_t end = std::min(pairs.size(), g + kGroup);
    leveldb::WriteBatch puts, deletes;
    for (size_t i = g; i < end; i++) {
      s = db->Get(leveldb::ReadOptions(), pairs[i].first, &value);
      if (s.IsNotFound()) continue;
      if (!s.ok()) Die("leveldb get: " + s.ToString());
      puts.Put(pairs[i].second, value);
      deletes.Delete(pairs[i].first);
      moved++;
    }
    if (s = db->Write(synced, &puts); !s.ok()) Die("leveldb write: " + s.ToString());
    if (s = db->Write(synced, &deletes); !s.ok()) Die("leveldb write: " + s.ToString());
  }
  std::printf("%zu moved\n", moved);
  return 0;
}

// Big-endian eight bytes, as the store keeps its value sizes.
std::string Size8(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

int RocksLoop(const std::string& dir, const char* list) {
  const auto pairs = ReadList(list);
  std::vector<std::string> names;
  rocksdb::Status s = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), dir, &names);
  if (!s.ok()) Die("rocksdb: " + s.ToString());
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const std::string& n : names) {
    rocksdb::ColumnFamilyOptions cf;
    if (n == rocksdb::kDefaultColumnFamilyName) cf.enable_blob_files = true;
    families.emplace_back(n, cf);
  }
  rocksdb::DBOptions o;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  s = rocksdb::DB::Open(o, dir, families, &handles, &raw);
  if (!s.ok()) Die("rocksdb: " + s.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::ColumnFamilyHandle* data = nullptr;
  rocksdb::ColumnFamilyHandle* sizes = nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == rocksdb::kDefaultColumnFamilyName) data = handles[i];
    if (names[i] == "sizes") sizes = handles[i];
  }
  if (data == nullptr) Die("rocksdb: no default column family");
  rocksdb::WriteOptions synced;
  synced.sync = true;
  size_t moved = 0;
  std::string value;
  for (size_t g = 0; g < pairs.size(); g += kGroup) {
    const size_t end = std::min(pairs.size(), g + kGroup);
    rocksdb::WriteBatch puts, deletes;
    for (size_t i = g; i < end; i++) {
      s = db->Get(rocksdb::ReadOptions(), data, pairs[i].first, &value);
      if (s.IsNotFound()) continue;
      if (!s.ok()) Die("rocksdb get: " + s.ToString());
      if (!puts.Put(data, pairs[i].second, value).ok()) Die("rocksdb batch");
      if (sizes != nullptr && !puts.Put(sizes, pairs[i].second, Size8(value.size())).ok()) {
        Die("rocksdb batch");
      }
      if (!deletes.Delete(data, pairs[i].first).ok()) Die("rocksdb batch");
      if (sizes != nullptr && !deletes.Delete(sizes, pairs[i].first).ok()) Die("rocksdb batch");
      moved++;
    }
    if (s = db->Write(synced, &puts); !s.ok()) Die("rocksdb write: " + s.ToString());
    if (s = db->Write(synced, &deletes); !s.ok()) Die("rocksdb write: " + s.ToString());
  }
  for (rocksdb::ColumnFamilyHandle* h : handles) {
    // Closing anyway: a handle that does not go away only leaks until exit.
    (void)db->DestroyColumnFamilyHandle(h);
  }
  if (s = db->Close(); !s.ok()) Die("rocksdb close: " + s.ToString());
  std::printf("%zu moved\n", moved);
  return 0;
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  const size_t at = text->find(from);
  if (at == std::string::npos) Die("config: \"" + from + "\" not found");
  text->replace(at, from.size(), to);
}

int ToBadger(const std::string& repo) {
  leveldb::Options lo;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(lo, repo + "/datastore", &raw);
  if (!s.ok()) Die("leveldb: " + s.ToString());
  std::unique_ptr<leveldb::DB> ldb(raw);

  badgerds::Options bo = badgerds::DefaultOptions();
  bo.engine.sync_writes = false;
  std::shared_ptr<badgerds::Datastore> bds;
  if (Error err = badgerds::NewDatastore(repo + "/badgerds", &bo, &bds)) Die(err.message());
  size_t copied = 0;
  std::unique_ptr<Batch> batch;
  std::unique_ptr<leveldb::Iterator> it(ldb->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (batch == nullptr) {
      if (Error err = bds->Batch(&batch)) Die(err.message());
    }
    if (Error err = batch->Put(RawKey(it->key().ToString()), it->value().ToString())) {
      Die(err.message());
    }
    if (++copied % 10000 == 0) {
      if (Error err = batch->Commit()) Die(err.message());
      batch.reset();
    }
  }
  if (!it->status().ok()) Die("leveldb: " + it->status().ToString());
  if (batch != nullptr) {
    if (Error err = batch->Commit()) Die(err.message());
  }
  it.reset();
  ldb.reset();
  if (Error err = bds->Sync(RawKey("/"))) Die(err.message());
  if (Error err = bds->Close()) Die(err.message());

  std::ifstream in(repo + "/config");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  Replace(&config, R"({"compression": "none", "path": "datastore", "type": "levelds"})",
          R"({"path": "badgerds", "syncWrites": false, "truncate": true, "type": "badgerds"})");
  Replace(&config, "leveldb.datastore", "badger.datastore");
  {
    std::ofstream out(repo + "/config.new");
    out << config;
    if (!out.flush()) Die("cannot write " + repo + "/config.new");
  }
  std::filesystem::rename(repo + "/config.new", repo + "/config");
  std::filesystem::remove_all(repo + "/datastore");
  std::printf("%zu keys copied into %s/badgerds\n", copied, repo.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "leveldb" && argc == 4) return LevelLoop(argv[2], argv[3]);
  if (mode == "rocksdb" && argc == 4) return RocksLoop(argv[2], argv[3]);
  if (mode == "to-badger" && argc == 3) return ToBadger(argv[2]);
  std::fprintf(stderr,
               "usage: kv_bare_bench leveldb|rocksdb DIR LIST\n"
               "       kv_bare_bench to-badger REPO\n");
  return 2;
}
