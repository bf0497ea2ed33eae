/*
 * Feeds the run report through its free functions and checks the JSON that comes out, either from
 * Document in memory or from the file that Finish writes. Configure has to come first, since
 * without it the calls leave nothing on disk. The report's state is shared by the whole process,
 * so the fixture resets it around each test. Configure and Finish give a value that tests false on
 * success, hence the ASSERT_FALSE around them.
 */
#include "tools/report/run_report.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/plan/plan_file.h"
#include <nlohmann/json.hpp>

namespace nolt::report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RunReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/nolt-report-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ResetForTest();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(RunReportTest, OffUnlessConfigured) {
  AddErrorLine("ERROR: x\n");
  SetReplayed(1, 2, 3, 4);
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Finish(1));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RunReportTest, ErrorLinesAreBoundedAndAlwaysValidJson) {
  ASSERT_FALSE(Configure(dir_ + "/r.json"));
  AddErrorLine("ERROR: first\n");
  AddErrorLine(std::string("ERROR: bad \xff\xfe bytes"));
  AddErrorLine("ERROR: " + std::string(3 * kMaxErrorLineBytes, 'k'));
  // Three lines are already in, so counting from 3 brings the total to kMaxErrorLines + 5, which
  // leaves exactly five over the limit.
  for (size_t i = 3; i < kMaxErrorLines + 5; i++) AddErrorLine("ERROR: more");
  const json doc = json::parse(Document(1));
  ASSERT_EQ(doc["errors"].size(), kMaxErrorLines);
  EXPECT_EQ(doc["errors"][0], "ERROR: first");
  // Each invalid byte turns into its own U+FFFD, three bytes in UTF-8. The space after the last
  // escape also ends it; a "b" directly behind would be read as another hex digit.
  EXPECT_EQ(doc["errors"][1], "ERROR: bad \xef\xbf\xbd\xef\xbf\xbd bytes");  // replaced
  EXPECT_EQ(doc["errors"][2].get<std::string>().size(), kMaxErrorLineBytes);
  EXPECT_EQ(doc["errors_omitted"], 5);
}

TEST_F(RunReportTest, BeforeARunTheRunFieldsAreNull) {
  // A command line that did not parse: no direction, no repository.
  ASSERT_FALSE(Configure(dir_ + "/r.json"));
  ASSERT_FALSE(Finish(2));
  std::ifstream in(dir_ + "/r.json");
  const json doc = json::parse(in);
  EXPECT_EQ(doc["outcome"], "usage");
  EXPECT_EQ(doc["exit_status"], 2);
  for (const char* k : {"direction", "repo", "version_before", "version_after"}) {
    EXPECT_TRUE(doc[k].is_null()) << k;
  }
  // The phase keys are present even when no run began, with zero and not null.
  for (const auto& [name, seconds] : doc["phases"].items()) EXPECT_EQ(seconds, 0.0) << name;
}

TEST_F(RunReportTest, FiguresAndPhasesOfARun) {
  const std::string repo = dir_ + "/repo";
  fs::create_directory(repo);
  std::ofstream(repo + "/version") << "11\n";
  ASSERT_FALSE(Configure(dir_ + "/r.json"));
  BeginRun(/*reverse=*/false, repo);
  EnterPhase(Phase::kScan);
  EnterPhase(Phase::kNone);
  { PhaseScope s(Phase::kSpaceCheck); }
  EnterPhase(Phase::kMoves);
  // These fill listed, moved, already_moved and failed; not_found comes from AddNotFound alone.
  SetReplayed(7, 5, 1, 1);
  AddNotFound();
  // The temporary stream closes at the end of the statement, so 12 is on disk before Finish. To
  // report 11, the version before must have been read earlier than this.
  std::ofstream(repo + "/version", std::ios::trunc) << "12\n";
  ASSERT_FALSE(Finish(0));
  // Written once: a later outcome does not replace it.
  ASSERT_FALSE(Finish(1));
  std::ifstream in(dir_ + "/r.json");
  const json doc = json::parse(in);
  EXPECT_EQ(doc["direction"], "forward");
  EXPECT_EQ(doc["repo"], repo);
  EXPECT_EQ(doc["version_before"], "11");
  EXPECT_EQ(doc["version_after"], "12");
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["outcome"], "done");
  EXPECT_EQ(doc["counts"],
            json::parse(R"({"listed":7,"moved":5,"already_moved":1,"not_found":1,"failed":1})"));
  // Phases that ran have their time, the others none.
  EXPECT_GT(doc["phases"]["open"].get<double>(), 0);
  EXPECT_GT(doc["phases"]["moves"].get<double>(), 0);
  EXPECT_EQ(doc["phases"]["sweep"], 0.0);
  EXPECT_EQ(doc["phases"]["version"], 0.0);
  EXPECT_GT(doc["peak_rss_bytes"].get<uint64_t>(), 0u);
  // This compares text, so it relies on both stamps sharing a format that sorts in time order.
  EXPECT_LE(doc["start"].get<std::string>(), doc["end"].get<std::string>());
}

