/*
 * Checks the logging facility from two sides: the functions that turn level names, environment
 * variables and records into values or text, and the configured facility writing to a real file.
 * The first group is called directly, with a map standing in for the environment. The fixture
 * tests go through Configure and GetLogger, then read the file back and split it into lines.
 * Configuration and loggers are shared by the whole process, so each fixture test configures
 * before it logs, and TearDown restores a default Config.
 */
#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/config.h"
#include "log/line_format.h"
#include "testutil/files.h"

namespace nolt::log {
namespace {

// A closing newline adds no empty last element, so "a\nb\n" gives 2 and the size equals the number
// of log lines. Text after the last newline still counts as a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// Cuts at sep only, so the newline that ends a log line stays in the last part. Empty parts in the
// middle are kept.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, sep);) parts.push_back(p);
  return parts;
}

// Points the facility at a fresh file for the duration of a test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time off each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("nolt_log_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Lines left by an earlier run with the same process id would upset the line counts. Removing
    // a file that does not exist is not an error.
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    // Comes before the removal so that the facility is no longer configured to use path_ when the
    // file goes.
    Configure(Config{});
    std::filesystem::remove(path_);
  }
  // Takes the Config by value: the caller's copy keeps its own outputs and can be changed and
  // passed in again, as LevelsFilter does.
  void Use(Config cfg) {
    cfg.to_stderr = false;
    cfg.file = path_.string();
    Configure(cfg);
  }
  // Reads while the facility is still configured for the file, so the tests rely on a line being
  // there once the log call has returned.
  std::string Output() { return testutil::ReadFileOrEmpty(path_.string()); }

  std::filesystem::path path_;
};

