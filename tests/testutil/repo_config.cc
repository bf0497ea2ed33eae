/*
 * Builds a repository config as JSON text and gets it to where a test needs it. The mount
 * functions each return one JSON object, MountConfig joins them into a whole config, and that text
 * can be parsed by ConfigValue or put on disk by WriteRepoConfig.
 */
#include "testutil/repo_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "format/block_decoder.h"
#include "plugin/loader/loader.h"
#include "plugin/plugins/builtin.h"
#include "testutil/files.h"

namespace nolt::testutil {

std::string FlatfsBlocksMount(bool sync) {
  return std::string(R"({"mountpoint": "/blocks", "type": "measure", "prefix": "flatfs.datastore",
         "child": {"type": "flatfs", "path": "blocks",
                   "shardFunc": "/repo/flatfs/shard/v1/next-to-last/2", "sync": )") +
         (sync ? "true" : "false") + "}}";
}

std::string LeveldbRootMount() {
  return R"({"mountpoint": "/", "type": "measure", "prefix": "leveldb.datastore",
         "child": {"type": "levelds", "path": "datastore", "compression": "none"}})";
}

std::string MemRootMount() {
  return R"({"mountpoint": "/", "type": "measure", "prefix": "mem.datastore",
         "child": {"type": "mem"}})";
}

// Both arguments are pasted in without escaping, so they must hold no quote or backslash.
std::string BadgerMount(const std::string& mountpoint, const std::string& path) {
  return R"({"mountpoint": ")" + mountpoint + R"(", "type": "badgerds", "path": ")" + path +
         R"("})";
}

std::string MountConfig(const std::vector<std::string>& mounts) {
  std::string joined;
  // The comma goes before each mount but the first, so no trailing comma arises and an empty list
  // still gives a valid empty array.
  for (const std::string& m : mounts) joined += (joined.empty() ? "\n        " : ",\n        ") + m;
  return R"({
  "Datastore": {
    "Spec": {
      "type": "mount",
      "mounts": [)" +
         joined + R"(
      ]
    }
  }
})";
}

config::Value ConfigValue(std::string_view json) {
  config::Value v;
  EXPECT_FALSE(config::ParseValue(json, &v)) << json;
  return v;
}

void WriteRepoConfig(const std::string& dir, const std::string& config) {
  WriteFileOrDie(dir + "/config", config);
}

void InjectBuiltinPlugins(const std::string& repo) {
  static std::once_flag once;
  // Only the first call's repo is used. A failed assertion returns from the lambda normally, which
  // counts as done, so later calls do not try again.
  std::call_once(once, [&] {
    std::unique_ptr<loader::PluginLoader> pl;
    ASSERT_FALSE(
        loader::NewPluginLoader(repo, plugin::BuiltinPlugins(), &DefaultBlockDecoder(), &pl));
    ASSERT_FALSE(pl->Initialize());
    ASSERT_FALSE(pl->Inject());
  });
}

}  // namespace nolt::testutil
