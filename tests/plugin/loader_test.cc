/*
 * Drives the plug-in loader through loading, initialising and injecting, and checks its states and
 * error texts. Fake plug-ins record what the loader hands them and can be told to fail. Plug-ins
 * run in name order, so when two would fail, the step reports the one whose name sorts first.
 * Injection fills registries shared by the whole process, so the tests that register plug-ins
 * there run in a child process and hand back the first failed check as text. The directory tests
 * check the order of the walk, its log, and that executable files are refused without being run.
 */
#include "plugin/loader/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/faulty_filesystem.h"

#include "format/block_decoder.h"
#include "log/log.h"
#include "plugin/datastore.h"
#include "plugin/input_parsers.h"
#include "plugin/loader/preload.h"
#include "plugin/plugins/builtin.h"
#include "plugin/tracer.h"
#include "plugin/weft.h"
#include "testutil/temp_dir.h"
#include "repo/fsrepo/datastores.h"

namespace nolt::loader {
namespace {

using plugin::Environment;
using plugin::PluginPtr;

// A plug-in of every kind, with switches for failures and a record of what
// the loader did to it.
class FakePlugin : public plugin::PluginDatastore,
                   public plugin::PluginWEFT,
                   public plugin::PluginTracer {
 public:
  FakePlugin(std::string name, std::string version = "1.0") : name_(name), version_(version) {}

  // Counts the call and keeps the environment before returning init_err, so inits also counts
  // attempts that fail.
  Error Init(const Environment& env) override {
    env_ = env;
    inits++;
    return init_err;
  }
  std::string Name() const override { return name_; }
  std::string Version() const override { return version_; }
  // The parser returns a fixed error, which is enough to prove that a lookup by type name reached
  // this plug-in.
  fsrepo::ConfigFromMap DatastoreConfigParser() override {
    return [](const config::Value&, std::unique_ptr<fsrepo::DatastoreConfig>*) {
      return Error::New("fake parser ran");
    };
  }
  // Without an explicit type_name the plug-in's own name serves as its datastore type.
  std::string DatastoreTypeName() const override { return type_name.empty() ? name_ : type_name; }
  // Keeps just the address, so that a test can tell which registry was passed in; null means the
  // method was not called.
  Error RegisterBlockDecoders(BlockDecoder& decoders) override {
    decoders_seen = &decoders;
    return Error();
  }
  Error RegisterInputEncParsers(plugin::InputEncParsers& parsers) override {
    // The entry is a null parser, so tests look for the key and must not call the value.
    parsers["raw"][name_] = nullptr;
    return Error();
  }
  Error InitTracer(std::shared_ptr<plugin::Tracer>* tracer) override {
    // On failure neither *tracer nor made_tracer is set. On success both share one object, which
    // lets a test compare it with the global tracer.
    if (tracer_err) return tracer_err;
    *tracer = std::make_shared<plugin::Tracer>();
    made_tracer = *tracer;
    return Error();
  }

  Environment env_;
  int inits = 0;
  // A default Error means no failure, so a new fake succeeds in every step until a test sets one
  // of these.
  Error init_err;
  Error tracer_err;
  std::string type_name;
  BlockDecoder* decoders_seen = nullptr;
  std::shared_ptr<plugin::Tracer> made_tracer;

 private:
  std::string name_;
  std::string version_;
};

// A plug-in that is only a plug-in.
class PlainPlugin : public plugin::Plugin {
 public:
  explicit PlainPlugin(std::string name) : name_(std::move(name)) {}
  Error Init(const Environment&) override { return Error(); }
  std::string Name() const override { return name_; }
  std::string Version() const override { return "0.1"; }

 private:
  std::string name_;
};

// Gives a test a temporary directory as its repository, debug logging for the loader, and the
// built-in plug-ins on the preload list. A PluginLoader built directly starts without the
// preloaded plug-ins; NewPluginLoader adds them.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.path();
    // Lets the loader's less severe messages through, since several tests look for them on
    // standard error. TearDown raises the level again, because the logger is fetched by name and
    // outlasts the test.
    log::GetLogger("plugin/loader").SetLevel(log::Level::kDebug);
    // What the program hands the loader at start.
    Preload(plugin::BuiltinPlugins(), &DefaultBlockDecoder());
  }
  void TearDown() override {
    log::GetLogger("plugin/loader").SetLevel(log::Level::kError);
  }

