/*
 * Tests how a JSON description of a datastore becomes a tree of DatastoreConfig objects, and how
 * that tree then creates live stores. A test parses a spec and checks the error message, the
 * DiskSpec or the stores that come out of Create. A "probe" store type, registered through
 * AddDatastoreConfigHandler, writes its creations and closings to one process-wide log, which the
 * fixture empties before each test. Registering a name twice fails, so a test that adds types
 * needs names of its own.
 */
#include "repo/fsrepo/datastores.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datastore/datastore.h"
#include "datastore/key.h"
#include "datastore/map_datastore.h"
#include "repo/fsrepo/disk_spec.h"

namespace nolt::fsrepo {
namespace {

// Records a test failure and carries on when the text is not valid JSON: ASSERT_TRUE would not
// compile in a function that returns a value. The caller then goes on with whatever v holds.
config::Value Json(const char* text) {
  config::Value v;
  EXPECT_TRUE(config::ParseValue(text, &v).ok()) << text;
  return v;
}

Error Parse(const char* text, std::unique_ptr<DatastoreConfig>* out) {
  return AnyDatastoreConfig(Json(text), out);
}

// A store type for the tests: "probe" nodes record the directory they are
// created with and the closing of their stores; "path" is put into their
// DiskSpec, and "fail" makes Create fail.
struct ProbeLog {
  // Guards both vectors. A test has to hold it while it reads them, and must not hold it across a
  // Create or Close of a probe, which lock it themselves.
  std::mutex mu;
  std::vector<std::string> created;  // "<name>@<dir>"
  std::vector<std::string> closed;
};
ProbeLog& Probes() {
  // Allocated on first use and never freed, so the log still exists for a store that is closed
  // during process exit.
  static ProbeLog* log = new ProbeLog;
  return *log;
}

class ProbeStore : public MapDatastore {
 public:
  explicit ProbeStore(std::string name) : name_(std::move(name)) {}
  Error Close() override {
    std::lock_guard<std::mutex> lock(Probes().mu);
    Probes().closed.push_back(name_);
    return Error();
  }

 private:
  std::string name_;
};

class ProbeConfig : public DatastoreConfig {
 public:
  ProbeConfig(std::string name, bool fail) : name_(std::move(name)), fail_(fail) {}
  using DatastoreConfig::Create;
  Error Create(const std::string& path, const OpenOptions&,
               std::shared_ptr<Batching>* out) const override {
    // Comes before the log entry and before *out is set, so a failed creation leaves no trace in
    // either. FailingChildStopsCreation counts on this when it expects "m" to be missing from the
    // created list.
    if (fail_) return Error::New("probe " + name_ + " failed");
    std::lock_guard<std::mutex> lock(Probes().mu);
    Probes().created.push_back(name_ + "@" + path);
    *out = std::make_shared<ProbeStore>(name_);
    return Error();
  }
  fsrepo::DiskSpec DiskSpec() const override {
    fsrepo::DiskSpec spec;
    spec.Set("type", "probe");
    spec.Set("path", name_);
    return spec;
  }

