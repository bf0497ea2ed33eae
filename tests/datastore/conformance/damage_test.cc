// The two key-value stores against damaged and missing databases, one table
// of stores through the same assertions: a walk that meets a damaged table
// fails instead of returning less, a migration's existing-only open creates
// nothing, and the sizes chosen for a bulk rewrite leave a database that the
// library reads with its own defaults. What only LevelDB has (its log, its
// repair) is tested beside that store.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "datastore/query/query.h"
#include "stores/badgerds/datastore.h"
#include "stores/levelds/datastore.h"
#include "stores/query_builder.h"
#include "testutil/temp_dir.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;

std::string KeyOf(int i) { return Format("/k/%05d", i); }
std::string ValueOf(int i) { return Format("value %d ", i) + std::string(100, 'v'); }

struct OpenHow {
  // As a migration opens it: nothing is created.
  bool existing_only = false;
  // Values stored as written, where the store compresses by default, so
  // that a flipped byte lands in a data block.
  bool uncompressed = false;
};
// Opens the store in `path`.
using OpenFunc =
    std::function<Error(const std::string& path, OpenHow how, std::shared_ptr<Batching>*)>;
// Reads every key and value with the library alone and its default
// options; the number of keys whose value is `value`, or -1 on a failure.
using LibraryReadFunc = std::function<int(const std::string& path, const std::string& value)>;

struct DamageCase {
  std::string name;
  // The suffix of the library's table files.
  std::string table_suffix;
  OpenFunc open;
  LibraryReadFunc library_read;
  // Whether a read of a key in a damaged block fails too (where the store
  // checks every block it reads, not only the walks).
  bool gets_see_damage;
  // Whether a keys-only walk reads the damaged value blocks (the
  // log-structured store lists keys without them).
  bool keys_only_sees_damage;
  // Keys and value size of the bulk rewrite.
  int bulk_keys;
  size_t bulk_value;
};

Error OpenLevelDB(const std::string& path, OpenHow how, std::shared_ptr<Batching>* out) {
  levelds::Options o;
  if (how.uncompressed) o.compression = levelds::Compression::kNone;
  o.existing_only = how.existing_only;
  std::shared_ptr<levelds::Datastore> ds;
  if (Error err = levelds::NewDatastore(path, &o, &ds)) return err;
  *out = std::move(ds);
  return Error();
}

int ReadLevelDB(const std::string& path, const std::string& value) {
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(leveldb::Options(), path, &raw).ok()) return -1;
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
  int i = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
    if (it->key().ToString() != KeyOf(i) || it->value().ToString() != value) return -1;
  }
  return it->status().ok() ? i : -1;
}

Error OpenBadger(const std::string& path, OpenHow how, std::shared_ptr<Batching>* out) {
  badgerds::Options o = badgerds::DefaultOptions();
  o.gc_interval = std::chrono::nanoseconds::zero();
  o.engine.existing_only = how.existing_only;
  std::shared_ptr<badgerds::Datastore> ds;
  if (Error err = badgerds::NewDatastore(path, &o, &ds)) return err;
  *out = std::move(ds);
  return Error();
}

int ReadBadger(const std::string& path, const std::string& value) {
  rocksdb::DBOptions dbo;
  std::vector<std::string> names;
  if (!rocksdb::DB::ListColumnFamilies(dbo, path, &names).ok()) return -1;
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const std::string& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::OpenForReadOnly(dbo, path, families, &handles, &raw).ok()) return -1;
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::ColumnFamilyHandle* data = nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == rocksdb::kDefaultColumnFamilyName) data = handles[i];
  }
  int i = -1;
  if (data != nullptr) {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), data));
    i = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
      if (it->key().ToString() != KeyOf(i) || it->value().ToString() != value) {
        i = -1;
        break;
      }
    }
    if (i >= 0 && !it->status().ok()) i = -1;
  }
  for (auto* h : handles) {
    if (!db->DestroyColumnFamilyHandle(h).ok()) i = -1;
  }
  if (!db->Close().ok()) i = -1;
  return i;
}

std::vector<DamageCase> Cases() {
  return {
      {"levelds", ".ldb", OpenLevelDB, ReadLevelDB, /*gets_see_damage=*/true,
       /*keys_only_sees_damage=*/true, 30000, 700},
      // Large values: some of them go to blob files.
      {"badgerds", ".sst", OpenBadger, ReadBadger, /*gets_see_damage=*/false,
       /*keys_only_sees_damage=*/false, 20000, 1500},
  };
}

class DamageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  std::string Path() const { return tmp_.Path("store"); }

  std::shared_ptr<Batching> Open(OpenHow how = {}) {
    std::shared_ptr<Batching> ds;
    Error err = GetParam().open(Path(), how, &ds);
    EXPECT_FALSE(err) << err.message();
    return ds;
  }

  // `n` keys in batches of 1000; then opened once more, which moves the
  // log into table files.
  void Write(int n, const std::string& value = "", OpenHow how = {}) {
    {
      auto ds = Open(how);
      ASSERT_TRUE(ds);
      for (int start = 0; start < n; start += 1000) {
        std::unique_ptr<Batch> b;
        ASSERT_FALSE(ds->Batch(&b));
        for (int i = start; i < std::min(n, start + 1000); i++) {
          ASSERT_FALSE(b->Put(NewKey(KeyOf(i)), value.empty() ? ValueOf(i) : value));
        }
        ASSERT_FALSE(b->Commit());
      }
      ASSERT_FALSE(ds->Close());
    }
    auto ds = Open(how);
    ASSERT_TRUE(ds);
    ASSERT_FALSE(ds->Close());
  }

  std::vector<fs::path> Tables() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Path())) {
      if (e.path().string().ends_with(GetParam().table_suffix)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
      return fs::file_size(a) > fs::file_size(b);
    });
    return out;
  }

  testutil::TempDir tmp_;
};

void FlipBytes(const fs::path& file, uintmax_t at, int n) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  for (int i = 0; i < n; i++) {
    f.seekg(static_cast<std::streamoff>(at + i));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at + i));
    f.put(static_cast<char>(c ^ 0x5a));
  }
}

// Every way of reading the range walks into the damaged block.
TEST_P(DamageTest, DamagedTableFailsTheQueryInsteadOfShorteningIt) {
  Write(3000, "", {.uncompressed = true});
  // The biggest table holds the values.
  const std::vector<fs::path> tables = Tables();
  ASSERT_FALSE(tables.empty());
  FlipBytes(tables[0], fs::file_size(tables[0]) / 3, 23);

  auto ds = Open();
  ASSERT_TRUE(ds);
  struct Query {
    const char* name;
    query::Query q;
    bool sees_damage;
  } queries[] = {
      {"all", Q(), true},
      {"prefix", Q().Prefix("/k"), true},
      {"keys only", Q().Prefix("/k").KeysOnly(), GetParam().keys_only_sees_damage},
      {"descending", Q().Prefix("/k").Desc(), true},
  };
  for (const Query& c : queries) {
    SCOPED_TRACE(c.name);
    query::ResultsPtr r;
    ASSERT_FALSE(ds->Query(c.q, &r));
    std::vector<query::Entry> got;
    Error err = r->Rest(&got);
    if (c.sees_damage) {
      EXPECT_TRUE(err) << "listed " << got.size() << " of 3000 keys as a complete scan";
      EXPECT_LT(got.size(), 3000u);
    } else if (!err) {
      // A walk that never reads the damage lists everything, never less.
      EXPECT_EQ(got.size(), 3000u);
    }
    EXPECT_FALSE(r->Close());
  }
  // A read of a key in the damaged block fails rather than reading as
  // absent or as another value.
  int failed = 0;
  for (int i = 0; i < 3000; i++) {
    std::string v;
    Error err = ds->Get(NewKey(KeyOf(i)), &v);
    if (err) {
      EXPECT_FALSE(IsNotFound(err)) << KeyOf(i);
      failed++;
    } else {
      EXPECT_EQ(v, ValueOf(i));
    }
  }
  if (GetParam().gets_see_damage) {
    EXPECT_GT(failed, 0);
  }
  EXPECT_FALSE(ds->Close());
}

TEST_P(DamageTest, ExistingOnlyRefusesAMissingOrEmptyDirectoryAndCreatesNothing) {
  std::shared_ptr<Batching> ds;
  Error err = GetParam().open(Path(), {.existing_only = true}, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Path()), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("mounted"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(Path()));

  fs::create_directory(Path());
  err = GetParam().open(Path(), {.existing_only = true}, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Path() + " holds no database"), std::string::npos)
      << err.message();
  EXPECT_TRUE(fs::is_empty(Path()));

  fs::remove(Path());
  Write(5);
  ds = Open({.existing_only = true});
  ASSERT_TRUE(ds);
  std::string v;
  ASSERT_FALSE(ds->Get(NewKey(KeyOf(4)), &v));
  EXPECT_EQ(v, ValueOf(4));
  EXPECT_FALSE(ds->Close());
}

// The store's sizes for a bulk rewrite leave the format as the library's
// defaults read it.
TEST_P(DamageTest, WrittenWithBulkSizesReadsWithTheLibraryDefaults) {
  const std::string value(GetParam().bulk_value, 'b');
  Write(GetParam().bulk_keys, value);
  EXPECT_EQ(GetParam().library_read(Path(), value), GetParam().bulk_keys);
}

INSTANTIATE_TEST_SUITE_P(Stores, DamageTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace nolt
