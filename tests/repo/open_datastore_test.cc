/*
 * Opens a store stack from a repository directory: the spec is taken from the Datastore.Spec part
 * of its "config" file, and a test checks either the stores that come out or the error. The
 * fixture supplies a temporary directory and writes the config text into it.
 */
#include "repo/fsrepo/open_datastore.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "datastore/key.h"
#include "testutil/temp_dir.h"

namespace nolt::fsrepo {
namespace {

class OpenDatastoreTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = tmp_.path(); }
  void WriteConfig(const std::string& text) {
    // The stream is a temporary, so the text is flushed and the file closed when the statement
    // ends, before a test opens the store. Each call replaces the earlier text.
    std::ofstream(repo_ + "/config", std::ios::binary | std::ios::trunc) << text;
  }
  testutil::TempDir tmp_;
  std::string repo_;
};

TEST_F(OpenDatastoreTest, BuildsTheStackOfTheConfig) {
  WriteConfig(R"({"Identity": {}, "Datastore": {"StorageMax": "10GB", "Spec": {
      "type": "mount", "mounts": [
        {"mountpoint": "/blocks", "type": "measure", "prefix": "flatfs.datastore",
         "child": {"type": "mem"}},
        {"mountpoint": "/", "type": "log", "name": "root", "child": {"type": "mem"}}]}}})");
  std::shared_ptr<Batching> ds;
  ASSERT_TRUE(OpenDatastore(repo_, &ds).ok());
  DatastoreInfo info = ds->Inspect();
  EXPECT_EQ(info.kind, "mount");
  ASSERT_EQ(info.mounts.size(), 2u);
  EXPECT_EQ(info.mounts[0].datastore->Inspect().kind, "measure");
  EXPECT_EQ(info.mounts[1].datastore->Inspect().kind, "log");
  EXPECT_TRUE(ds->Close().ok());
}

TEST_F(OpenDatastoreTest, Failures) {
  std::shared_ptr<Batching> ds;
  // Has to run before the first WriteConfig, as the error stands for a directory without a config
  // file.
  EXPECT_EQ(OpenDatastore(repo_, &ds), config::ErrNotInitialized);
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {
      {"{}", "'type' field missing or not a string"},
      {R"({"Datastore": {"Spec": null}})", "'type' field missing or not a string"},
      {R"({"datastore": {"spec": {"type": "leveldb"}}})", "unknown datastore type: leveldb"},
      {R"({"Datastore": {"Spec": {"type": "mount", "mounts": [{"type": "mem"}]}}})",
       "no 'mountpoint' on mount"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.config);
    EXPECT_EQ(OpenDatastore(repo_, &ds).message(), c.want) << c.config;
  }
  WriteConfig(R"({"Datastore": {"Spec": "mem"}})");
  // Only the start is compared; the rest is detail of the decoding failure.
  EXPECT_TRUE(OpenDatastore(repo_, &ds).message().starts_with("failure to decode config: "));
}

}  // namespace
}  // namespace nolt::fsrepo
