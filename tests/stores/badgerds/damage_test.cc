// The log-structured store against damaged and missing databases: a walk
// that meets a damaged table fails instead of returning less, a
// migration's existing-only open creates nothing, and the sizes chosen for
// a bulk rewrite leave a database that the library's defaults read.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "datastore/query/query.h"
#include "stores/badgerds/datastore.h"
#include "stores/query_builder.h"

namespace nolt::badgerds {
namespace {

namespace fs = std::filesystem;

// Zero padding makes byte order equal to numeric order up to 99999: 9 becomes /k/00009, which
// sorts before /k/00010. The raw iterator walk below depends on this when it compares the i-th key
// with KeyOf(i).
std::string KeyOf(int i) { return Format("/k/%05d", i); }
std::string ValueOf(int i) { return Format("value %d ", i) + std::string(100, 'v'); }

std::vector<fs::path> WithSuffix(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

class BadgerDSDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("badgerds-damage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // SetUp creates only the parent, so this path does not exist until a store or a test makes it.
  std::string Path() const { return (dir_ / "store").string(); }
  static Options Defaults() {
    Options o = DefaultOptions();
    o.gc_interval = std::chrono::nanoseconds::zero();
    return o;
  }
  // A failure is recorded but does not end the test, because the function has to return a value.
  // Callers check the pointer themselves.
  std::shared_ptr<Datastore> Open(Options o = Defaults()) {
    std::shared_ptr<Datastore> ds;
    Error err = NewDatastore(Path(), &o, &ds);
    EXPECT_FALSE(err) << err.message();
    return ds;
  }

  // `n` keys in batches of 1000; then reopened once, which moves the log
  // into table files.
  void Write(int n, const std::string& value = "") {
    {
      // A failed ASSERT in here leaves Write only; the calling test carries on.
      auto ds = Open();
      ASSERT_TRUE(ds);
      for (int start = 0; start < n; start += 1000) {
        std::unique_ptr<Batch> b;
        ASSERT_FALSE(ds->Batch(&b));
        // The upper bound trims the last batch: with n = 5 the single batch holds keys 0 to 4.
        for (int i = start; i < std::min(n, start + 1000); i++) {
          // An empty `value` selects the numbered value of each key, so this helper cannot store
          // empty values.
          ASSERT_FALSE(b->Put(NewKey(KeyOf(i)), value.empty() ? ValueOf(i) : value));
        }
        ASSERT_FALSE(b->Commit());
      }
      ASSERT_FALSE(ds->Close());
    }
    auto ds = Open();
    ASSERT_TRUE(ds);
    ASSERT_FALSE(ds->Close());
  }

  fs::path dir_;
};

TEST_F(BadgerDSDamageTest, DamagedTableFailsTheQueryInsteadOfShorteningIt) {
  Write(3000);
  // The biggest table holds the values.
  std::vector<fs::path> tables = WithSuffix(Path(), ".sst");
  ASSERT_FALSE(tables.empty());
  // Sorts by descending size, so that the biggest table comes first.
  std::sort(tables.begin(), tables.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  {
    // Opening for both input and output keeps the contents, where output alone would empty the
    // file. The 23 bytes overwrite data a third of the way in, so the file keeps its length.
    std::fstream f(tables[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(tables[0]) / 3));
    f.write("damaged-damaged-damaged", 23);
  }
  // Opening still has to succeed; the damage shows only once a query reads the block.
  auto ds = Open();
  ASSERT_TRUE(ds);
  for (const query::Query& q : {Q().q, Q().Prefix("/k").Desc().q}) {
    query::ResultsPtr r;
    // Starting the query succeeds as well. The error arrives through Rest, after whatever entries
    // were read before the damage, in both the plain and the descending walk.
    ASSERT_FALSE(ds->Query(q, &r));
    std::vector<query::Entry> got;
    Error err = r->Rest(&got);
    EXPECT_TRUE(err) << "listed " << got.size() << " of 3000 keys as a complete scan";
    EXPECT_LT(got.size(), 3000u);
    EXPECT_FALSE(r->Close());
  }
}

TEST_F(BadgerDSDamageTest, ExistingOnlyRefusesAMissingOrEmptyDirectoryAndCreatesNothing) {
  Options o = Defaults();
  o.engine.existing_only = true;
  std::shared_ptr<Datastore> ds;
  Error err = NewDatastore(Path(), &o, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Path()), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("mounted"), std::string::npos) << err.message();
  // The refusal must come before the directory is made.
  EXPECT_FALSE(fs::exists(Path()));

  fs::create_directory(Path());
  err = NewDatastore(Path(), &o, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Path() + " holds no database"), std::string::npos)
      << err.message();
  EXPECT_TRUE(fs::is_empty(Path()));

  // With a real store at the same path, the same options now open it, which shows that the flag
  // refuses only what is not there.
  fs::remove(Path());
  Write(5);
  ASSERT_FALSE(NewDatastore(Path(), &o, &ds));
  std::string v;
  ASSERT_FALSE(ds->Get(NewKey(KeyOf(4)), &v));
  EXPECT_EQ(v, ValueOf(4));
}

// Small and large values (the large ones in blob files) written with the
// store's sizes read back through the library with its own defaults.
TEST_F(BadgerDSDamageTest, WrittenWithBulkSizesReadsWithTheLibraryDefaults) {
  Write(20000, std::string(1500, 'b'));
  rocksdb::DBOptions dbo;
  std::vector<std::string> names;
  // The family names are read from the database, so the test need not know which ones the store
  // created.
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(dbo, Path(), &names).ok());
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const std::string& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(dbo, Path(), families, &handles, &raw).ok());
  // Takes ownership at once, so a failing ASSERT below still deletes the database.
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::ColumnFamilyHandle* data = nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    // Handles come back in the order of the descriptors, which were built from `names`, so one
    // index serves both.
    if (names[i] == rocksdb::kDefaultColumnFamilyName) data = handles[i];
  }
  ASSERT_NE(data, nullptr);
  {
    // The inner block destroys the iterator before the handles and the database it reads from are
    // closed.
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), data));
    int i = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
      ASSERT_EQ(it->key().ToString(), KeyOf(i));
      ASSERT_EQ(it->value().ToString(), std::string(1500, 'b'));
    }
    // Valid() turns false at the end and also on a read error, so the status has to be checked
    // before the count means anything.
    ASSERT_TRUE(it->status().ok()) << it->status().ToString();
    EXPECT_EQ(i, 20000);
  }
  for (auto* h : handles) ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace nolt::badgerds