TEST_F(RunReportTest, WorkersReportAtOnceWithoutLosingACount) {
  ASSERT_FALSE(Configure(dir_ + "/r.json"));
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; i++) {
        AddNotFound();
        // Runs for 50 of the 500 rounds, so eight threads add 400 lines.
        if (i % 10 == 0) AddErrorLine("ERROR: could not swap a->b. Skipping.\n");
        if (i % 100 == 0) EnterPhase(i % 200 == 0 ? Phase::kMoves : Phase::kSweep);
      }
    });
  }
  // A document made meanwhile is whole.
  EXPECT_FALSE(json::parse(Document(0)).is_discarded());
  // The totals are final only once every worker has joined.
  for (std::thread& t : threads) t.join();
  const json doc = json::parse(Document(0));
  EXPECT_EQ(doc["counts"]["not_found"], kThreads * kEach);
  // Kept and omitted lines must add up to 400, whatever the limit on kept lines is.
  EXPECT_EQ(doc["errors"].size() + doc["errors_omitted"].get<size_t>(),
            static_cast<size_t>(kThreads * kEach / 10));
}

TEST_F(RunReportTest, AbsoluteRepositoryAndThePlansEstimate) {
  ASSERT_FALSE(Configure(dir_ + "/report.json"));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  BeginRun(false, "./repo/");
  // Moving back before Document is called shows that the path was resolved during BeginRun. The
  // "./" and the trailing slash are dropped, and the directory need not exist.
  fs::current_path(cwd);
  json doc = json::parse(Document(0));
  EXPECT_EQ(doc["repo"], "./repo/");
  EXPECT_EQ(doc["repo_absolute"], dir_ + "/repo") << "absolute against the run's directory";
  EXPECT_TRUE(doc["plan"].is_null());

  plan::PlanSummary given;
  given.file = "/var/tmp/plan.json";
  given.direction = "forward";
  plan::Estimate one, eight;
  one.workers = 1;
  one.seconds = 26;
  one.moves = 20;
  eight.workers = 8;
  eight.seconds = 7.5;
  eight.moves = 5;
  given.estimates = {one, eight};
  plan::SetRunPlanForTest(&given);
  // Eight workers select the second estimate, so 7.5 seconds and 5 for moves are expected, not 26
  // and 20.
  plan::SetRunWorkers(8);
  doc = json::parse(Document(0));
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // global plan pointing at a dead local.
  plan::SetRunPlanForTest(nullptr);
  plan::SetRunWorkers(1);
  ASSERT_TRUE(doc["plan"].is_object());
  EXPECT_EQ(doc["plan"]["file"], "/var/tmp/plan.json");
  EXPECT_EQ(doc["plan"]["workers"], 8);
  EXPECT_EQ(doc["plan"]["estimated_seconds"], 7.5);
  EXPECT_EQ(doc["plan"]["phases"]["moves"], 5);
  EXPECT_EQ(doc["plan"]["measured_seconds"], doc["seconds"]);
}

}  // namespace
}  // namespace nolt::report