Config FromEnv(const std::map<std::string, std::string>& env, std::string* notices) {
  return ConfigFromEnv(
      [&](const char* name) -> const char* {
        // An unset variable reads as null, as with getenv. Otherwise the pointer leads into env,
        // which outlives the call.
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      notices);
}

TEST(LogLevelTest, Names) {
  struct Case {
    std::string text;
    bool ok;
    Level want;
  };
  // Names match in all lower or all upper case; the mixed "Warn" and the longer "warning" are
  // refused.
  const std::vector<Case> cases = {
      {"debug", true, Level::kDebug}, {"DEBUG", true, Level::kDebug},
      {"info", true, Level::kInfo},   {"warn", true, Level::kWarn},
      {"WARN", true, Level::kWarn},   {"error", true, Level::kError},
      {"dpanic", true, Level::kDPanic}, {"panic", true, Level::kPanic},
      {"FATAL", true, Level::kFatal}, {"Warn", false, Level::kInfo},
      {"loud", false, Level::kInfo},  {"warning", false, Level::kInfo},
  };
  for (const Case& c : cases) {
    // The refused names expect kInfo too, so a failed parse must not leave some other level
    // behind.
    Level got = Level::kInfo;
    Error err = ParseLevel(c.text, &got);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  Level l = Level::kInfo;
  EXPECT_EQ(ParseLevel("loud", &l).message(), "unrecognized level: \"loud\"");
}

TEST(LogConfigTest, Environment) {
  std::string notices;
  Config cfg = FromEnv({}, &notices);
  EXPECT_EQ(cfg.format, Encoding::kColor);
  EXPECT_EQ(cfg.level, Level::kError);
  EXPECT_TRUE(cfg.to_stderr);
  EXPECT_FALSE(cfg.to_stdout);
  EXPECT_EQ(notices, "");

  cfg = FromEnv({{"NOLT_LOGGING", "warn"}, {"NOLT_LOGGING_FMT", "json"}}, &notices);
  EXPECT_EQ(cfg.level, Level::kWarn);
  EXPECT_EQ(cfg.format, Encoding::kJSON);

  // The facility's own variables win over the fallbacks.
  cfg = FromEnv({{"NOLT_LOGGING", "warn"}, {"NOLT_LOG_LEVEL", "debug"},
                 {"NOLT_LOGGING_FMT", "json"}, {"NOLT_LOG_FMT", "nocolor"}},
                &notices);
  EXPECT_EQ(cfg.level, Level::kDebug);
  EXPECT_EQ(cfg.format, Encoding::kNoColor);

  cfg = FromEnv({{"NOLT_LOGGING_FMT", "fancy"}}, &notices);
  EXPECT_EQ(cfg.format, Encoding::kColor);

  // The calls share one string, so it is emptied before its exact text is compared.
  notices.clear();
  cfg = FromEnv({{"NOLT_LOGGING", "loud"}}, &notices);
  // A level that cannot be parsed ends as kInfo, not as the kError of an empty environment.
  EXPECT_EQ(cfg.level, Level::kInfo);
  EXPECT_EQ(notices, "error setting log levels: unrecognized level: \"loud\"\n");

  // A file replaces standard error unless the output list adds it back.
  cfg = FromEnv({{"NOLT_LOG_FILE", "/tmp/x.log"}}, &notices);
  EXPECT_FALSE(cfg.to_stderr);
  EXPECT_EQ(cfg.file, "/tmp/x.log");
  cfg = FromEnv({{"NOLT_LOG_FILE", "/tmp/x.log"}, {"NOLT_LOG_OUTPUT", "stderr+stdout"}},
                &notices);
  EXPECT_TRUE(cfg.to_stderr);
  EXPECT_TRUE(cfg.to_stdout);

  notices.clear();
  cfg = FromEnv({{"NOLT_LOG_OUTPUT", "file+url"}}, &notices);
  // Neither a file nor a URL is given in this environment, and naming both as outputs must yield
  // two lines of notices.
  EXPECT_EQ(Lines(notices).size(), 2u);

  notices.clear();
  cfg = FromEnv({{"NOLT_LOG_LABELS", "app=nolt,host=a=b,bad"}}, &notices);
  // Pairs are cut at commas and then at the first '=', so "host=a=b" gives the value "a=b". "bad"
  // has no '=' and is left out, but the notice names it.
  ASSERT_EQ(cfg.labels.size(), 2u);
  EXPECT_EQ(cfg.labels[0], (std::pair<std::string, std::string>{"app", "nolt"}));
  EXPECT_EQ(cfg.labels[1], (std::pair<std::string, std::string>{"host", "a=b"}));
  EXPECT_NE(notices.find("\"bad\""), std::string::npos);
}

TEST(LogFormatTest, Columns) {
  const std::vector<Field> labels = {{"app", "nolt"}};
  const std::vector<Field> fields = {{"n", 3}, {"ok", true}, {"err", Error::New("boom")}};
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = Level::kWarn;
  r.logger = "flatfs";
  r.caller = "flatfs/flatfs.cc:12";
  r.message = "odd file";
  r.labels = labels;
  r.fields = fields;

  std::vector<std::string> cols = Split(FormatLine(Encoding::kNoColor, r), '\t');
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols[1], "WARN");
  EXPECT_EQ(cols[2], "flatfs");
  EXPECT_EQ(cols[3], "flatfs/flatfs.cc:12");
  EXPECT_EQ(cols[4], "odd file");
  // Labels come before the record's own fields in one object. Numbers and booleans keep their JSON
  // type, and an Error is written as its message.
  EXPECT_EQ(cols[5], "{\"app\":\"nolt\",\"n\":3,\"ok\":true,\"err\":\"boom\"}\n");

  cols = Split(FormatLine(Encoding::kColor, r), '\t');
  EXPECT_EQ(cols[1], "\x1b[33mWARN\x1b[0m");

  r.labels = {};
  r.fields = {};
  const std::string plain = FormatLine(Encoding::kNoColor, r);
  // A tab left before the newline would make a sixth part holding just "\n", so five shows that an
  // empty JSON column goes together with its tab.
  EXPECT_EQ(Split(plain, '\t').size(), 5u);
  EXPECT_EQ(plain.back(), '\n');

  const std::string json = FormatLine(Encoding::kJSON, r);
  ASSERT_EQ(json.back(), '\n');
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // wrong order.
  auto obj = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : obj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "logger", "caller", "msg"}));
  EXPECT_EQ(obj["level"], "warn");
  EXPECT_EQ(obj["msg"], "odd file");
}