 private:
  std::string name_;
  bool fail_;
};

void RegisterProbe() {
  static std::once_flag once;
  // SetUp runs this before each test, but a second registration of "probe" would return an error,
  // so the handler is added once per process.
  std::call_once(once, [] {
    Error err = AddDatastoreConfigHandler(
        "probe", [](const config::Value& params, std::unique_ptr<DatastoreConfig>* out) {
          const std::string* path = config::LookupString(params, "path");
          if (path == nullptr) return Error::New("probe needs a path");
          bool fail = false;
          // The result is ignored because the field is optional: without it fail stays false and
          // the probe works.
          config::LookupBool(params, "fail", &fail);
          *out = std::make_unique<ProbeConfig>(*path, fail);
          return Error();
        });
    ASSERT_TRUE(err.ok()) << err.message();
  });
}

class DatastoresTest : public ::testing::Test {
 protected:
  // Empties the log left by earlier tests, since the tests compare whole lists.
  void SetUp() override {
    RegisterProbe();
    std::lock_guard<std::mutex> lock(Probes().mu);
    Probes().created.clear();
    Probes().closed.clear();
  }
};

// Each case pins the full message, and with it the order of the checks when a spec has several
// faults. For a mount with a good child at "/a", a mem child without a mount point and a child of
// unknown type "x", the second is reported, so children are parsed and checked one by one; parsing
// all of them first would report "x".
TEST_F(DatastoresTest, ParseErrors) {
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"{}", "'type' field missing or not a string"},
      {"null", "'type' field missing or not a string"},
      {R"({"type": 1})", "'type' field missing or not a string"},
      {R"({"type": null})", "'type' field missing or not a string"},
      {R"({"type": "leveldb"})", "unknown datastore type: leveldb"},
      {R"({"type": "Mount"})", "unknown datastore type: Mount"},
      // mount
      {R"({"type": "mount"})", "'mounts' field is missing or not an array"},
      {R"({"type": "mount", "mounts": {"a": 1}})", "'mounts' field is missing or not an array"},
      {R"({"type": "mount", "mounts": [[]]})", "expected map for mountpoint"},
      {R"({"type": "mount", "mounts": ["x"]})", "expected map for mountpoint"},
      {R"({"type": "mount", "mounts": [{"type": "mem"}]})", "no 'mountpoint' on mount"},
      // The child is parsed before its mount point is looked at.
      {R"({"type": "mount", "mounts": [{"type": "nope"}]})", "unknown datastore type: nope"},
      {R"({"type": "mount", "mounts": [{"mountpoint": "/"}]})",
       "'type' field missing or not a string"},
      {R"({"type": "mount", "mounts": [{"type": "mem", "mountpoint": 5}]})",
       "'mountpoint' on mount is not a string"},
      {R"({"type": "mount", "mounts": [{"type": "mem", "mountpoint": null}]})",
       "'mountpoint' on mount is not a string"},
      // The first bad element in list order is reported.
      {R"({"type": "mount", "mounts": [{"type": "mem", "mountpoint": "/a"}, {"type": "mem"},
                                       {"type": "x", "mountpoint": "/b"}]})",
       "no 'mountpoint' on mount"},
      // log
      {R"({"type": "log"})", "'child' field is missing or not a map"},
      {R"({"type": "log", "child": [], "name": "n"})", "'child' field is missing or not a map"},
      {R"({"type": "log", "child": "mem", "name": "n"})", "'child' field is missing or not a map"},
      {R"({"type": "log", "child": {}})", "'type' field missing or not a string"},
      {R"({"type": "log", "child": {"type": "mem"}})", "'name' field was missing or not a string"},
      {R"({"type": "log", "child": {"type": "mem"}, "name": 3})",
       "'name' field was missing or not a string"},
      // measure
      {R"({"type": "measure", "prefix": "p"})", "'child' field is missing or not a map"},
      {R"({"type": "measure", "child": {"type": "levelds"}})", "unknown datastore type: levelds"},
      {R"({"type": "measure", "child": {"type": "mem"}})",
       "'prefix' field was missing or not a string"},
      {R"({"type": "measure", "child": {"type": "mem"}, "prefix": true})",
       "'prefix' field was missing or not a string"},
      // An error deep down comes out unchanged, before the parents' fields.
      {R"({"type": "measure", "child": {"type": "log", "child": {"type": "mount", "mounts": [{}]}}})",
       "'type' field missing or not a string"},
      {R"({"type": "mount", "mounts": [{"type": "measure", "mountpoint": "/",
                                        "child": {"type": "log", "child": {"type": "mem"}}}]})",
       "'name' field was missing or not a string"},
      // A plug-in type's own message passes through.
      {R"({"type": "measure", "prefix": "p", "child": {"type": "probe"}})", "probe needs a path"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<DatastoreConfig> cfg;
    Error err = Parse(c.spec, &cfg);
    EXPECT_EQ(err.message(), c.want) << c.spec;
    // cfg starts out null, so this fails if a rejected spec still hands out a partly built config.
    EXPECT_EQ(cfg, nullptr) << c.spec;
  }
}

TEST_F(DatastoresTest, RegisteringATypeTwiceFails) {
  // Only fills the parameter: no spec in this test is parsed, so it is never run.
  auto parser = [](const config::Value&, std::unique_ptr<DatastoreConfig>*) { return Error(); };
  ASSERT_TRUE(AddDatastoreConfigHandler("flatfs", parser).ok());
  EXPECT_EQ(AddDatastoreConfigHandler("flatfs", parser).message(),
            "already have a datastore named \"flatfs\"");
  // "mount" is refused on its first registration here, since the built-in types occupy names in
  // the same registry.
  EXPECT_EQ(AddDatastoreConfigHandler("mount", parser).message(),
            "already have a datastore named \"mount\"");
  // An empty message means success. The second try then shows that the name is printed in quotes
  // with its inner quote escaped, so a"b comes out as "a\"b".
  EXPECT_EQ(AddDatastoreConfigHandler("a\"b", parser).message(), "");
  EXPECT_EQ(AddDatastoreConfigHandler("a\"b", parser).message(),
            "already have a datastore named \"a\\\"b\"");
}

