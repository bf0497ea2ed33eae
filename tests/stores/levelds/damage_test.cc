// The LevelDB store against damaged and missing databases: a read that
// meets damage fails instead of returning less, opening never drops a log
// it could not read, a repair is reported, and a migration's existing-only
// open creates nothing.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "datastore/query/query.h"
#include "stores/levelds/datastore.h"
#include "stores/query_builder.h"

namespace nolt::levelds {
namespace {

namespace fs = std::filesystem;

std::string KeyOf(int i) { return Format("/k/%05d", i); }
std::string ValueOf(int i) { return Format("value %d ", i) + std::string(100, 'v'); }

// Names and sizes of the files of a database directory, but for the
// library's own text log, which every open starts anew.
std::map<std::string, uintmax_t> Files(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("LOG")) continue;
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

std::vector<fs::path> WithSuffix(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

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

class LevelDSDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("levelds-damage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path() const { return (dir_ / "db").string(); }

  std::shared_ptr<Datastore> Open(const Options* o = nullptr) {
    std::shared_ptr<Datastore> ds;
    Error err = NewDatastore(Path(), o, &ds);
    EXPECT_FALSE(err) << err.message();
    return ds;
  }

  // A database of `n` keys whose data sit in table files, uncompressed so
  // that a flipped byte lands in a data block as written.
  void WriteTables(int n) {
    Options o;
    o.compression = Compression::kNone;
    {
      auto ds = Open(&o);
      ASSERT_TRUE(ds);
      std::unique_ptr<Batch> b;
      ASSERT_FALSE(ds->Batch(&b));
      for (int i = 0; i < n; i++) ASSERT_FALSE(b->Put(NewKey(KeyOf(i)), ValueOf(i)));
      ASSERT_FALSE(b->Commit());
      ASSERT_FALSE(ds->Close());
    }
    // Opening again turns the log into a table.
    auto ds = Open(&o);
    ASSERT_TRUE(ds);
    ASSERT_FALSE(ds->Close());
    ASSERT_FALSE(WithSuffix(Path(), ".ldb").empty());
  }

  fs::path dir_;
};

// Every way of reading the range walks into the damaged block.
TEST_F(LevelDSDamageTest, DamagedTableFailsTheQueryInsteadOfShorteningIt) {
  WriteTables(3000);
  const fs::path table = WithSuffix(Path(), ".ldb").front();
  FlipBytes(table, fs::file_size(table) / 3, 16);

  auto ds = Open();
  ASSERT_TRUE(ds);
  struct Case {
    const char* name;
    query::Query q;
  } cases[] = {
      {"all", Q()},
      {"prefix", Q().Prefix("/k")},
      {"keys only", Q().Prefix("/k").KeysOnly()},
      {"descending", Q().Prefix("/k").Desc()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    query::ResultsPtr r;
    ASSERT_FALSE(ds->Query(c.q, &r));
    std::vector<query::Entry> got;
    Error err = r->Rest(&got);
    EXPECT_TRUE(err) << "listed " << got.size() << " of 3000 keys as a complete scan";
    EXPECT_LT(got.size(), 3000u);
    EXPECT_FALSE(r->Close());
  }
  // A read of a key in the damaged block fails too, rather than reading as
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
  EXPECT_GT(failed, 0);
}

// A copy of the directory of an open database: what a crash leaves.
void CopyLive(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    fs::copy_file(e.path(), to / e.path().filename());
  }
}

TEST_F(LevelDSDamageTest, LogTornByACrashStillOpensWithEveryCompleteRecord) {
  const fs::path crashed = dir_ / "crashed";
  {
    auto ds = Open();
    ASSERT_TRUE(ds);
    for (int i = 0; i < 50; i++) ASSERT_FALSE(ds->Put(NewKey(KeyOf(i)), ValueOf(i)));
    CopyLive(Path(), crashed);
  }
  const std::vector<fs::path> logs = WithSuffix(crashed, ".log");
  ASSERT_EQ(logs.size(), 1u);
  // The last record lost its last bytes.
  fs::resize_file(logs[0], fs::file_size(logs[0]) - 5);

  std::shared_ptr<Datastore> ds;
  ASSERT_FALSE(NewDatastore(crashed.string(), nullptr, &ds));
  for (int i = 0; i < 49; i++) {
    std::string v;
    ASSERT_FALSE(ds->Get(NewKey(KeyOf(i)), &v)) << KeyOf(i);
  }
  std::string v;
  EXPECT_TRUE(IsNotFound(ds->Get(NewKey(KeyOf(49)), &v)));
}

TEST_F(LevelDSDamageTest, LogThatCannotBeReadFailsTheOpenAndNothingIsRemoved) {
  const fs::path crashed = dir_ / "crashed";
  {
    auto ds = Open();
    ASSERT_TRUE(ds);
    for (int i = 0; i < 20; i++) ASSERT_FALSE(ds->Put(NewKey(KeyOf(i)), ValueOf(i)));
    CopyLive(Path(), crashed);
  }
  const std::vector<fs::path> logs = WithSuffix(crashed, ".log");
  ASSERT_EQ(logs.size(), 1u);
  // A directory in the log's place: it opens, and every read of it fails
  // with an I/O error, as a failing disk would.
  const fs::path saved = crashed.parent_path() / "saved.log";
  fs::rename(logs[0], saved);
  fs::create_directory(logs[0]);
  const auto before = Files(crashed);

  std::shared_ptr<Datastore> ds;
  Error err = NewDatastore(crashed.string(), nullptr, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("IO error"), std::string::npos) << err.message();
  EXPECT_EQ(Files(crashed), before);

  // Once the log reads again, every write is there.
  fs::remove(logs[0]);
  fs::rename(saved, logs[0]);
  ASSERT_FALSE(NewDatastore(crashed.string(), nullptr, &ds));
  for (int i = 0; i < 20; i++) {
    std::string v;
    ASSERT_FALSE(ds->Get(NewKey(KeyOf(i)), &v)) << KeyOf(i);
  }
}

TEST_F(LevelDSDamageTest, RepairIsReportedBeforeTheStoreIsUsed) {
  WriteTables(10);
  std::ofstream(fs::path(Path()) / "CURRENT", std::ios::trunc) << "garbage";
  testing::internal::CaptureStderr();
  std::shared_ptr<Datastore> ds;
  Error err = NewDatastore(Path(), nullptr, &ds);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(stderr_text.find(Path() + " could not be opened (Corruption"), std::string::npos)
      << stderr_text;
  EXPECT_NE(stderr_text.find("it was repaired, and data may have been lost"), std::string::npos)
      << stderr_text;
  // What the library did, line by line.
  EXPECT_NE(stderr_text.find("Table #"), std::string::npos) << stderr_text;
  std::string v;
  ASSERT_FALSE(ds->Get(NewKey(KeyOf(3)), &v));
  EXPECT_EQ(v, ValueOf(3));
}

TEST_F(LevelDSDamageTest, ExistingOnlyRefusesAMissingOrEmptyDirectoryAndCreatesNothing) {
  Options o;
  o.existing_only = true;
  std::shared_ptr<Datastore> ds;

  Error err = NewDatastore(Path(), &o, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Path()), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("mounted"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(Path()));

  fs::create_directory(Path());
  err = NewDatastore(Path(), &o, &ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Path() + " holds no database"), std::string::npos)
      << err.message();
  EXPECT_TRUE(fs::is_empty(Path()));

  fs::remove(Path());
  WriteTables(5);
  ASSERT_FALSE(NewDatastore(Path(), &o, &ds));
  std::string v;
  ASSERT_FALSE(ds->Get(NewKey(KeyOf(4)), &v));
}

// The sizes for a bulk rewrite leave the format as the library's defaults
// read it.
TEST_F(LevelDSDamageTest, WrittenWithBulkSizesReadsWithTheLibraryDefaults) {
  const int n = 30000;
  const std::string big(700, 'b');
  {
    auto ds = Open();
    ASSERT_TRUE(ds);
    for (int start = 0; start < n; start += 1000) {
      std::unique_ptr<Batch> b;
      ASSERT_FALSE(ds->Batch(&b));
      for (int i = start; i < start + 1000; i++) ASSERT_FALSE(b->Put(NewKey(KeyOf(i)), big));
      ASSERT_FALSE(b->Commit());
    }
    ASSERT_FALSE(ds->Close());
  }
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), Path(), &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
  int i = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
    ASSERT_EQ(it->key().ToString(), KeyOf(i));
    ASSERT_EQ(it->value().ToString(), big);
  }
  ASSERT_TRUE(it->status().ok()) << it->status().ToString();
  EXPECT_EQ(i, n);
}

}  // namespace
}  // namespace nolt::levelds
