// The LevelDB store against damage of its own kind: opening never drops a
// log it could not read, a log torn by a crash still opens, and a repair is
// reported. The damage both key-value stores share is tested in
// tests/datastore/conformance/damage_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "datastore/query/query.h"
#include "stores/levelds/datastore.h"
#include "testutil/temp_dir.h"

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

class LevelDSDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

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

  testutil::TempDir tmp_;
  fs::path dir_;
};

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

}  // namespace
}  // namespace nolt::levelds