// The log and measure wrappers leave no mark in a DiskSpec: they return that of their child, so a
// name or prefix can change without altering it. A mem store gives "null" whatever other fields
// its spec has. Mount points are normalised, "blocks/" becoming "/blocks", and object keys come
// out sorted: the probe sets type before path, yet path is printed first.
TEST_F(DatastoresTest, DiskSpec) {
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {R"({"type": "mem", "anything": [1]})", "null"},
      {R"({"type": "log", "name": "", "child": {"type": "probe", "path": "x"}})",
       R"({"path":"x","type":"probe"})"},
      {R"({"type": "measure", "prefix": "flatfs.datastore", "child": {"type": "probe", "path": "x"}})",
       R"({"path":"x","type":"probe"})"},
      // Mounts in descending key order, each with its mount point; a child
      // without a DiskSpec gets an empty one.
      {R"({"type": "mount", "mounts": [
           {"mountpoint": "/", "type": "measure", "prefix": "leveldb.datastore",
            "child": {"type": "probe", "path": "datastore"}},
           {"mountpoint": "blocks/", "type": "measure", "prefix": "flatfs.datastore",
            "child": {"type": "probe", "path": "blocks"}},
           {"mountpoint": "/mem", "type": "mem"}]})",
       R"({"mounts":[{"mountpoint":"/mem"},{"mountpoint":"/blocks","path":"blocks","type":"probe"},)"
       R"({"mountpoint":"/","path":"datastore","type":"probe"}],"type":"mount"})"},
      {R"({"type": "mount", "mounts": []})", R"({"mounts":[],"type":"mount"})"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<DatastoreConfig> cfg;
    Error err = Parse(c.spec, &cfg);
    ASSERT_TRUE(err.ok()) << c.spec << ": " << err.message();
    EXPECT_EQ(cfg->DiskSpec().Bytes(), c.want) << c.spec;
    EXPECT_EQ(cfg->DiskSpec().String(), c.want) << c.spec;
  }
}

TEST_F(DatastoresTest, MemStoreWorks) {
  std::unique_ptr<DatastoreConfig> cfg;
  ASSERT_TRUE(Parse(R"({"type": "mem"})", &cfg).ok());
  std::shared_ptr<Batching> ds;
  ASSERT_TRUE(cfg->Create("/ignored", &ds).ok());
  ASSERT_TRUE(ds->Put(NewKey("/a"), "v").ok());
  std::string v;
  ASSERT_TRUE(ds->Get(NewKey("/a"), &v).ok());
  EXPECT_EQ(v, "v");
  std::unique_ptr<Batch> b;
  EXPECT_TRUE(ds->Batch(&b).ok());
  EXPECT_TRUE(ds->Close().ok());
}

