// The config, description and plug-in texts as a user sees them: the tool
// run on a version-11 repository whose config is broken in one way.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace nolt {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolt-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    repo_ = dir_ + "/repo";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void MakeRepo(const std::string* config) {
    std::filesystem::remove_all(repo_);
    std::filesystem::create_directories(repo_);
    std::ofstream(repo_ + "/version") << "11\n";
    if (config != nullptr) std::ofstream(repo_ + "/config", std::ios::binary) << *config;
  }

  // Runs the forward migration; returns the exit status and standard error.
  int Run(std::string* err) {
    const std::string cmd = std::string(NOLT_BINARY) + " -path " + repo_ + " >" + dir_ +
                            "/stdout 2>" + dir_ + "/stderr";
    const int rc = std::system(cmd.c_str());
    *err = ReadFile(dir_ + "/stderr");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  bool Pending() {
    MakeRepo(nullptr);
    std::string err;
    Run(&err);
    return err.find("not built yet") != std::string::npos;
  }

  std::string dir_;
  std::string repo_;
};

TEST_F(CommandLineTest, BrokenConfigs) {
  if (Pending()) GTEST_SKIP() << "the forward run is not built yet";
  struct Case {
    const char* config;  // nullptr: no config file
    std::string want;    // the error line's text
  } cases[] = {
      {nullptr, "nolt not initialized, please run 'nolt init'"},
      {"{}", "'type' field missing or not a string"},
      {R"({"Datastore": {"Spec": {"type": 7}}})", "'type' field missing or not a string"},
      {R"({"datastore": {"spec": {"type": "leveldb"}}})", "unknown datastore type: leveldb"},
      {R"({"Datastore": {"Spec": {"type": "mount"}}})", "'mounts' field is missing or not an array"},
      {R"({"Datastore": {"Spec": {"type": "mount", "mounts": [[]]}}})", "expected map for mountpoint"},
      {R"({"Datastore": {"Spec": {"type": "mount", "mounts": [{"type": "mem"}]}}})",
       "no 'mountpoint' on mount"},
      {R"({"Datastore": {"Spec": {"type": "log", "child": 1}}})",
       "'child' field is missing or not a map"},
      {R"({"Datastore": {"Spec": {"type": "log", "child": {"type": "mem"}}}})",
       "'name' field was missing or not a string"},
      {R"({"Datastore": {"Spec": {"type": "measure", "child": {"type": "mem"}}}})",
       "'prefix' field was missing or not a string"},
      {R"({"Datastore": {"Spec": {"type": "mount", "mounts": [{"mountpoint": "/", "type": "flatfs"}]}},
          "Plugins": {"Plugins": {"ds-flatfs": {"Disabled": true}}}})",
       "unknown datastore type: flatfs"},
  };
  for (const Case& c : cases) {
    std::string config = c.config ? c.config : "";
    MakeRepo(c.config ? &config : nullptr);
    std::string err;
    EXPECT_EQ(Run(&err), 1) << config;
    EXPECT_EQ(err, "error: " + c.want + "\n") << config;
  }
  // Decoding failures: the loader reads the file first.
  for (const char* config : {"", "not json", R"({"Datastore": {"Spec": "mem"}})",
                             R"({"Plugins": {"Plugins": {"ds-level": {"Disabled": 1}}}})"}) {
    std::string text = config;
    MakeRepo(&text);
    std::string err;
    EXPECT_EQ(Run(&err), 1) << config;
    EXPECT_TRUE(err.starts_with("error: error loading plugins: failure to decode config: ")) << err;
  }
}

TEST_F(CommandLineTest, PluginsDirectory) {
  if (Pending()) GTEST_SKIP() << "the forward run is not built yet";
  const std::string config = R"({"Datastore": {"Spec": {"type": "mem"}}})";
  MakeRepo(&config);
  std::filesystem::create_directories(repo_ + "/plugins");
  const std::string plugin = repo_ + "/plugins/x.so";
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