  // Creates missing parent directories and replaces existing text. A failed assertion here ends
  // only this helper, not the test that called it.
  void WriteFile(const std::string& rel, const std::string& text, mode_t mode) {
    const std::string path = repo_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set after writing because the umask would limit the bits of a newly created
    // file. The stream is a temporary, closed at the end of its statement, so the text is already
    // written.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Runs fn with standard error captured; returns what was written.
  static std::string Stderr(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    // gtest allows a single capture of standard error at a time, so fn must not call Stderr
    // itself.
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  testutil::TempDir tmp_;
  std::string repo_;
};

TEST(LoaderStateTest, Texts) {
  const char* want[] = {"Loading",  "Initializing", "Initialized", "Injecting", "Injected",
                        "Starting", "Started",      "Closing",     "Closed",    "Failed"};
  // Casting the index also pins the numeric order of the states: 0 must be Loading and 9 Failed.
  // One value past either end gives "Unknown".
  for (int i = 0; i < 10; i++) EXPECT_EQ(StateText(static_cast<LoaderState>(i)), want[i]);
  EXPECT_EQ(StateText(static_cast<LoaderState>(10)), "Unknown");
  EXPECT_EQ(StateText(static_cast<LoaderState>(-1)), "Unknown");
}

// A refused step leaves the state alone and does not lead to Failed: Inject is refused while
// Loading, yet Initialize then succeeds. The same holds for the refusals in Initialized, after
// which Inject still works.
TEST_F(LoaderTest, StepsOutOfOrderAreRefused) {
  PluginLoader loader(repo_, {});
  EXPECT_EQ(loader.Inject().message(), "loader state must be Initialized, was Loading");
  ASSERT_TRUE(loader.Initialize().ok());
  EXPECT_EQ(loader.state(), LoaderState::kInitialized);
  EXPECT_EQ(loader.Initialize().message(), "loader state must be Loading, was Initialized");
  EXPECT_EQ(loader.Load(std::make_shared<PlainPlugin>("late")).message(),
            "loader state must be Loading, was Initialized");
  // repo_ is an existing directory, so the refusal comes from the state and not from the walk.
  EXPECT_EQ(loader.LoadDirectory(repo_).message(), "loader state must be Loading, was Initialized");
  ASSERT_TRUE(loader.Inject().ok());
  EXPECT_EQ(loader.state(), LoaderState::kInjected);
  EXPECT_EQ(loader.Inject().message(), "loader state must be Initialized, was Injected");
  EXPECT_EQ(loader.Initialize().message(), "loader state must be Loading, was Injected");
}

TEST_F(LoaderTest, DuplicateAndDisabledPlugins) {
  config::PluginsSection settings;
  settings.plugins["off"].disabled = true;
  // An entry that is present but not disabled must load like a plug-in without any entry.
  settings.plugins["on"].disabled = false;
  PluginLoader loader(repo_, settings);
  ASSERT_TRUE(loader.Load(std::make_shared<FakePlugin>("dup", "0.1.0")).ok());
  // The text names the version already loaded first and the refused one second. The first plug-in
  // keeps its place.
  EXPECT_EQ(loader.Load(std::make_shared<FakePlugin>("dup", "0.2.0")).message(),
            "plugin: dup, is duplicated in version: 0.1.0, while trying to load dynamically: 0.2.0");
  std::string err_text;
  std::string logged = Stderr([&] {
    // Loading a disabled plug-in counts as success: the error text is empty and only the log tells
    // that it was skipped.
    err_text = loader.Load(std::make_shared<FakePlugin>("off")).message();
  });
  EXPECT_EQ(err_text, "");
  EXPECT_NE(logged.find("not loading disabled plugin off"), std::string::npos) << logged;
  ASSERT_TRUE(loader.Load(std::make_shared<FakePlugin>("on")).ok());
  // "dup" once and "on" make two; the refused duplicate and "off" add nothing.
  EXPECT_EQ(loader.plugins().size(), 2u);
  EXPECT_EQ(loader.plugins().count("off"), 0u);
}

TEST_F(LoaderTest, InitGetsRepoAndSettings) {
  config::PluginsSection settings;
  // Indexing the map creates the entry for "withcfg". "without" gets none, so its config must
  // arrive as null.
  ASSERT_TRUE(config::ParseValue(R"({"a": [1, "x"]})", &settings.plugins["withcfg"].config).ok());
  PluginLoader loader(repo_, settings);
  auto with = std::make_shared<FakePlugin>("withcfg");
  auto without = std::make_shared<FakePlugin>("without");
  ASSERT_TRUE(loader.Load(with).ok());
  ASSERT_TRUE(loader.Load(without).ok());
  ASSERT_TRUE(loader.Initialize().ok());
  EXPECT_EQ(with->inits, 1);
  EXPECT_EQ(with->env_.repo, repo_);
  // Compared after encoding again, which drops the blanks: {"a": [1, "x"]} becomes {"a":[1,"x"]}.
  EXPECT_EQ(config::EncodeValue(with->env_.config), R"({"a":[1,"x"]})");
  EXPECT_EQ(without->env_.repo, repo_);
  EXPECT_TRUE(without->env_.config.is_null());
}

TEST_F(LoaderTest, FailedInitLeavesFailed) {
  PluginLoader loader(repo_, {});
  auto bad = std::make_shared<FakePlugin>("bad");
  bad->init_err = Error::New("cannot start");
  ASSERT_TRUE(loader.Load(bad).ok());
  // The plug-in's error comes back as it is, with no text added. From Failed the loader can't go
  // on to Inject.
  EXPECT_EQ(loader.Initialize(), bad->init_err);
  EXPECT_EQ(loader.state(), LoaderState::kFailed);
  EXPECT_EQ(loader.Inject().message(), "loader state must be Initialized, was Failed");
}

TEST_F(LoaderTest, FirstFailureIsReported) {
  // Plug-ins run in name order: "a" fails first and stops the step.
  PluginLoader init_loader(repo_, {});
  auto a = std::make_shared<FakePlugin>("a"), b = std::make_shared<FakePlugin>("b");
  a->init_err = Error::New("a broke");
  b->init_err = Error::New("b broke");
  // Loaded in reverse, so that a going first can only come from its name. The count for b stays 0
  // because the step stops at the first failure.
  ASSERT_FALSE(init_loader.Load(b));
  ASSERT_FALSE(init_loader.Load(a));
  EXPECT_EQ(init_loader.Initialize(), a->init_err);
  EXPECT_EQ(b->inits, 0);

}

// A loader made without a block decoder registry still loads and initialises a codec plug-in. The
// lack shows at Inject, before the plug-in's own method is called.
TEST_F(LoaderTest, CodecPluginNeedsARegistry) {
  PluginLoader loader(repo_, {});
  auto codec = std::make_shared<FakePlugin>("codec");
  ASSERT_FALSE(loader.Load(codec));
  ASSERT_FALSE(loader.Initialize());
  EXPECT_EQ(loader.Inject().message(), "plugin codec: no block decoder registry to register into");
  EXPECT_EQ(codec->decoders_seen, nullptr);
  EXPECT_EQ(loader.state(), LoaderState::kFailed);
}

TEST_F(LoaderTest, NoPluginsDirectoryLoadsThePreloadedPlugins) {
  std::unique_ptr<PluginLoader> loader;
  // The repository has neither a config file nor a plug-ins directory, and the absence of both is
  // accepted.
  ASSERT_TRUE(NewPluginLoader(repo_, &loader).ok());
  EXPECT_EQ(loader->state(), LoaderState::kLoading);
  std::vector<std::string> want;
  for (const PluginPtr& pl : PreloadPlugins()) want.push_back(pl->Name());
  // plugins() runs in name order while the preload list has its own, so the expected names are
  // sorted first.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& [name, pl] : loader->plugins()) got.push_back(name);
  EXPECT_EQ(got, want);
}

TEST_F(LoaderTest, BadConfigFailsTheLoader) {
  // "Disabled" must be a boolean; the number 1 is not converted.
  WriteFile("config", R"({"Plugins": {"Plugins": {"ds-level": {"Disabled": 1}}}})", 0644);
  std::unique_ptr<PluginLoader> loader;
  Error err = NewPluginLoader(repo_, &loader);
  EXPECT_TRUE(err.message().starts_with("failure to decode config: ")) << err.message();
  // An empty config file is an error, unlike an absent one.
  WriteFile("config", "", 0644);
  EXPECT_TRUE(NewPluginLoader(repo_, &loader).message().starts_with("failure to decode config: "));
}

TEST_F(LoaderTest, PluginsDirectory) {
  const std::string dir = repo_ + "/plugins";
  // want_log lists lines that must appear in this order, other output between them being allowed.
  // An empty list means that nothing may be logged at all.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want_err;  // empty: success
    std::vector<std::string> want_log;
  };
  // The executable files would leave a mark if anything ran them.
  const std::string script = "#!/bin/sh\ntouch " + repo_ + "/ran\n";
  // One execute bit of the three is enough to count as executable: 0601 & 0111 leaves 0001, and
  // 0744 & 0111 leaves 0100. The nested case shows a depth-first walk in name order: a.txt, sub,
  // sub/b.txt, sub/deeper, then run, whose refusal ends the walk before z. The top directory
  // itself is not reported as a found directory, but if "plugins" is a plain file, that file is
  // treated like an entry.
  std::vector<Case> cases = {
      {"empty", [&] { std::filesystem::create_directories(dir); }, "", {}},
      {"data file", [&] { WriteFile("plugins/data.txt", "x", 0644); }, "",
       {"non-executable file in plugins directory: " + dir + "/data.txt"}},
      {"executable file", [&] { WriteFile("plugins/p.so", script, 0744); },
       "loading plugin " + dir + "/p.so: unsupported platform linux", {}},
      {"execute bit for others only", [&] { WriteFile("plugins/q", script, 0601); },
       "loading plugin " + dir + "/q: unsupported platform linux", {}},
      {"nested directory",
       [&] {
         WriteFile("plugins/a.txt", "x", 0600);
         WriteFile("plugins/sub/b.txt", "x", 0600);
         WriteFile("plugins/sub/deeper/run", script, 0755);
         WriteFile("plugins/z", script, 0755);
       },
       "loading plugin " + dir + "/sub/deeper/run: unsupported platform linux",
       {"non-executable file in plugins directory: " + dir + "/a.txt",
        "found directory inside plugins directory: " + dir + "/sub",
        "non-executable file in plugins directory: " + dir + "/sub/b.txt",
        "found directory inside plugins directory: " + dir + "/sub/deeper"}},
      {"plugins is a file", [&] { WriteFile("plugins", "x", 0644); }, "",
       {"non-executable file in plugins directory: " + dir}},
  };
  for (const Case& c : cases) {
    // Each case starts from nothing; files of an earlier one would add log lines or end the walk
    // sooner.
    std::filesystem::remove_all(dir);
    c.setup();
    PluginLoader loader(repo_, {});
    Error err;
    std::string logged = Stderr([&] { err = loader.LoadDirectory(dir); });
    EXPECT_EQ(err.message(), c.want_err) << c.name;
    size_t pos = 0;
    for (const std::string& line : c.want_log) {
      // Searching from the end of the previous match is what checks the order. A missing line
      // leaves pos where it was, so the lines after it are still looked for.
      size_t at = logged.find(line, pos);
      EXPECT_NE(at, std::string::npos) << c.name << ": missing or out of order: " << line << "\n"
                                       << logged;
      if (at != std::string::npos) pos = at + line.size();
    }
    if (c.want_log.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    }
    EXPECT_TRUE(loader.plugins().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(repo_ + "/ran")) << c.name;
  }
  // Through the full loader: the repository's "plugins" directory.
  std::filesystem::remove_all(dir);
  // The last case left "plugins" as a plain file, so it had to be removed before a directory of
  // that name could be made. The loader passes on the walk's error unchanged.
  WriteFile("plugins/tool", script, 0700);
  std::unique_ptr<PluginLoader> loader;
  EXPECT_EQ(NewPluginLoader(repo_, &loader).message(),
            "loading plugin " + dir + "/tool: unsupported platform linux");
}

// The plug-ins directory is read through the seam: a directory that cannot
// be listed, or an entry that cannot be looked at, is the walk's error and
// never taken for an empty directory.
TEST_F(LoaderTest, PluginsDirectoryFailuresAreErrors) {
  const std::string dir = repo_ + "/plugins";
  WriteFile("plugins/a.txt", "x", 0644);
  // path is what the file system call receives, want_err what the user reads. For an entry they
  // differ: the call gets "a.txt" alone, while the message has the full path.
  struct Case {
    const char* name;
    FsOp op;
    std::string path;
    std::string want_err;
  } cases[] = {
      {"status of the directory", FsOp::kStat, dir, "stat " + dir + ": input/output error"},
      {"listing", FsOp::kReadDir, dir, "readdirent " + dir + ": input/output error"},
      {"an entry", FsOp::kStat, "a.txt", "lstat " + dir + "/a.txt: input/output error"},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that an injected failure and its count don't carry over to
    // the next.
    FaultyFileSystem faulty;
    faulty.FailOn(c.op, c.path, EIO);
    PluginLoader loader(repo_, {}, nullptr, faulty);
    Error err;
    (void)Stderr([&] { err = loader.LoadDirectory(dir); });  // the log is not the point
    EXPECT_EQ(err.message(), c.want_err) << c.name;
    // Exactly one hit shows that the error came from the injected failure and that the loader did
    // not retry.
    EXPECT_EQ(faulty.Injected(c.op), 1) << c.name;
  }
}

// Injection changes the process-wide registries, so each scenario runs in a
// child process of its own (which sets the fixture up afresh). `fn` returns
// the text of the first failed check, or "" when all held.
void InChild(const std::string& repo, const std::function<std::string()>& fn) {
  // In this style gtest starts the test binary again and runs the test from its beginning, so
  // statements before InChild, such as writing a config file, also happen in the child, in its own
  // repository. The child ends with _Exit, which runs no destructors; that is why it flushes
  // standard error and removes the directory itself. The empty pattern accepts whatever the child
  // prints, so the exit code alone decides.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = fn();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        std::filesystem::remove_all(repo);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Returns the text from the enclosing function, which must return std::string. gtest's own checks
// would not do here, since a failed one in the child does not change the exit code. The text is
// evaluated only on failure, and the loop makes the macro a single statement.
#define CHECK_OR_RETURN(cond, text) \
  do {                              \
    if (!(cond)) return std::string(text); \
  } while (0)

TEST_F(LoaderTest, InjectFillsTheRegistries) {
  InChild(repo_, [&]() -> std::string {
    PluginLoader loader(repo_, {}, &DefaultBlockDecoder());
    auto fake = std::make_shared<FakePlugin>("fake-kinds");
    // Differs from the plug-in's name, so the lookups below prove that the registry goes by type
    // name.
    fake->type_name = "fakeds";
    if (Error err = loader.Load(fake)) return err.message();
    std::unique_ptr<fsrepo::DatastoreConfig> cfg;
    // Asking before injection shows that the type is unknown until then, so the later answer must
    // be due to Inject.
    Error before = fsrepo::AnyDatastoreConfig(config::Value::parse(R"({"type": "fakeds"})"), &cfg);
    CHECK_OR_RETURN(before.message() == "unknown datastore type: fakeds", before.message());
    if (Error err = loader.Initialize()) return err.message();
    if (Error err = loader.Inject()) return err.message();
    CHECK_OR_RETURN(loader.state() == LoaderState::kInjected, "state " + StateText(loader.state()));
    Error after = fsrepo::AnyDatastoreConfig(config::Value::parse(R"({"type": "fakeds"})"), &cfg);
    CHECK_OR_RETURN(after.message() == "fake parser ran", after.message());
    CHECK_OR_RETURN(fake->decoders_seen == &DefaultBlockDecoder(), "block decoder registry");
    // count() rather than a look at the value, because the fake registers a null parser.
    CHECK_OR_RETURN(plugin::DefaultInputEncParsers()["raw"].count("fake-kinds") == 1,
                    "input parser table");
    // The second half is needed because two null pointers would also compare equal.
    CHECK_OR_RETURN(plugin::GlobalTracer() == fake->made_tracer && fake->made_tracer, "tracer");
    return "";
  });
}

TEST_F(LoaderTest, FailedInjectionLeavesFailed) {
  InChild(repo_, [&]() -> std::string {
    PluginLoader loader(repo_, {}, &DefaultBlockDecoder());
    auto fake = std::make_shared<FakePlugin>("fake-tracer");
    // The registry is given and the datastore and codec methods report no error, so the tracer is
    // the one cause left for a failure.
    fake->tracer_err = Error::New("no tracer");
    if (Error err = loader.Load(fake)) return err.message();
    if (Error err = loader.Initialize()) return err.message();
    Error err = loader.Inject();
    CHECK_OR_RETURN(err == fake->tracer_err, err.message());
    CHECK_OR_RETURN(loader.state() == LoaderState::kFailed, StateText(loader.state()));
    return "";
  });
}

TEST_F(LoaderTest, FirstInjectionFailureIsReported) {
  InChild(repo_, [&]() -> std::string {
    PluginLoader loader(repo_, {}, &DefaultBlockDecoder());
    auto x = std::make_shared<FakePlugin>("x"), y = std::make_shared<FakePlugin>("y");
    x->tracer_err = Error::New("x has no tracer");
    y->tracer_err = Error::New("y has no tracer");
    // y is loaded before x, yet the error of x must come back: injection follows the names, not
    // the order of loading.
    for (const auto& pl : {y, x}) {
      if (Error err = loader.Load(pl)) return err.message();
    }
    if (Error err = loader.Initialize()) return err.message();
    Error err = loader.Inject();
    CHECK_OR_RETURN(err == x->tracer_err, err.message());
    return "";
  });
}

TEST_F(LoaderTest, SecondInjectionInOneProcessIsRefused) {
  InChild(repo_, [&]() -> std::string {
    // Round 0 fills the process-wide registries and must succeed. Round 1 uses a new loader with
    // the same plug-ins and meets the types that round 0 left there, so it must fail.
    for (int round = 0; round < 2; round++) {
      std::unique_ptr<PluginLoader> loader;
      if (Error err = NewPluginLoader(repo_, &loader)) return err.message();
      // Makes sure that at least one datastore plug-in is present, whatever the preload list
      // holds.
      if (Error err = loader->Load(std::make_shared<FakePlugin>("ds-test"))) return err.message();
      if (Error err = loader->Initialize()) return err.message();
      Error err = loader->Inject();
      if (round == 0) {
        if (err) return "first injection: " + err.message();
        continue;
      }
      // The first datastore plug-in in name order meets its own type.
      std::string first_type;
      // Finds the type that the error should name: plugins() runs in name order, and the cast is
      // null for plug-ins of other kinds, which are passed over.
      for (const auto& [name, pl] : loader->plugins()) {
        if (auto* ds = dynamic_cast<plugin::PluginDatastore*>(pl.get())) {
          first_type = ds->DatastoreTypeName();
          break;
        }
      }
      CHECK_OR_RETURN(err.message() == "already have a datastore named \"" + first_type + "\"",
                      err.message());
      CHECK_OR_RETURN(loader->state() == LoaderState::kFailed, StateText(loader->state()));
    }
    return "";
  });
}

TEST_F(LoaderTest, DisabledDatastorePluginLeavesItsTypeUnknown) {
  // Disables one plug-in from the preload list and one that the test loads by hand, so the setting
  // is checked on both ways in.
  WriteFile("config",
            R"({"Plugins": {"Plugins": {"ds-flatfs": {"Disabled": true}, "ds-fake": {"Disabled": true}}}})",
            0644);
  InChild(repo_, [&]() -> std::string {
    std::unique_ptr<PluginLoader> loader;
    if (Error err = NewPluginLoader(repo_, &loader)) return err.message();
    // A datastore plug-in of the same kind as the built-in ones.
    auto fake = std::make_shared<FakePlugin>("ds-fake");
    fake->type_name = "fakestore";
    // Returns no error although the plug-in is disabled; the check on inits below confirms that it
    // was left out.
    if (Error err = loader->Load(fake)) return err.message();
    CHECK_OR_RETURN(loader->plugins().count("ds-flatfs") == 0, "ds-flatfs was loaded");
    if (Error err = loader->Initialize()) return err.message();
    if (Error err = loader->Inject()) return err.message();
    CHECK_OR_RETURN(fake->inits == 0, "disabled plug-in was initialised");
    // "flatfs" and "fakestore" are datastore types, not plug-in names. With their plug-ins left
    // out, both lookups must fail as for a type nobody provides.
    for (const char* type : {"flatfs", "fakestore"}) {
      std::unique_ptr<fsrepo::DatastoreConfig> cfg;
      config::Value spec = config::Value::object();
      spec["type"] = type;
      Error err = fsrepo::AnyDatastoreConfig(spec, &cfg);
      CHECK_OR_RETURN(err.message() == std::string("unknown datastore type: ") + type,
                      err.message());
    }
    // The preloaded datastore plug-ins that stay enabled are known.
    for (const PluginPtr& pl : PreloadPlugins()) {
      auto* ds = dynamic_cast<plugin::PluginDatastore*>(pl.get());
      // The preload list still holds the disabled plug-in, so it is skipped here by name, along
      // with those that provide no datastore.
      if (ds == nullptr || pl->Name() == "ds-flatfs") continue;
      std::unique_ptr<fsrepo::DatastoreConfig> cfg;
      config::Value spec = config::Value::object();
      spec["type"] = ds->DatastoreTypeName();
      Error err = fsrepo::AnyDatastoreConfig(spec, &cfg);
      // The spec holds nothing but a type, so a parser may well reject it. Any other error still
      // shows that the type was found.
      CHECK_OR_RETURN(!err.message().starts_with("unknown datastore type"), err.message());
    }
    return "";
  });
}

}  // namespace
}  // namespace nolt::loader