TEST_F(DatastoresTest, CreatesTheStack) {
  std::unique_ptr<DatastoreConfig> cfg;
  ASSERT_TRUE(Parse(R"({"type": "mount", "mounts": [
       {"mountpoint": "/", "type": "measure", "prefix": "leveldb.datastore",
        "child": {"type": "probe", "path": "datastore"}},
       {"mountpoint": "blocks/", "type": "measure", "prefix": "flatfs.datastore",
        "child": {"type": "log", "name": "", "child": {"type": "probe", "path": "blocks"}}}]})",
                    &cfg).ok());
  std::shared_ptr<Batching> ds;
  ASSERT_TRUE(cfg->Create("/repo", &ds).ok());
  {
    std::lock_guard<std::mutex> lock(Probes().mu);
    // The repository directory reaches every store, "/blocks" first.
    EXPECT_EQ(Probes().created, (std::vector<std::string>{"blocks@/repo", "datastore@/repo"}));
  }
  DatastoreInfo info = ds->Inspect();
  EXPECT_EQ(info.kind, "mount");
  // The spec lists "/" first, yet "/blocks" is expected first: mounts are held in descending key
  // order, so the more specific mount point is met before the root, which matches every key.
  ASSERT_EQ(info.mounts.size(), 2u);
  EXPECT_EQ(info.mounts[0].prefix.String(), "/blocks");
  EXPECT_EQ(info.mounts[1].prefix.String(), "/");
  DatastoreInfo blocks = info.mounts[0].datastore->Inspect();
  EXPECT_EQ(blocks.kind, "measure");
  EXPECT_EQ(blocks.properties["prefix"], "flatfs.datastore");
  ASSERT_EQ(blocks.children.size(), 1u);
  DatastoreInfo logged = blocks.children[0]->Inspect();
  EXPECT_EQ(logged.kind, "log");
  EXPECT_EQ(logged.properties["name"], "LogDatastore");
  EXPECT_EQ(info.mounts[1].datastore->Inspect().properties["prefix"], "leveldb.datastore");

  // Keys reach the store of their mount point.
  ASSERT_TRUE(ds->Put(NewKey("/blocks/ABC"), "block").ok());
  ASSERT_TRUE(ds->Put(NewKey("/local/filesroot"), "root").ok());
  std::string v;
  // Asks the log store below the measure node directly, past the mount. The mount has cut off its
  // own prefix, so "/blocks/ABC" is stored as "/ABC"; under the root mount "/local/filesroot"
  // keeps its full text.
  ASSERT_TRUE(blocks.children[0]->Get(NewKey("/ABC"), &v).ok());
  EXPECT_EQ(v, "block");
  ASSERT_TRUE(info.mounts[1].datastore->Get(NewKey("/local/filesroot"), &v).ok());
  EXPECT_EQ(v, "root");
  EXPECT_TRUE(ds->Close().ok());
}

TEST_F(DatastoresTest, FailingChildStopsCreation) {
  std::unique_ptr<DatastoreConfig> cfg;
  // Creation runs in descending key order, "/z", "/m", "/a", so the failing child sits in the
  // middle with one store before it and one after.
  ASSERT_TRUE(Parse(R"({"type": "mount", "mounts": [
       {"mountpoint": "/z", "type": "probe", "path": "z"},
       {"mountpoint": "/m", "type": "probe", "path": "m", "fail": true},
       {"mountpoint": "/a", "type": "probe", "path": "a"}]})",
                    &cfg).ok());
  std::shared_ptr<Batching> ds;
  Error err = cfg->Create("/repo", &ds);
  EXPECT_EQ(err.message(), "probe m failed");
  EXPECT_EQ(ds, nullptr);
  // Taken only after Create has returned: the probes lock the same mutex in Create and Close, and
  // it is not recursive, so holding it earlier would deadlock.
  std::lock_guard<std::mutex> lock(Probes().mu);
  // "/z" was created before the failure and closed again; "/a" never was.
  EXPECT_EQ(Probes().created, std::vector<std::string>{"z@/repo"});
  EXPECT_EQ(Probes().closed, std::vector<std::string>{"z"});
}

TEST_F(DatastoresTest, WrapperPassesChildFailureUnchanged) {
  for (const char* spec : {R"({"type": "log", "name": "n", "child": {"type": "probe", "path": "p", "fail": true}})",
                           R"({"type": "measure", "prefix": "n", "child": {"type": "probe", "path": "p", "fail": true}})"}) {
    std::unique_ptr<DatastoreConfig> cfg;
    ASSERT_TRUE(Parse(spec, &cfg).ok());
    std::shared_ptr<Batching> ds;
    EXPECT_EQ(cfg->Create("/repo", &ds).message(), "probe p failed");
  }
}

// Four threads add 50 names each while they parse a spec that looks up "measure" and "mem" in the
// same registry. Thread and loop number make the 200 names distinct, so every registration has to
// succeed.
TEST_F(DatastoresTest, RegistryIsSafeForConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Takes t by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      auto parser = [](const config::Value&, std::unique_ptr<DatastoreConfig>* out) {
        *out = nullptr;
        return Error();
      };
      for (int i = 0; i < 50; i++) {
        EXPECT_TRUE(AddDatastoreConfigHandler("conc-" + std::to_string(t) + "-" + std::to_string(i),
                                              parser)
                        .ok());
        std::unique_ptr<DatastoreConfig> cfg;
        EXPECT_TRUE(Parse(R"({"type": "measure", "prefix": "p", "child": {"type": "mem"}})", &cfg).ok());
      }
    });
  }
  // Must come before the vector goes: destroying a std::thread that is still joinable ends the
  // program.
  for (std::thread& th : threads) th.join();
}

}  // namespace
}  // namespace nolt::fsrepo
