/*
 * Checks how a key becomes a place on disk: a shard function picks the directory, and the layout
 * code joins root, directory and file name. The table-driven tests need no directory. The fixture
 * tests get a directory of their own and cover the SHARDING and _README files and temporary files.
 * The identifier string links the two halves: what String() prints is what the parser accepts and
 * what SHARDING holds.
 */
#include "stores/flatfs/shard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/os_error.h"
#include "stores/flatfs/errors.h"
#include "stores/flatfs/layout.h"
#include "base/fd.h"
#include "base/filesystem.h"
#include "testutil/files.h"

namespace nolt::flatfs {
namespace {

namespace fs = std::filesystem;

// Short keys are padded with '_' to the full width: Prefix pads on the right, the other two on the
// left. NextToLast first drops the last character, so "CIQABC" at width 3 becomes "CIQAB" and then
// "QAB", while "A" leaves nothing and gives all padding.
TEST(ShardTest, WorkedValues) {
  struct Case {
    const char* k;
    const char *prefix2, *suffix2, *ntl2, *ntl3;
  } cases[] = {
      {"A", "A_", "_A", "__", "___"},
      {"AB", "AB", "AB", "_A", "__A"},
      {"ABC", "AB", "BC", "AB", "_AB"},
      {"CIQABC", "CI", "BC", "AB", "QAB"},
      {"", "__", "__", "__", "___"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefix(2).Dir(c.k), c.prefix2) << c.k;
    EXPECT_EQ(Suffix(2).Dir(c.k), c.suffix2) << c.k;
    EXPECT_EQ(NextToLast(2).Dir(c.k), c.ntl2) << c.k;
    // Goes through Func() instead of Dir(), so the callable form is held to the same values.
    EXPECT_EQ(NextToLast(3).Func()(c.k), c.ntl3) << c.k;
  }
  // Width 0 gives an empty directory name, not padding; EncodeAndDecode relies on this to put
  // files straight into the root.
  for (const ShardIdV1& zero : {Prefix(0), Suffix(0), NextToLast(0)}) {
    EXPECT_EQ(zero.Dir("CIQABC"), "");
  }
  EXPECT_EQ(NextToLast(2).String(), "/repo/flatfs/shard/v1/next-to-last/2");
  EXPECT_EQ(DefShardStr(), "/repo/flatfs/shard/v1/next-to-last/2");
  EXPECT_EQ(Prefix(12).String(), "/repo/flatfs/shard/v1/prefix/12");
}

// Accepted text may have blanks around it, leading zeros or a plus sign, yet String() gives one
// canonical form: "suffix/003" comes back as "suffix/3". The refused cases fix the exact error
// text, which quotes the identifier without its leading "/repo/flatfs/shard/".
TEST(ShardTest, ParseShardFunc) {
  struct Case {
    std::string text;
    std::string want;  // string form, or the error text
    bool ok;
  } cases[] = {
      {"/repo/flatfs/shard/v1/next-to-last/2", "/repo/flatfs/shard/v1/next-to-last/2", true},
      {"  /repo/flatfs/shard/v1/suffix/003\n", "/repo/flatfs/shard/v1/suffix/3", true},
      {"/repo/flatfs/shard/v1/prefix/+4", "/repo/flatfs/shard/v1/prefix/4", true},
      {" \n", "empty shard identifier", false},
      {"/repo/flatfs/v1/prefix/2", "invalid or no prefix in shard identifier: /repo/flatfs/v1/prefix/2",
       false},
      {"/repo/flatfs/shard/v1/next-to-last/2/", "invalid shard identifier: v1/next-to-last/2/", false},
      {"/repo/flatfs/shard/v1/prefix", "invalid shard identifier: v1/prefix", false},
      {"/repo/flatfs/shard/v2/prefix/2", "expected 'v1' for version string got: v2\n", false},
      {"/repo/flatfs/shard/v1/prefix/two", "invalid parameter: parsing \"two\": invalid syntax",
       false},
      {"/repo/flatfs/shard/v1/prefix/99999999999999999999",
       "invalid parameter: parsing \"99999999999999999999\": value out of range", false},
      {"/repo/flatfs/shard/v1/middle/2",
       "expected 'prefix', 'suffix' or 'next-to-last' got: middle", false},
      // The parameter is checked before the name.
      {"/repo/flatfs/shard/v1/middle/x", "invalid parameter: parsing \"x\": invalid syntax", false},
      {"/repo/flatfs/shard/v1/prefix/-1", "invalid parameter: -1 is outside 0 to 255", false},
  };
  for (const Case& c : cases) {
    // No case expects width 7, so a parser that wrote to the output before failing would be
    // noticed.
    ShardIdV1 id = Prefix(7);
    Error err = ParseShardFunc(c.text, &id);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
      EXPECT_EQ(id.String(), c.want);
    } else {
      EXPECT_EQ(err.message(), c.want) << c.text;
      // A failed parse leaves the caller's value as it was.
      EXPECT_EQ(id.String(), Prefix(7).String());
    }
  }
}

// The accepted keys have one leading slash and then upper-case letters, digits or "+-_=". The
// escaped bytes are an upper-case letter outside ASCII and a byte that is not valid UTF-8; both
// are refused.
TEST(LayoutTest, KeyIsValid) {
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {
      {"/CIQABC", true},   {"/A", true},       {"/0-9+=_Z", true}, {"/", false},
      {"", false},         {"CIQ", false},     {"/abc", false},    {"/A/B", false},
      {"/A.B", false},     {"/A B", false},    {"/\xc3\x84", false}, {"/\xff", false},
      {"/blocks", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyIsValid(c.key), c.ok) << c.key;
}

// The leading slash is no part of the sharded name: "/CIQABC" is sharded as "CIQABC", giving "AB"
// and then "/r/AB/CIQABC.data". In the last case the suffix is added before cleaning, so ".."
// turns into the ordinary name "...data" and does not climb out of "a".
TEST(LayoutTest, EncodeAndDecode) {
  struct Case {
    const char* root;
    ShardIdV1 shard;
    const char* key;
    const char *dir, *file;
  } cases[] = {
      {"/r", NextToLast(2), "/CIQABC", "/r/AB", "/r/AB/CIQABC.data"},
      {"/r", NextToLast(2), "/A", "/r/__", "/r/__/A.data"},
      {"/r", NextToLast(2), "/AB", "/r/_A", "/r/_A/AB.data"},
      {"/r", Prefix(0), "/AB", "/r", "/r/AB.data"},
      {"/", Suffix(1), "/AB", "/B", "/B/AB.data"},
      {"rel", Prefix(1), "/AB", "rel/A", "rel/A/AB.data"},
      // Keys the store refuses still map through cleaned joins.
      {"/r", Prefix(0), "/a/..", "/r", "/r/a/...data"},
  };
  for (const Case& c : cases) {
    std::string dir, file;
    EncodeKey(c.root, c.shard, c.key, &dir, &file);
    EXPECT_EQ(dir, c.dir) << c.key;
    EXPECT_EQ(file, c.file) << c.key;
  }
  std::string key;
  // Starts as true so that the first check proves a successful decode clears it.
  bool warn = true;
  EXPECT_TRUE(DecodeFileName("CIQABC.data", &key, &warn));
  EXPECT_EQ(key, "/CIQABC");
  EXPECT_FALSE(warn);
  // A "put-" name is skipped quietly, while an unknown name, or one starting with "temp-", is
  // skipped with a warning.
  EXPECT_FALSE(DecodeFileName("put-123", &key, &warn));
  EXPECT_FALSE(warn);
  EXPECT_FALSE(DecodeFileName("other.txt", &key, &warn));
  EXPECT_TRUE(warn);
  EXPECT_FALSE(DecodeFileName("temp-000000001", &key, &warn));
  EXPECT_TRUE(warn);
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart.
    dir_ = fs::temp_directory_path() /
           ("flatfs-shard-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left this directory behind, and process ids are reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file reads as "", so comparing with the expected text fails without a separate
  // existence check.
  std::string Read(const std::string& name) { return testutil::ReadFileOrEmpty(dir_ / name); }
  fs::path dir_;
};

TEST_F(DirTest, ShardingAndReadme) {
  ShardIdV1 id;
  // The missing file has its own error, so a caller can tell a directory without sharding from one
  // whose file is bad.
  EXPECT_EQ(ReadShardFunc(dir_, &id), ErrShardingFileMissing);
  EXPECT_EQ(ErrShardingFileMissing.message(), "SHARDING file not found in datastore");
  ASSERT_TRUE(WriteShardFunc(dir_, Suffix(3)).ok());
  EXPECT_EQ(Read("SHARDING"), "/repo/flatfs/shard/v1/suffix/3\n");
  // Writing never replaces an existing SHARDING file, even with the same function.
  EXPECT_TRUE(Is(WriteShardFunc(dir_, Suffix(3)), ErrExist));
  ASSERT_TRUE(ReadShardFunc(dir_, &id).ok());
  EXPECT_EQ(id, Suffix(3));

  // The text describes next-to-last/2 only, so for another function the call succeeds and writes
  // nothing.
  ASSERT_TRUE(WriteReadme(dir_, Suffix(3)).ok());
  EXPECT_FALSE(fs::exists(dir_ / "_README"));
  ASSERT_TRUE(WriteReadme(dir_, NextToLast(2)).ok());
  const std::string readme = Read("_README");
  // The exact size makes any edit to the text that changes its length show up here.
  EXPECT_EQ(readme.size(), 1121u);
  EXPECT_EQ(readme, ReadmeText());
  EXPECT_NE(readme.find("/repo/flatfs/shard/v1/next-to-last/2"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "_README").c_str(), &st), 0);
  // The mask drops the file type bits; what is left is read permission for all and write
  // permission for nobody.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(DirTest, TempFiles) {
  std::set<std::string> names;
  // Files stay in place until TearDown, so each round must find a name that the earlier ones did
  // not take.
  for (int i = 0; i < 50; i++) {
    Fd fd;
    std::string path;
    ASSERT_TRUE(CreateTempFile(PosixFileSystem(), dir_, "temp-", &fd, &path).ok());
    ASSERT_TRUE(fd);
    const std::string name = fs::path(path).filename();
    // Five characters of "temp-" and nine digits make 14.
    ASSERT_EQ(name.size(), 14u) << name;
    EXPECT_TRUE(name.starts_with("temp-"));
    EXPECT_EQ(name.find_first_not_of("0123456789", 5), std::string::npos) << name;
    names.insert(name);
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(names.size(), 50u);
  Fd fd;
  std::string path;
  // The parent directory is not created on demand; its absence comes back as ErrNotExist.
  Error err = CreateTempFile(PosixFileSystem(), (dir_ / "missing").string(), "temp-", &fd, &path);
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.message();
}

}  // namespace
}  // namespace nolt::flatfs
