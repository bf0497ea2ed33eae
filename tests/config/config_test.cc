/*
 * Checks how a repository's JSON config file is found, read and decoded into Config, and how the
 * generic value trees inside it are parsed, searched and encoded. Fixture tests go through Write,
 * which puts text at dir_/config, and then ConfigAt(dir_), which reads that same file; the outcome
 * is judged by the error text or by the fields and trees in cfg. The path test works on process
 * environment variables instead of a file, and the ValueTest cases run ParseValue, EncodeValue and
 * the lookups on strings alone.
 */
#include "config/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace nolt::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/config";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller loads the file. Truncation lets one test write several configs in turn without
    // remains of a longer earlier one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(ConfigTest, MissingFileIsNotInitialized) {
  Config cfg;
  Error err = Load(dir_ + "/config", &cfg);
  EXPECT_EQ(err, ErrNotInitialized);
  EXPECT_EQ(err.message(), "nolt not initialized, please run 'nolt init'");
  // ConfigAt takes the directory, Load the file itself. This error comes through without the
  // "failure to decode config: " prefix, so callers can still compare it.
  EXPECT_EQ(ConfigAt(dir_, &cfg), ErrNotInitialized);
}

TEST_F(ConfigTest, OtherOpenErrorsPassUnchanged) {
  // A file where the repository directory should be: not a missing file.
  const std::string path = Write("{}") + "/config";
  Config cfg;
  Error err = Load(path, &cfg);
  // Here a parent component of the path is a regular file, so the open fails with "not a
  // directory" rather than "no such file".
  EXPECT_NE(err, ErrNotInitialized);
  EXPECT_EQ(err.message(), "open " + path + ": not a directory");
}

TEST_F(ConfigTest, ConfigThatIsADirectory) {
  std::filesystem::create_directory(dir_ + "/config");
  Config cfg;
  // A directory can be opened for reading on POSIX, and only the read fails. The error therefore
  // names the read and carries the decode prefix, unlike the open errors above.
  EXPECT_EQ(ConfigAt(dir_, &cfg).message(),
            "failure to decode config: read " + dir_ + "/config: is a directory");
}

TEST_F(ConfigTest, ReadsSpecAndPluginsAsTrees) {
  Write(R"({"Identity": {"PeerID": "x"},
            "Datastore": {"StorageMax": "10GB", "StorageGCWatermark": 90, "GCPeriod": "1h",
                          "Spec": {"type": "mount", "n": 3, "mounts": [{"mountpoint": "/"}]},
                          "HashOnRead": false, "BloomFilterSize": 0},
            "Plugins": {"Plugins": {"ds-level": {"Disabled": true},
                                    "weft-git": {"Config": {"k": [1, "v", null]}}}},
            "Unknown": [1, 2]})");
  Config cfg;
  ASSERT_TRUE(ConfigAt(dir_, &cfg).ok());
  EXPECT_EQ(cfg.datastore.storage_max, "10GB");
  EXPECT_EQ(cfg.datastore.storage_gc_watermark, 90);
  const Value& spec = cfg.datastore.spec;
  ASSERT_TRUE(spec.is_object());
  EXPECT_EQ(*LookupString(spec, "type"), "mount");
  // Every number of the tree is a double.
  EXPECT_TRUE(Lookup(spec, "n")->is_number_float());
  EXPECT_EQ(Lookup(spec, "n")->get<double>(), 3.0);
  EXPECT_TRUE(Lookup(spec, "mounts")->is_array());
  // The count is checked before the lookups below because operator[] on a map would insert a
  // missing name.
  ASSERT_EQ(cfg.plugins.plugins.size(), 2u);
  EXPECT_TRUE(cfg.plugins.plugins["ds-level"].disabled);
  EXPECT_TRUE(cfg.plugins.plugins["ds-level"].config.is_null());
  const PluginSetting& git = cfg.plugins.plugins["weft-git"];
  EXPECT_FALSE(git.disabled);
  // Though held as a double, 1 is written back without a fraction, and the null inside the array
  // survives.
  EXPECT_EQ(EncodeValue(git.config), R"({"k":[1,"v",null]})");
}

