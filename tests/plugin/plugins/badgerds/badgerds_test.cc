/*
 * Takes the badgerds plug-in from its JSON node down to the directory on disk. The parser is
 * checked first for the fields it fills and the messages it gives, then the byte-size reader by
 * itself, which accepts more spellings than the parser's table tries. The last test joins the
 * steps: a node is parsed into a DatastoreConfig, Create opens a store from it below a temporary
 * repository, and a key is written before the files are looked at. Error converts to true on
 * failure, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "plugin/plugins/badgerds/badgerds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/value.h"
#include "datastore/datastore.h"
#include "plugin/plugins/badgerds/byte_size.h"
#include "testutil/repo_config.h"

namespace nolt::plugins {
namespace {

namespace fs = std::filesystem;

using testutil::ConfigValue;

TEST(BadgerdsPluginTest, NamesItself) {
  BadgerdsPlugin p;
  EXPECT_EQ(p.Name(), "ds-badgerds");
  EXPECT_EQ(p.Version(), "0.1.0");
  EXPECT_EQ(p.DatastoreTypeName(), "badgerds");
  EXPECT_FALSE(p.Init(plugin::Environment()));
}

TEST(BadgerdsPluginTest, ParserFieldsDefaultsAndMessages) {
  // The member initializers are the parser's defaults, so a row that names only the node and an
  // empty error also checks what absent fields become. The default value log size is one byte
  // short of 1GiB: 1073741824 - 1.
  struct Case {
    const char* node;
    const char* error;
    bool sync_writes = false;
    bool truncate = true;
    int64_t vlog = 1073741823;
  };
  // The two "too large" rows hit different limits. 16EiB is 2^64 and does not fit 64 unsigned
  // bits; 9EiB is 9 * 2^60, which does fit them but is above 2^63 - 1, the largest int64_t.
  const Case cases[] = {
      {R"({"type":"badgerds","path":"badgerds"})", ""},
      {R"({"type":"badgerds","path":"b","syncWrites":true,"truncate":false,"vlogFileSize":"1GiB"})",
       "", true, false, 1073741824},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"1GB"})", "", false, true, 1000000000},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"64mib"})", "", false, true, 64 << 20},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"2 kB"})", "", false, true, 2000},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"1.5KiB"})", "", false, true, 1536},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"4096"})", "", false, true, 4096},
      {R"({"type":"badgerds"})", "'path' field is missing or not string"},
      {R"({"type":"badgerds","path":1})", "'path' field is missing or not string"},
      {R"({"type":"badgerds","path":"b","syncWrites":"true"})", "'syncWrites' field was not a boolean"},
      {R"({"type":"badgerds","path":"b","truncate":"true"})", "'truncate' field was not a boolean"},
      {R"({"type":"badgerds","path":"b","truncate":null})", "'truncate' field was not a boolean"},
      {R"({"type":"badgerds","path":"b","vlogFileSize":1024})", "'vlogFileSize' field was not a string"},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"10XB"})", "unhandled size name: XB"},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"lots"})", "invalid byte size \"lots\""},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"16EiB"})", "too large: 16EiB"},
      {R"({"type":"badgerds","path":"b","vlogFileSize":"9EiB"})", "too large: 9EiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    BadgerdsConfig cfg;
    Error err = ParseBadgerdsConfig(ConfigValue(c.node), &cfg);
    EXPECT_EQ(err.message(), c.error);
    // A rejected node is judged by its message alone; the fields are compared only after a
    // successful parse.
    if (err) continue;
    EXPECT_EQ(cfg.sync_writes, c.sync_writes);
    EXPECT_EQ(cfg.truncate, c.truncate);
    EXPECT_EQ(cfg.vlog_file_size, c.vlog);
  }
}

TEST(BadgerdsPluginTest, ByteSizesInEitherCase) {
  // An "i" after the prefix letter selects powers of 1024, otherwise powers of 1000 apply, and the
  // final B is optional. Commas and surrounding spaces are skipped: "1,000 kB" is 1000 * 1000 =
  // 1000000.
  const std::pair<const char*, uint64_t> cases[] = {
      {"1", 1},         {"1b", 1},           {"1B", 1},
      {"1k", 1000},     {"1KB", 1000},       {"1kb", 1000},
      {"1Ki", 1024},    {"1KIB", 1024},      {"1kib", 1024},
      {"3MB", 3000000}, {"3MiB", 3 << 20},   {"2TB", 2000000000000},
      {"1GiB", 1 << 30}, {"1,000 kB", 1000000}, {" 7 GB ", 7000000000},
  };
  for (const auto& [text, want] : cases) {
    uint64_t got = 0;
    EXPECT_FALSE(ParseBytes(text, &got)) << text;
    EXPECT_EQ(got, want) << text;
  }
}

TEST(BadgerdsPluginTest, CreatesTheDirectoryAndOpensTheStore) {
  const fs::path repo = fs::temp_directory_path() / ("badgerds_plugin_" + std::to_string(getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The value is
  // needed for the permission check in the loop.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const fs::path abs = repo / "abs" / "store";
  // One path directly below the repository, one whose parent directories do not exist yet, and one
  // absolute path that must not be joined to the repository.
  for (const auto& [path, where] : {std::pair<std::string, fs::path>{"badgerds", repo / "badgerds"},
                                    {"deep/er/store", repo / "deep" / "er" / "store"},
                                    {abs.string(), abs}}) {
    SCOPED_TRACE(path);
    std::unique_ptr<fsrepo::DatastoreConfig> cfg;
    config::Value node = ConfigValue(R"({"type":"badgerds","syncWrites":false})");
    node["path"] = path;
    ASSERT_FALSE(BadgerdsPlugin().DatastoreConfigParser()(node, &cfg));
    // The disk spec holds only the path and the type; the syncWrites given in the node must not
    // show up in it.
    EXPECT_EQ(cfg->DiskSpec().String(),
              config::EncodeValue(config::Value{{"path", path}, {"type", "badgerds"}}));
    std::shared_ptr<Batching> ds;
    ASSERT_FALSE(cfg->Create(repo.string(), &ds));
    ASSERT_FALSE(ds->Put(NewKey("/k"), "v"));
    ASSERT_FALSE(ds->Close());
    EXPECT_TRUE(fs::exists(where / "CURRENT"));
    struct stat st;
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The directory is asked for with 0755 and the process's mask takes bits away: a mask of 022
    // leaves 0755, one of 077 leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  }
  // A file where the directory should be.
  std::ofstream(repo / "file") << "x";
  std::unique_ptr<fsrepo::DatastoreConfig> cfg;
  // Parsing succeeds because it does not look at the disk. Only Create finds that "file" is a
  // regular file, below which no directory can be made.
  ASSERT_FALSE(BadgerdsDatastoreConfig(ConfigValue(R"({"type":"badgerds","path":"file/store"})"), &cfg));
  std::shared_ptr<Batching> ds;
  Error err = cfg->Create(repo.string(), &ds);
  EXPECT_TRUE(err.message().starts_with("mkdir ")) << err.message();
  fs::remove_all(repo);
}

}  // namespace
}  // namespace nolt::plugins
