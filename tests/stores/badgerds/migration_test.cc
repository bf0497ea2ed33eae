// Whole runs of the tool, forward and back, over repositories whose blocks
// or other keys live in log-structured stores written by this adapter.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "stores/badgerds/datastore.h"
#include "stores/levelds/datastore.h"
#include "testutil/files.h"

// The suppressions of this test program (tsan_suppressions.cc), handed on
// to the tool when it runs under the thread sanitizer.
extern "C" const char* __tsan_default_suppressions();

namespace nolt::badgerds {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrEmpty;

struct Block {
  std::string data;
  Cid cid;
  Key v11, v12;  // full keys of the repository
};

Block MakeBlock(const std::string& data, bool v1) {
  std::string mh;
  EXPECT_FALSE(multihash::Sum(data, 0x12, -1, &mh));
  Block b;
  b.data = data;
  b.cid = v1 ? cid::NewCidV1(cid::kRaw, mh) : cid::MustNewCidV0(mh);
  b.v11 = NewKey("/blocks").Child(NewKeyFromBinary(b.cid.KeyString()));
  b.v12 = NewKey("/blocks").Child(NewKeyFromBinary(b.cid.HashView()));
  return b;
}

// A store of the repository and the key prefix it is mounted at.
struct Mount {
  std::string path;
  bool badger;
};

std::string MountNode(const char* mountpoint, const Mount& m) {
  const std::string child =
      m.badger ? R"({"type":"badgerds","path":")" + m.path + R"(","syncWrites":false})"
               : R"({"type":"levelds","path":")" + m.path + R"(","compression":"none"})";
  return std::string(R"({"mountpoint":")") + mountpoint + R"(","type":"measure","prefix":")" +
         m.path + R"(.datastore","child":)" + child + "}";
}

// The store's own key for a repository key, given its mount point.
Key Inside(const Key& k, const std::string& mountpoint) {
  if (mountpoint == "/") return k;
  return RawKey(k.String().substr(mountpoint.size()));
}

class Repo {
 public:
  // `blocks` is empty when one store at "/" holds everything.
  Repo(const fs::path& dir, std::optional<Mount> blocks, Mount root)
      : dir_(dir), blocks_(blocks), root_(root) {
    fs::create_directories(dir);
    std::ofstream(dir / "version") << "11\n";
    std::string mounts = MountNode("/", root);
    if (blocks) mounts = MountNode("/blocks", *blocks) + "," + mounts;
    std::ofstream(dir / "config") << R"({"Identity":{"PeerID":"x"},"Datastore":{"Spec":{"type":"mount","mounts":[)"
                                  << mounts << "]}}}";
  }

  // Runs `fn` on the store that holds `key` at its mount point.
  template <typename F>
  void With(bool blocks_store, F fn) {
    const Mount& m = blocks_store && blocks_ ? *blocks_ : root_;
    const std::string mountpoint = blocks_store && blocks_ ? "/blocks" : "/";
    const std::string path = (dir_ / m.path).string();
    if (m.badger) {
      Options o = DefaultOptions();
      o.engine.sync_writes = false;
      std::shared_ptr<Datastore> ds;
      ASSERT_FALSE(NewDatastore(path, &o, &ds));
      fn(static_cast<nolt::Datastore&>(*ds), mountpoint);
      ASSERT_FALSE(ds->Close());
    } else {
      std::shared_ptr<levelds::Datastore> ds;
      ASSERT_FALSE(levelds::NewDatastore(path, nullptr, &ds));
      fn(static_cast<nolt::Datastore&>(*ds), mountpoint);
      ASSERT_FALSE(ds->Close());
    }
  }

  const fs::path& dir() const { return dir_; }