TEST_F(ConfigTest, ConfigAtFromSeveralThreads) {
  Write(R"({"Datastore": {"Spec": {"type": "mem"}}})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this] {
      for (int i = 0; i < 20; i++) {
        Config cfg;
        // Each thread has its own Config, so only the file is shared. A failed ASSERT leaves just
        // this lambda, not the whole test.
        ASSERT_TRUE(ConfigAt(dir_, &cfg).ok());
        EXPECT_EQ(*LookupString(cfg.datastore.spec, "type"), "mem");
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

TEST_F(ConfigTest, KeysMatchWithoutCase) {
  Write(R"({"datastore": {"spec": {"type": "mem"}}, "PLUGINS": {"plugins": {"ds-flatfs": {"disabled": true}}}})");
  Config cfg;
  ASSERT_TRUE(ConfigAt(dir_, &cfg).ok());
  EXPECT_EQ(*LookupString(cfg.datastore.spec, "type"), "mem");
  EXPECT_TRUE(cfg.plugins.plugins["ds-flatfs"].disabled);
  // Plug-in names are map keys and are kept as written.
  EXPECT_EQ(cfg.plugins.plugins.count("DS-FLATFS"), 0u);
}

TEST_F(ConfigTest, ExactKeyWinsOverFoldedOne) {
  // Both keys set the same field, in the order written.
  Write(R"({"Datastore": {"spec": {"type": "a"}, "Spec": {"x": "b"}}})");
  Config cfg;
  ASSERT_TRUE(ConfigAt(dir_, &cfg).ok());
  // The second object is merged into the first instead of replacing it: "type" comes from "spec"
  // and "x" from "Spec".
  EXPECT_EQ(EncodeValue(cfg.datastore.spec), R"({"type":"a","x":"b"})");
}

TEST_F(ConfigTest, OnlyTheFirstValueIsRead) {
  Write(R"({"Datastore": {"Spec": {"type": "mem"}}} this is { not json)");
  Config cfg;
  ASSERT_TRUE(ConfigAt(dir_, &cfg).ok());
  EXPECT_EQ(*LookupString(cfg.datastore.spec, "type"), "mem");
}

TEST_F(ConfigTest, NullsLeaveDefaults) {
  Write(R"({"Datastore": {"Spec": null, "StorageMax": null}, "Plugins": null})");
  Config cfg;
  ASSERT_TRUE(ConfigAt(dir_, &cfg).ok());
  EXPECT_TRUE(cfg.datastore.spec.is_null());
  EXPECT_TRUE(cfg.plugins.plugins.empty());
}

TEST_F(ConfigTest, DecodeFailures) {
  // Blank or broken JSON, a root that is not an object, and fields of the wrong kind. Nothing is
  // coerced: 1.5 is no integer, "true" and 1 are no booleans.
  const char* cases[] = {
      "",
      "   \n",
      "not json",
      "{\"Datastore\": ",
      "[1, 2]",
      R"({"Datastore": "x"})",
      R"({"Datastore": {"Spec": "mem"}})",
      R"({"Datastore": {"Spec": [1]}})",
      R"({"Datastore": {"StorageGCWatermark": 1.5}})",
      R"({"Datastore": {"StorageMax": 10}})",
      R"({"Datastore": {"NoSync": "true"}})",
      R"({"Plugins": {"Plugins": {"ds-level": {"Disabled": 1}}}})",
      R"({"Plugins": {"Plugins": {"ds-level": true}}})",
      R"({"Plugins": {"Plugins": []}})",
  };
  for (const char* text : cases) {
    Write(text);
    Config cfg;
    Error err = ConfigAt(dir_, &cfg);
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_TRUE(err.message().starts_with("failure to decode config: ")) << err.message();
    // Some cause has to follow the prefix, and the next check keeps the JSON library's own
    // exception text out of it.
    EXPECT_GT(err.message().size(), std::string("failure to decode config: ").size());
    EXPECT_EQ(err.message().find("[json.exception"), std::string::npos) << err.message();
  }
}

TEST_F(ConfigTest, DeepNestingIsRefused) {
  const auto nested = [](int depth) {
    return R"({"Datastore": {"Spec": {"type": "mem", "x": )" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}";
  };
  Config cfg;
  // The root, Datastore and Spec objects already use three levels, so this many brackets reaches
  // the limit exactly and one more exceeds it.
  Write(nested(kMaxJsonDepth - 3));
  EXPECT_TRUE(ConfigAt(dir_, &cfg).ok());
  Write(nested(kMaxJsonDepth - 2));
  EXPECT_EQ(ConfigAt(dir_, &cfg).message(), "failure to decode config: exceeded max depth");
  // Brackets inside strings do not count.
  Write(R"({"Datastore": {"Spec": {"type": ")" + std::string(20000, '[') + R"("}}})");
  EXPECT_TRUE(ConfigAt(dir_, &cfg).ok());
  Value v;
  // The brackets are never closed, yet the depth error is the one reported, so the limit acts
  // before the end of input is noticed.
  EXPECT_EQ(ParseValue(std::string(kMaxJsonDepth + 1, '['), &v).message(), "exceeded max depth");
}

TEST_F(ConfigTest, Path) {
  std::string out;
  ASSERT_TRUE(Path("/r/", "config", &out).ok());
  EXPECT_EQ(out, "/r/config");

  const char* old_env = getenv("NOLT_PATH");
  // Copied because later setenv calls may invalidate what getenv returned; afterwards the old
  // pointer serves only to tell unset from empty.
  const std::string saved_env = old_env ? old_env : "";
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";

  setenv("NOLT_PATH", "/custom/root", 1);
  // An empty root falls back to NOLT_PATH as it stands; only the HOME fallback below adds ".nolt".
  ASSERT_TRUE(Path("", "config", &out).ok());
  EXPECT_EQ(out, "/custom/root/config");

  setenv("NOLT_PATH", "", 1);  // empty counts as unset
  setenv("HOME", "/home/someone", 1);
  ASSERT_TRUE(Path("", "config", &out).ok());
  EXPECT_EQ(out, "/home/someone/.nolt/config");

  if (old_env) setenv("NOLT_PATH", saved_env.c_str(), 1); else unsetenv("NOLT_PATH");
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

// Object keys come out sorted. Numbers use the shortest digits that give the same double, padded
// with zeros, so 12345678901234567890 ends in 67000. Plain notation runs from 0.000001 up to below
// 1e21; 1e-7 and 1e21 take an exponent.
TEST(ValueTest, ParseAndEncode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {"1.0", "1"},
      {"-0.5", "-0.5"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"123.456", "123.456"},
      {"1e6", "1000000"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-300", "1.5e-300"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {R"("q\"\\\n\t\u0001\u007f")", "\"q\\\"\\\\\\n\\t\\u0001\x7f\""},
      {R"("\u2028é")", "\"\\u2028\xC3\xA9\""},
      {"[] trailing", "[]"},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_TRUE(ParseValue(c.in, &v).ok()) << c.in;
    EXPECT_EQ(EncodeValue(v), c.want) << c.in;
  }
  // The value is built directly, bypassing the parser, to hold a byte that is not valid UTF-8.
  // Encoding replaces it instead of failing.
  EXPECT_EQ(EncodeValue(Value(std::string("\xff"))), R"("\ufffd")");
  Value v;
  EXPECT_FALSE(ParseValue("{", &v).ok());
}

TEST(ValueTest, LookupChecksKinds) {
  Value v;
  ASSERT_TRUE(ParseValue(R"({"s": "x", "n": 1, "b": true, "z": null})", &v).ok());
  EXPECT_EQ(*LookupString(v, "s"), "x");
  // A wrong kind and a missing key both give nullptr, so a caller cannot tell them apart here.
  EXPECT_EQ(LookupString(v, "n"), nullptr);
  EXPECT_EQ(LookupString(v, "missing"), nullptr);
  bool b = false;
  EXPECT_TRUE(LookupBool(v, "b", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(LookupBool(v, "n", &b));
  // A key holding null is present: Lookup returns a pointer to a null value, not a null pointer.
  ASSERT_NE(Lookup(v, "z"), nullptr);
  EXPECT_TRUE(Lookup(v, "z")->is_null());
  // Lookups on something that is not an object find nothing.
  EXPECT_EQ(Lookup(Value(), "s"), nullptr);
  EXPECT_EQ(Lookup(Value::array(), "s"), nullptr);
}

}  // namespace
}  // namespace nolt::config
