// The config, description and plug-in texts as a user sees them: the tool
// run on a version-11 repository whose config is broken in one way.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"
#include "testutil/files.h"

namespace nolt {
namespace {

// Runs the built tool as a child process on a throwaway repository. A test calls MakeRepo to lay
// the repository out and then Run, which hands back the exit status and what was written to
// standard error. The captured output lies beside the repository, not in it, so the tool never
// sees those files.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    repo_ = dir_ + "/repo";
  }

  // A null config leaves the file out altogether, whereas an empty string writes an empty file;
  // the tool answers the two differently. Whatever repository stood there before is removed first.
  void MakeRepo(const std::string* config) {
    std::filesystem::remove_all(repo_);
    std::filesystem::create_directories(repo_);
    std::ofstream(repo_ + "/version") << "11\n";
    if (config != nullptr) std::ofstream(repo_ + "/config", std::ios::binary) << *config;
  }

  // Runs the forward migration; returns the exit status and standard error.
  int Run(std::string* err) {
    // The line goes through the shell with its paths unquoted, so the temporary directory's name
    // must hold no spaces or shell characters.
    const std::string cmd = std::string(NOLT_BINARY) + " -path " + repo_ + " >" + dir_ +
                            "/stdout 2>" + dir_ + "/stderr";
    const int rc = std::system(cmd.c_str());
    *err = testutil::ReadFileOrEmpty(dir_ + "/stderr");
    // std::system returns a wait status, not an exit code. Anything but a normal exit becomes -1,
    // which cannot be mistaken for the expected 1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Owns the directory that the two paths below point into, and removes it when the test's fixture
  // goes away.
  testutil::TempDir tmp_;
  std::string dir_;
  std::string repo_;
};

// A config broken in one way, and the error line it must give.
struct BrokenConfig {
  // Becomes part of the test's name, so it must be unique in the table and use only characters
  // that GoogleTest allows there.
  const char* name;
  const char* config;  // nullptr: no config file
  std::string want;    // the error line's text
};

class BrokenConfigTest : public CommandLineTest,
                         public ::testing::WithParamInterface<BrokenConfig> {};

TEST_P(BrokenConfigTest, ErrorLine) {
  const BrokenConfig& c = GetParam();
  // A std::string must not be built from a null pointer, so "" stands in for it here; MakeRepo
  // still receives null and writes no file.
  std::string config = c.config ? c.config : "";
  MakeRepo(c.config ? &config : nullptr);
  std::string err;
  EXPECT_EQ(Run(&err), 1) << config;
  // The whole of standard error is compared, so a second line or a warning would fail the test
  // too.
  EXPECT_EQ(err, "error: " + c.want + "\n") << config;
}

// Some rows also fix the order of the checks. LogChildNotAMap has no name either, yet the child is
// what gets reported; the flatfs mount in DisabledPlugin has no path, yet the unknown type comes
// first. UnknownType writes its keys in lower case and still reaches the type check, so keys match
// in either case.
INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, BrokenConfigTest,
    ::testing::Values(
        BrokenConfig{"NoConfig", nullptr, "nolt not initialized, please run 'nolt init'"},
        BrokenConfig{"EmptyObject", "{}", "'type' field missing or not a string"},
        BrokenConfig{"TypeNotAString", R"({"Datastore": {"Spec": {"type": 7}}})",
                     "'type' field missing or not a string"},
        BrokenConfig{"UnknownType", R"({"datastore": {"spec": {"type": "leveldb"}}})",
                     "unknown datastore type: leveldb"},
        BrokenConfig{"MountWithoutMounts", R"({"Datastore": {"Spec": {"type": "mount"}}})",
                     "'mounts' field is missing or not an array"},
        BrokenConfig{"MountpointNotAMap",
                     R"({"Datastore": {"Spec": {"type": "mount", "mounts": [[]]}}})",
                     "expected map for mountpoint"},
        BrokenConfig{"MountWithoutMountpoint",
                     R"({"Datastore": {"Spec": {"type": "mount", "mounts": [{"type": "mem"}]}}})",
                     "no 'mountpoint' on mount"},
        BrokenConfig{"LogChildNotAMap", R"({"Datastore": {"Spec": {"type": "log", "child": 1}}})",
                     "'child' field is missing or not a map"},
        BrokenConfig{"LogWithoutName",
                     R"({"Datastore": {"Spec": {"type": "log", "child": {"type": "mem"}}}})",
                     "'name' field was missing or not a string"},
        BrokenConfig{"MeasureWithoutPrefix",
                     R"({"Datastore": {"Spec": {"type": "measure", "child": {"type": "mem"}}}})",
                     "'prefix' field was missing or not a string"},
        BrokenConfig{"DisabledPlugin",
                     R"({"Datastore": {"Spec": {"type": "mount", "mounts": [{"mountpoint": "/", "type": "flatfs"}]}},
          "Plugins": {"Plugins": {"ds-flatfs": {"Disabled": true}}}})",
                     "unknown datastore type: flatfs"}),
    [](const ::testing::TestParamInfo<BrokenConfig>& i) { return std::string(i.param.name); });

TEST_F(CommandLineTest, UndecodableConfigs) {
  // Decoding failures: the loader reads the file first.
  for (const char* config : {"", "not json", R"({"Datastore": {"Spec": "mem"}})",
                             R"({"Plugins": {"Plugins": {"ds-level": {"Disabled": 1}}}})"}) {
    std::string text = config;
    MakeRepo(&text);
    std::string err;
    EXPECT_EQ(Run(&err), 1) << config;
    // Only the start of the line is fixed; the decoder's own words after it differ from text to
    // text.
    EXPECT_TRUE(err.starts_with("error: error loading plugins: failure to decode config: ")) << err;
  }
}

TEST_F(CommandLineTest, PluginsDirectory) {
  const std::string config = R"({"Datastore": {"Spec": {"type": "mem"}}})";
  MakeRepo(&config);
  std::filesystem::create_directories(repo_ + "/plugins");
  const std::string plugin = repo_ + "/plugins/x.so";
  // The file is a working script that would leave a marker named "ran". Together with the execute
  // permission set below, this makes the last check meaningful: the marker is absent because the
  // tool refused the file, not because it could not have run.
  std::ofstream(plugin) << "#!/bin/sh\ntouch " << dir_ << "/ran\n";
  ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  EXPECT_EQ(err, "error: error loading plugins: loading plugin " + plugin +
                     ": unsupported platform linux\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

}  // namespace
}  // namespace nolt