  int Run(const std::string& flags) {
    const fs::path supp = dir_ / "tsan.supp";
    std::ofstream(supp) << __tsan_default_suppressions();
    const std::string cmd = "TSAN_OPTIONS=suppressions=" + supp.string() + " " +
                            std::string(NOLT_BINARY) + " " + flags + " -path " + dir_.string() +
                            " >" + (dir_ / "out").string() + " 2>&1 </dev/null";
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string Output() const { return ReadFileOrEmpty(dir_ / "out"); }

 private:
  fs::path dir_;
  std::optional<Mount> blocks_;
  Mount root_;
};

TEST(BadgerdsMigrationTest, ForwardAndBackOverLogStructuredStores) {
  struct Case {
    const char* name;
    std::optional<Mount> blocks;
    Mount root;
  };
  const Case cases[] = {
      {"badgerds at /blocks", Mount{"badgerblocks", true}, Mount{"datastore", false}},
      {"badgerds at /", std::nullopt, Mount{"badgerroot", true}},
      {"badgerds at both", Mount{"badgerblocks", true}, Mount{"badgerroot", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::temp_directory_path() /
                         ("badgerds_migration_" + std::to_string(getpid()));
    fs::remove_all(dir);
    Repo repo(dir, c.blocks, c.root);

    std::vector<Block> v1, v0;
    for (int i = 0; i < 40; i++) {
      // Some values go to the value log, most stay in the tree.
      const size_t size = i % 8 == 0 ? 70000 : 100 + i;
      v1.push_back(MakeBlock(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i), true));
    }
    for (int i = 0; i < 3; i++) v0.push_back(MakeBlock("version zero " + std::to_string(i), false));
    repo.With(true, [&](nolt::Datastore& ds, const std::string& mp) {
      for (const auto* set : {&v1, &v0}) {
        for (const Block& b : *set) ASSERT_FALSE(ds.Put(Inside(b.v11, mp), b.data));
      }
    });
    // The file-tree root is a raw block, so the reverse run's sweep reaches
    // it and nothing else.
    repo.With(false, [&](nolt::Datastore& ds, const std::string&) {
      ASSERT_FALSE(ds.Put(NewKey("/local/filesroot"), v1[0].cid.KeyString()));
    });

    ASSERT_EQ(repo.Run(""), 0) << repo.Output();
    EXPECT_EQ(ReadFileOrEmpty(dir / "version"), "12\n");
    repo.With(true, [&](nolt::Datastore& ds, const std::string& mp) {
      std::string v;
      for (const Block& b : v1) {
        ASSERT_FALSE(ds.Get(Inside(b.v12, mp), &v)) << b.v12.String();
        EXPECT_EQ(v, b.data);
        EXPECT_EQ(ds.Get(Inside(b.v11, mp), &v), ErrNotFound) << b.v11.String();
      }
      for (const Block& b : v0) {
        ASSERT_FALSE(ds.Get(Inside(b.v11, mp), &v));
        EXPECT_EQ(v, b.data);
      }
    });

    ASSERT_EQ(repo.Run("-revert"), 0) << repo.Output();
    EXPECT_EQ(ReadFileOrEmpty(dir / "version"), "11\n");
    EXPECT_TRUE(fs::exists(dir / "11-to-12-cids.txt.reverted"));
    repo.With(true, [&](nolt::Datastore& ds, const std::string& mp) {
      std::string v;
      for (const Block& b : v1) {
        ASSERT_FALSE(ds.Get(Inside(b.v11, mp), &v)) << b.v11.String();
        EXPECT_EQ(v, b.data);
        ASSERT_FALSE(ds.Get(Inside(b.v12, mp), &v)) << b.v12.String();
      }
    });
    fs::remove_all(dir);
  }
}

// A store that holds data and the side families, made empty by a tool
// (as RocksDB's ldb create_column_family makes them): the forward run
// must list and move every block, not trust the empty sizes family and
// finish having listed none.
TEST(BadgerdsMigrationTest, EmptySideFamiliesMadeByAToolDoNotHideTheBlocks) {
  for (bool sync_writes : {false, true}) {
    SCOPED_TRACE(sync_writes ? "syncWrites true" : "syncWrites false");
    const fs::path dir = fs::temp_directory_path() /
                         ("badgerds_side_families_" + std::to_string(getpid()));
    fs::remove_all(dir);
    Repo repo(dir, std::nullopt, Mount{"badgerroot", true});
    if (sync_writes) {
      std::string config = ReadFileOrEmpty(dir / "config");
      config.replace(config.find(R"("syncWrites":false)"), 18, R"("syncWrites":true)");
      std::ofstream(dir / "config") << config;
    }
    std::vector<Block> v1;
    for (int i = 0; i < 30; i++) {
      // Two of them large enough for the blob files.
      const size_t size = i % 15 == 0 ? 70000 : 100 + i;
      v1.push_back(MakeBlock(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i), true));
    }
    const std::string filestore = "/filestore/" + v1[1].v11.String().substr(8);
    {
      rocksdb::Options o;
      o.create_if_missing = true;
      o.enable_blob_files = true;
      o.min_blob_size = 1024;
      rocksdb::DB* raw = nullptr;
      ASSERT_TRUE(rocksdb::DB::Open(o, (dir / "badgerroot").string(), &raw).ok());
      std::unique_ptr<rocksdb::DB> db(raw);
      for (const Block& b : v1) ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), b.v11.String(), b.data).ok());
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), filestore, "a filestore record").ok());
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "/local/filesroot", v1[0].cid.KeyString()).ok());
      for (const char* name : {"sizes", "expiry"}) {
        rocksdb::ColumnFamilyHandle* h = nullptr;
        ASSERT_TRUE(db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(o), name, &h).ok());
        ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
      }
      ASSERT_TRUE(db->Close().ok());
    }

    ASSERT_EQ(repo.Run(""), 0) << repo.Output();
    EXPECT_NE(repo.Output().find("30 CIDv1 keys added to backup file for /blocks"), std::string::npos)
        << repo.Output();
    EXPECT_NE(repo.Output().find("1 CIDv1 keys added to backup file for /filestore"), std::string::npos)
        << repo.Output();
    EXPECT_EQ(ReadFileOrEmpty(dir / "version"), "12\n");
    repo.With(true, [&](nolt::Datastore& ds, const std::string&) {
      std::string v;
      for (const Block& b : v1) {
        ASSERT_FALSE(ds.Get(b.v12, &v)) << b.v12.String();
        EXPECT_EQ(v, b.data);
        EXPECT_EQ(ds.Get(b.v11, &v), ErrNotFound) << b.v11.String();
      }
    });
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace nolt::badgerds