TEST(LogFormatTest, TimeAndCaller) {
  // ISO 8601 with milliseconds and a zone: 2026-12-22T01:02:03.456Z or +hhmm.
  const std::string ts = FormatTime(std::chrono::system_clock::now());
  ASSERT_GE(ts.size(), 24u);
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  // The part up to the milliseconds takes 23 characters, so "Z" makes 24 and an offset such as
  // +0100 makes 28.
  EXPECT_TRUE(ts.substr(23) == "Z" || ts.size() == 28u) << ts;
  EXPECT_EQ(ShortCaller("/a/b/src/stores/flatfs/flatfs.cc", 7), "flatfs/flatfs.cc:7");
  EXPECT_EQ(ShortCaller("main.cc", 1), "main.cc:1");
}

TEST_F(LogFileTest, LevelsFilter) {
  Config cfg;
  cfg.format = Encoding::kNoColor;
  cfg.level = Level::kWarn;
  Use(cfg);
  Logger& lg = GetLogger("test-levels");
  // One name gives one logger object, so a level set through one reference holds for the other
  // users of that name.
  EXPECT_EQ(&lg, &GetLogger("test-levels"));
  lg.Debug("d");
  lg.Info("i");
  lg.Warn("w", {{"k", "v"}});
  lg.Errorf("e %d", 5);
  std::vector<std::string> lines = Lines(Output());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tWARN\ttest-levels\t"), std::string::npos);
  EXPECT_NE(lines[0].find("\tw\t{\"k\":\"v\"}"), std::string::npos);
  // The caller column must name the file that made the log call, not one inside the logging
  // library.
  EXPECT_NE(lines[0].find("log_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\tERROR\t"), std::string::npos);
  EXPECT_NE(lines[1].find("\te 5"), std::string::npos);

  // Configure applies the new default to existing loggers too.
  cfg.level = Level::kDebug;
  Use(cfg);
  lg.Debug("now");
  // The same path is configured a second time and the two earlier lines must survive: 2 + 1 = 3.
  EXPECT_EQ(Lines(Output()).size(), 3u);
  lg.SetLevel(Level::kError);
  lg.Warn("not now");
  // The logger's own level now outranks the configured kDebug, so the warning is dropped and the
  // count stays at 3.
  EXPECT_EQ(Lines(Output()).size(), 3u);
}

TEST_F(LogFileTest, MissingNameAndLabels) {
  Config cfg;
  cfg.format = Encoding::kJSON;
  cfg.labels = {{"run", "7"}};
  Use(cfg);
  Logger& lg = GetLogger("");
  EXPECT_EQ(lg.name(), "undefined");
  lg.Error("x");
  std::vector<std::string> lines = Lines(Output());
  // GetLogger("") logs a complaint of its own before it returns, so that line precedes "x". It
  // carries the configured labels as well.
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["logger"], "setup-logger");
  EXPECT_EQ(first["msg"], "Missing name parameter");
  EXPECT_EQ(first["run"], "7");
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["logger"], "undefined");
}

TEST_F(LogFileTest, ConcurrentLinesStayWhole) {
  Config cfg;
  cfg.format = Encoding::kJSON;
  cfg.level = Level::kInfo;
  Use(cfg);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Four threads share two names, so GetLogger runs concurrently and each logger is written to
      // by two threads.
      Logger& lg = GetLogger("worker-" + std::to_string(t % 2));
      for (int i = 0; i < 200; i++) lg.Info(payload, {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(Output());
  // 4 threads times 200 lines; a lost or split line would change the count.
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) {
    auto obj = nlohmann::json::parse(l);  // throws on a cut line
    EXPECT_EQ(obj["msg"], payload);
  }
}

}  // namespace
}  // namespace nolt::log
