/*
 * Checks the levelds plug-in's names, its parser's messages and the stores it creates. The parser
 * turns a JSON node into a DatastoreConfig or an error; Create on that config then opens a store
 * at a path taken relative to the repository unless it is absolute. An Error that tests false
 * means success.
 */
#include "plugin/plugins/levelds/levelds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/value.h"
#include "datastore/datastore.h"
#include "testutil/repo_config.h"

namespace nolt::plugins {
namespace {

namespace fs = std::filesystem;

using testutil::ConfigValue;

TEST(LeveldsPluginTest, NamesItself) {
  LeveldsPlugin p;
  EXPECT_EQ(p.Name(), "ds-level");
  EXPECT_EQ(p.Version(), "0.1.0");
  EXPECT_EQ(p.DatastoreTypeName(), "levelds");
  EXPECT_FALSE(p.Init(plugin::Environment()));
}

TEST(LeveldsPluginTest, ParserMessages) {
  struct Case {
    const char* node;
    const char* error;  // empty: accepted
  };
  // The compression field has to be present but may be empty: "" is accepted like "none", while a
  // node without the field is refused. Only a string outside the known ones is quoted back in the
  // message.
  const Case cases[] = {
      {R"({"type":"levelds","compression":"none"})", "'path' field is missing or not string"},
      {R"({"type":"levelds","path":7,"compression":"none"})", "'path' field is missing or not string"},
      {R"({"type":"levelds","path":"datastore","compression":"lz4"})",
       "unrecognized value for compression: lz4"},
      {R"({"type":"levelds","path":"datastore"})", "'compression' field is missing or not string"},
      {R"({"type":"levelds","path":"datastore","compression":false})",
       "'compression' field is missing or not string"},
      {R"({"type":"levelds","path":"datastore","compression":""})", ""},
      {R"({"type":"levelds","path":"datastore","compression":"none"})", ""},
      {R"({"type":"levelds","path":"datastore","compression":"snappy"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    std::unique_ptr<fsrepo::DatastoreConfig> cfg;
    // The parser is reached through the plug-in here, while the test below calls
    // LeveldsDatastoreConfig directly, so both ways in are covered.
    Error err = LeveldsPlugin().DatastoreConfigParser()(ConfigValue(c.node), &cfg);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(LeveldsPluginTest, CreatesBelowTheRepositoryOrAtAnAbsolutePath) {
  const fs::path repo = fs::temp_directory_path() / ("levelds_plugin_" + std::to_string(getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo);
  const fs::path abs = repo / "elsewhere";
  // Each pair holds the path as configured and the directory where the store must turn up.
  for (const auto& [path, where] : {std::pair<std::string, fs::path>{"datastore", repo / "datastore"},
                                    {abs.string(), abs}}) {
    SCOPED_TRACE(path);
    std::unique_ptr<fsrepo::DatastoreConfig> cfg;
    config::Value node = ConfigValue(R"({"type":"levelds","compression":"none"})");
    node["path"] = path;
    ASSERT_FALSE(LeveldsDatastoreConfig(node, &cfg));
    // Compression is a setting for opening the store and does not belong to the disk spec, which
    // keeps only path and type.
    EXPECT_EQ(cfg->DiskSpec().String(), config::EncodeValue(config::Value{{"path", path}, {"type", "levelds"}}));
    std::shared_ptr<Batching> ds;
    ASSERT_FALSE(cfg->Create(repo.string(), &ds));
    ASSERT_FALSE(ds->Put(NewKey("/k"), "v"));
    ASSERT_FALSE(ds->Close());
    // CURRENT is the file in which LevelDB names its live manifest, so its presence shows that a
    // real database was made in this directory.
    EXPECT_TRUE(fs::exists(where / "CURRENT"));
  }
  fs::remove_all(repo);
}

}  // namespace
}  // namespace nolt::plugins
