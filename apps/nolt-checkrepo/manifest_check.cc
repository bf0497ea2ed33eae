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

#include "../common/manifest.h"
#include "../common/repo_formats.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

namespace checkrepo {

int CheckManifest(const std::string& dir, const std::string& state, std::string manifest_path) {
  if (manifest_path.empty()) manifest_path = dir + ".manifest";

  std::vector<sample::ManifestEntry> entries;
  {
    std::ifstream in(manifest_path);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", manifest_path.c_str());
      return 2;
    }
    entries = sample::ReadManifest(in);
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

  const sample::ManifestOutcome outcome = sample::CheckAgainstManifest(
      entries, present, state, [](const std::string& text) { std::printf("%s\n", text.c_str()); });
  std::printf("%zu values checked, %ld problems, %ld lost\n", entries.size(), outcome.problems,
              outcome.lost);
  return outcome.problems == 0 ? 0 : 1;
}

}  // namespace checkrepo
