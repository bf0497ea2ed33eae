// The manifest check of a repository made by nolt-mkrepo, reading the
// flat-file store with plain file calls and LevelDB with the library.
//
// For 11, 12 and reverted every value must be present, byte for byte, under
// exactly the keys that state requires and no other key may exist below
// /blocks or /filestore. For any (a run that was interrupted) every value
// must be present under at least one of its two keys, every present copy
// must be intact, and no unknown key may exist.
#include "manifest_check.h"

#include <dirent.h>
#include <leveldb/db.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/repo_formats.h"

namespace {

struct Entry {
  std::string store, v11, v12, sha;
  int version = 1;
  bool v12only = false, reachable = false;
};

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// The keys a value must have in a settled state.
std::set<std::string> Expected(const Entry& e, const std::string& state) {
  if (e.v11 == e.v12) return {e.v11};
  if (state == "11") return {e.v12only ? e.v12 : e.v11};
  if (state == "12") return {e.v12};
  // reverted
  if (e.v12only && !e.reachable) return {e.v12};
  return {e.v11, e.v12};
}

}  // namespace

namespace checkrepo {

int CheckManifest(const std::string& dir, const std::string& state, std::string manifest_path) {
  if (manifest_path.empty()) manifest_path = dir + ".manifest";

  std::vector<Entry> entries;
  {
    std::ifstream in(manifest_path);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", manifest_path.c_str());
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      Entry e;
      int v12only = 0, reachable = 0;
      ls >> e.store >> e.v11 >> e.v12 >> e.sha >> e.version >> v12only >> reachable;
      e.v12only = v12only != 0;
      e.reachable = reachable != 0;
      entries.push_back(e);
    }
  }

  // What is stored: every .data file of the flat-file store and every
  // /filestore key of LevelDB, with the SHA-256 of its value.
  std::map<std::string, std::string> present;
  const std::string blockdir = dir + "/blocks";
  std::unique_ptr<DIR, int (*)(DIR*)> root(::opendir(blockdir.c_str()), ::closedir);
  if (!root) {
    std::fprintf(stderr, "cannot list %s\n", blockdir.c_str());
    return 2;
  }
  while (dirent* d = ::readdir(root.get())) {
    std::string shard = d->d_name;
    if (shard.empty() || shard[0] == '.') continue;
    const std::string shard_path = blockdir + "/" + shard;
    std::unique_ptr<DIR, int (*)(DIR*)> sd(::opendir(shard_path.c_str()), ::closedir);
    if (!sd) continue;  // a plain file such as SHARDING
    while (dirent* f = ::readdir(sd.get())) {
      std::string name = f->d_name;
      if (name.size() <= 5 || name.substr(name.size() - 5) != ".data") continue;
      std::string content;
      if (!ReadFile(shard_path + "/" + name, &content)) {
        std::printf("unreadable block file %s/%s\n", shard.c_str(), name.c_str());
        continue;
      }
      const std::string key = "/blocks/" + name.substr(0, name.size() - 5);
      if (sample::ShardDir(key.substr(8)) != shard) {
        std::printf("block file %s in the wrong shard directory %s\n", name.c_str(), shard.c_str());
      }
      present[key] = sample::Hex(sample::Sha256(content));
    }
  }
  {
    leveldb::Options lo;
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(lo, dir + "/datastore", &raw);
    if (!s.ok()) {
      std::printf("cannot open LevelDB: %s\n", s.ToString().c_str());
      return 1;
    }
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->Seek("/filestore/"); it->Valid() && it->key().starts_with("/filestore/"); it->Next()) {
      present[it->key().ToString()] = sample::Hex(sample::Sha256(it->value().ToString()));
    }
  }

  long problems = 0, lost = 0;
  std::set<std::string> known;
  for (const Entry& e : entries) {
    known.insert(e.v11);
    known.insert(e.v12);
    bool any_copy = false;
    for (const std::string& k : {e.v11, e.v12}) {
      auto it = present.find(k);
      if (it == present.end()) continue;
      if (it->second != e.sha) {
        std::printf("corrupt value under %s\n", k.c_str());
        problems++;
      } else {
        any_copy = true;
      }
    }
    if (!any_copy) {
      std::printf("lost: %s (%s)\n", e.v11.c_str(), e.v12.c_str());
      lost++;
      problems++;
      continue;
    }
    if (state == "any") continue;
    const std::set<std::string> want = Expected(e, state);
    for (const std::string& k : {e.v11, e.v12}) {
      const bool has = present.count(k) != 0;
      const bool should = want.count(k) != 0;
      if (has && !should) {
        std::printf("unexpected key %s\n", k.c_str());
        problems++;
      } else if (!has && should) {
        std::printf("missing key %s\n", k.c_str());
        problems++;
      }
    }
  }
  for (const auto& [k, sha] : present) {
    if (!known.count(k)) {
      std::printf("unknown key %s\n", k.c_str());
      problems++;
    }
  }
  std::printf("%zu values checked, %ld problems, %ld lost\n", entries.size(), problems, lost);
  return problems == 0 ? 0 : 1;
}

}  // namespace checkrepo
