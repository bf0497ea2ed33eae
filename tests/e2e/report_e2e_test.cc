// The JSON reports of the tool (NOLT_FS_MIGRATION_11_TO_12_REPORT) and of
// nolt-checkrepo (-json), from the real programs: every document is
// checked against the documented schema (keys, types, allowed values),
// then against what the run did.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_tool.h"

namespace nolt::e2e {
namespace {

using nlohmann::json;

// Runs the real programs on repositories made for each test, then compares the JSON they write
// with the exit status, the printed lines and the files left on disk. RunReportProblems and
// CheckReportProblems turn a parsed document into a list of complaints: first the keys and types,
// then the values that can be judged without knowing the run. A test must assert that this list is
// empty before it indexes into the document, since later reads take the keys and types for
// granted. The tests that inject signals run the tool under strace and are skipped where tracing
// does not work.
const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";
// Also the prefix of the message the tool prints when it rejects the report's path.
const std::string kEnv = "NOLT_FS_MIGRATION_11_TO_12_REPORT";

// The OrNull kinds accept null as a value, but the key itself must still be present. kNumber and
// kUnsigned also reject negative values, and kTime is a string of one fixed form.
enum class T {
  kString, kStringOrNull, kUnsigned, kInt, kNumber, kObject, kObjectOrNull, kStrings, kTime
};

bool HasType(const json& v, T t) {
  // Static, so the expression is compiled once. regex_match needs the whole string to fit:
  // "2024-01-02T03:04:05.678Z" passes, the same time without milliseconds does not. Only digits
  // are checked, not ranges.
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  switch (t) {
    case T::kString:
      return v.is_string();
    case T::kStringOrNull:
      return v.is_string() || v.is_null();
    case T::kUnsigned:
      // The parser stores a non-negative integer literal as unsigned; the second half also accepts
      // a signed value that is not below zero. A literal such as 3.0 is a float and fails.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case T::kInt:
      return v.is_number_integer();
    case T::kNumber:
      return v.is_number() && v.get<double>() >= 0;
    case T::kObject:
      return v.is_object();
    case T::kObjectOrNull:
      return v.is_object() || v.is_null();
    case T::kStrings:
      // An empty array passes, which is what a run without errors reports.
      if (!v.is_array()) return false;
      for (const json& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case T::kTime:
      return v.is_string() && std::regex_match(v.get<std::string>(), time);
  }
  return false;
}

// Problems of `doc` against `schema`: a missing key, an unknown key, a
// value of the wrong type.
void CheckKeys(const json& doc, const std::vector<std::pair<std::string, T>>& schema,
               const std::string& where, std::vector<std::string>* problems) {
  // Gives one message instead of one "missing" line per key, and keeps the loop over items() below
  // from treating array indexes as keys.
  if (!doc.is_object()) {
    problems->push_back(where + " is not an object");
    return;
  }
  std::set<std::string> known;
  for (const auto& [key, type] : schema) {
    known.insert(key);
    // This test must come before doc[key]: on a const document, operator[] has no defined result
    // for an absent key.
    if (!doc.contains(key)) {
      problems->push_back(where + "." + key + " is missing");
    } else if (!HasType(doc[key], type)) {
      problems->push_back(where + "." + key + " has the wrong type: " + doc[key].dump());
    }
  }
  // Second pass, for keys the schema does not have. A renamed key is therefore reported twice,
  // once as missing and once as not in the schema.
  for (const auto& [key, value] : doc.items()) {
    if (!known.count(key)) problems->push_back(where + "." + key + " is not in the schema");
  }
}

std::vector<std::string> RunReportProblems(const json& doc) {
  std::vector<std::string> p;
  CheckKeys(doc,
            {{"program", T::kString},         {"report_version", T::kInt},
             {"direction", T::kStringOrNull}, {"repo", T::kStringOrNull},
             {"start", T::kTime},             {"end", T::kTime},
             {"seconds", T::kNumber},         {"exit_status", T::kInt},
             {"outcome", T::kString},         {"version_before", T::kStringOrNull},
             {"version_after", T::kStringOrNull}, {"counts", T::kObject},
             {"phases", T::kObject},          {"peak_rss_bytes", T::kUnsigned},
             {"errors", T::kStrings},         {"errors_omitted", T::kUnsigned},
             {"repo_absolute", T::kStringOrNull}, {"plan", T::kObjectOrNull}},
            "report", &p);
  // The lines below index by key and call get<std::string>(), which needs the keys present and the
  // types right, so any complaint so far ends the check.
  if (!p.empty()) return p;
  CheckKeys(doc["counts"],
            {{"listed", T::kUnsigned}, {"moved", T::kUnsigned}, {"already_moved", T::kUnsigned},
             {"not_found", T::kUnsigned}, {"failed", T::kUnsigned}},
            "counts", &p);
  // All six phases are required even when a run skips some; a skipped phase is expected as zero,
  // not left out.
  CheckKeys(doc["phases"],
            {{"open", T::kNumber}, {"scan", T::kNumber}, {"space_check", T::kNumber},
             {"moves", T::kNumber}, {"sweep", T::kNumber}, {"version", T::kNumber}},
            "phases", &p);
  // The "plan" key is mandatory but may be null; its inner keys are checked only when it is an
  // object. The plan's own "phases" is checked for being an object and no further.
  if (doc["plan"].is_object()) {
    CheckKeys(doc["plan"],
              {{"file", T::kString}, {"direction", T::kString}, {"workers", T::kUnsigned},
               {"estimated_seconds", T::kNumber}, {"measured_seconds", T::kNumber},
               {"phases", T::kObject}},
              "plan", &p);
  }
  if (doc["program"] != "nolt-11-to-12") p.push_back("program: " + doc["program"].dump());
  if (doc["report_version"] != 1) p.push_back("report_version: " + doc["report_version"].dump());
  static const std::set<std::string> directions{"forward", "reverse"};
  // A null direction is allowed by the schema, so is_string() must be asked first;
  // get<std::string>() throws on null.
  if (doc["direction"].is_string() && !directions.count(doc["direction"].get<std::string>())) {
    p.push_back("direction: " + doc["direction"].dump());
  }
  static const std::set<std::string> outcomes{"done", "failed", "usage", "interrupted"};
  if (!outcomes.count(doc["outcome"].get<std::string>())) {
    p.push_back("outcome: " + doc["outcome"].dump());
  }
  // Comparing as text orders the times correctly because kTime fixes the width of every field and
  // the zone: "...04:05.999Z" sorts before "...04:06.000Z". Equal times pass.
  if (doc["start"].get<std::string>() > doc["end"].get<std::string>()) {
    p.push_back("start after end");
  }
  return p;
}

// Works in the same two stages for the checker's document. "problems" occurs twice in it: at the
// top as the list of messages, and under "counts" as a number.
std::vector<std::string> CheckReportProblems(const json& doc) {
  std::vector<std::string> p;
  CheckKeys(doc,
            {{"program", T::kString}, {"report_version", T::kInt}, {"dir", T::kString},
             {"start", T::kTime}, {"end", T::kTime}, {"seconds", T::kNumber},
             {"exit_status", T::kInt}, {"version", T::kStringOrNull}, {"counts", T::kObject},
             {"problems", T::kStrings}, {"problems_omitted", T::kUnsigned}},
            "report", &p);
  if (!p.empty()) return p;
  CheckKeys(doc["counts"],
            {{"block_files", T::kUnsigned}, {"block_values", T::kUnsigned},
             {"matched", T::kUnsigned}, {"unchecked", T::kUnsigned},
             {"version1_names", T::kUnsigned}, {"multihash_names", T::kUnsigned},
             {"filestore_keys", T::kUnsigned}, {"problems", T::kUnsigned}},
            "counts", &p);
  if (doc["program"] != "nolt-checkrepo") p.push_back("program: " + doc["program"].dump());
  return p;
}

// Reads and parses a report; fails the test when it does not parse.
json ReadReport(const std::string& path) {
  const std::string text = ReadFileOrEmpty(path);
  // With exceptions off, a syntax error yields a discarded value, so the failure can show the path
  // and text. That value is not an object either, so a caller that asserts on the problem list
  // stops there.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << path << ":\n" << text;
  return doc;
}

// No temporary file of the report is left beside it.
void ExpectNoTemporaries(const std::string& dir) {
  // Looks only at the entries of this one directory, not below it, so pass the directory that
  // holds the report itself.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

class ReportTest : public ::testing::Test {
 protected:
  // Tests that need repositories with different blocks pass different seeds.
  void MakeRepo(const std::string& repo, int blocks, int seed = 1) {
    Outcome o = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks",
                            std::to_string(blocks), "-seed", std::to_string(seed)});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  // The binary may exist and still be refused the right to trace, for example in a container, so a
  // trial run on /bin/true decides. Its result is kept for the whole process.
  bool CanTrace() {
    if (!PathExists(kStrace)) return false;
    static const bool ok =
        RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
    return ok;
  }
  // The framework builds a new fixture for each test, so tests share no repository or report.
  TempDir tmp_;
};

TEST_F(ReportTest, ThePlansEstimateBesideTheMeasuredTime) {
  const std::string repo = tmp_.path() + "/repo", file = tmp_.path() + "/run.json";
  const std::string plan = tmp_.path() + "/plan.json";
  MakeRepo(repo, 40);
  // The checker writes the plan and the tool then reads it; both are given 8 workers.
  const testutil::Outcome planned = testutil::RunProgram(
      {kBuild + "/nolt-checkrepo", "-plan", "-dir", repo, "-workers", "8", "-json", plan});
  ASSERT_EQ(planned.status, 0) << planned.out << planned.err;
  const json p = json::parse(ReadFileOrEmpty(plan));
  Outcome o = RunTool({"-path", repo},
                      {{kEnv, file},
                       {"NOLT_FS_MIGRATION_11_TO_12_PLAN", plan},
                       {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", "8"}});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const json doc = ReadReport(file);
  ASSERT_EQ(RunReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
  ASSERT_TRUE(doc["plan"].is_object());
  EXPECT_EQ(doc["plan"]["file"], plan);
  EXPECT_EQ(doc["plan"]["workers"], 8);
  // Exact equality on purpose: the estimate must pass from the plan into the report unchanged.
  EXPECT_EQ(doc["plan"]["estimated_seconds"], p["estimated_seconds"]);
  // Both fields must hold the same reading; a second look at the clock would differ slightly and
  // fail here.
  EXPECT_EQ(doc["plan"]["measured_seconds"], doc["seconds"]);
  EXPECT_EQ(doc["repo_absolute"], repo);
}

TEST_F(ReportTest, ForwardAndReverseRuns) {
  const std::string repo = tmp_.path() + "/repo", file = tmp_.path() + "/run.json";
  MakeRepo(repo, 40);
  Outcome o = RunTool({"-path", repo}, {{kEnv, file}});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  json doc = ReadReport(file);
  ASSERT_EQ(RunReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
  EXPECT_EQ(doc["direction"], "forward");
  EXPECT_EQ(doc["repo"], repo);
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["outcome"], "done");
  EXPECT_EQ(doc["version_before"], "11");
  EXPECT_EQ(doc["version_after"], "12");
  const uint64_t listed = doc["counts"]["listed"];
  // Without this, the comparison of moved with listed could pass as 0 == 0.
  EXPECT_GT(listed, 0u);
  EXPECT_EQ(doc["counts"]["moved"], listed);
  EXPECT_EQ(doc["counts"]["failed"], 0);
  EXPECT_EQ(doc["counts"]["not_found"], 0);
  EXPECT_EQ(doc["errors"], json::array());
  // The lines the tool printed say the same.
  EXPECT_NE(o.out.find(std::to_string(listed) + " CidV1s swapped to multihashes"),
            std::string::npos)
      << o.out;
  // "space_check" is left out, so this test sets no expectation on its time; "sweep" is checked on
  // its own below.
  for (const char* phase : {"open", "scan", "moves", "version"}) {
    EXPECT_GT(doc["phases"][phase].get<double>(), 0) << phase;
  }
  EXPECT_EQ(doc["phases"]["sweep"], 0.0);
  // 1u << 20 is 1048576, a floor of one mebibyte. It would catch a size given in kilobytes: 5 MiB
  // would then read as 5120.
  EXPECT_GT(doc["peak_rss_bytes"].get<uint64_t>(), 1u << 20);
  ExpectNoTemporaries(tmp_.path());

  // Depends on the forward run above, which left the repository at version 12. The same report
  // path is reused, so this also shows that a new report replaces the old one.
  o = RunTool({"-revert", "-path", repo}, {{kEnv, file}});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  doc = ReadReport(file);
  ASSERT_EQ(RunReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
  EXPECT_EQ(doc["direction"], "reverse");
  EXPECT_EQ(doc["version_before"], "12");
  EXPECT_EQ(doc["version_after"], "11");
  EXPECT_EQ(doc["counts"]["listed"], listed);
  // The sweep re-creates the names of pinned blocks too.
  EXPECT_GE(doc["counts"]["moved"].get<uint64_t>(), listed);
  EXPECT_GT(doc["phases"]["sweep"].get<double>(), 0);
  // The mirror of the forward run: there the sweep is zero and the scan takes time, here the
  // reverse.
  EXPECT_EQ(doc["phases"]["scan"], 0.0);
  ExpectNoTemporaries(tmp_.path());
}

TEST_F(ReportTest, ErrorLinesAndCountsOfFailuresAndMissingKeys) {
  // Backup files of runs that meet a bad line (the run fails, the version
  // stays) and a block this repository never had (printed and counted as
  // not found; the run still succeeds).
  const std::string a = tmp_.path() + "/a";
  // This repository only supplies a key. It uses seed 1 and the cases use seeds 2 and 3, so its
  // blocks are not theirs.
  MakeRepo(a, 10, 1);
  ASSERT_EQ(RunTool({"-path", a}).status, 0);
  const std::string lines = ReadFileOrEmpty(a + "/11-to-12-cids.txt");
  // Keeps the first line with its newline. If there were no newline, npos + 1 wraps to 0 and the
  // result is empty, which the next assertion catches before size() - 1 is computed.
  const std::string foreign = lines.substr(0, lines.find('\n') + 1);
  // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix test;
  // the same form is used throughout.
  ASSERT_EQ(foreign.rfind("/blocks/", 0), 0u) << lines;
  const std::string foreign_key = foreign.substr(0, foreign.size() - 1);
  // One row per backup file, with the exit status, version and count it must lead to. The first
  // error is given as a prefix because the rest of the line is not fixed here.
  const struct {
    const char* name;
    std::string backup;
    int status;
    const char* version_after;
    uint64_t not_found;
    std::string first_error;  // the start of the first error line
  } cases[] = {
      {"bad line", "/blocks/NOTACID\n", 1, "11", 0,
       "ERROR: could not parse cid from backup file: line 1: "},
      {"missing key", foreign, 0, "12", 1, "ERROR: could not swap " + foreign_key + "->"},
  };
  int seed = 2;
  for (const auto& c : cases) {
    const std::string b = tmp_.path() + "/b" + std::to_string(seed);
    MakeRepo(b, 10, seed++);
    WriteFileOrDie(b + "/11-to-12-cids.txt", c.backup);
    const std::string file = tmp_.path() + "/run.json";
    Outcome o = RunTool({"-path", b}, {{kEnv, file}});
    ASSERT_EQ(o.status, c.status) << c.name << o.out << o.err;
    const json doc = ReadReport(file);
    ASSERT_EQ(RunReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
    EXPECT_EQ(doc["exit_status"], c.status) << c.name;
    EXPECT_EQ(doc["outcome"], c.status == 0 ? "done" : "failed") << c.name;
    EXPECT_EQ(doc["version_before"], "11") << c.name;
    EXPECT_EQ(doc["version_after"], c.version_after) << c.name;
    EXPECT_EQ(doc["counts"]["not_found"], c.not_found) << c.name;
    EXPECT_EQ(doc["errors_omitted"], 0) << c.name;
    // Every error line printed is there, in order, the driver's last line
    // of a failed run included.
    const std::vector<std::string> errors = doc["errors"];
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_EQ(errors.front().rfind(c.first_error, 0), 0u) << c.name << ": " << errors.front();
    // Offset in standard output of the latest error found; each later one must not start before
    // it.
    size_t at = 0;
    for (const std::string& e : errors) {
      // The case of the letters decides: "error: " lines belong to standard error, "ERROR: " lines
      // to standard output.
      const std::string& stream = e.rfind("error: ", 0) == 0 ? o.err : o.out;
      EXPECT_NE(stream.find(e + "\n"), std::string::npos) << "not printed: " << e;
      // Order is checked within standard output only; two streams captured apart do not show how
      // their lines interleaved.
      if (&stream == &o.out) {
        EXPECT_GE(o.out.find(e), at) << "out of order: " << e;
        at = o.out.find(e);
      }
    }
    if (c.status != 0) {
      EXPECT_EQ(errors.back().rfind("error: ", 0), 0u) << errors.back();
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST_F(ReportTest, InterruptedRun) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string repo = tmp_.path() + "/repo", file = tmp_.path() + "/run.json";
  MakeRepo(repo, 60);
  // SIGINT in the middle of the moves (at the fifth hard link).
  Outcome o = RunProgram({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=link,linkat",
                          "-e", "inject=link,linkat:signal=SIGINT:when=5", NOLT_BINARY, "-path",
                          repo},
                         {{kEnv, file}});
  // 130 is 128 + 2, the number of SIGINT. The report below must carry the same status, so the tool
  // has to catch the signal and finish its report before it exits.
  ASSERT_EQ(o.status, 130) << o.out << o.err;
  const json doc = ReadReport(file);
  ASSERT_EQ(RunReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
  EXPECT_EQ(doc["outcome"], "interrupted");
  EXPECT_EQ(doc["exit_status"], 130);
  EXPECT_EQ(doc["version_after"], "11");
  // Strictly less, which proves that the signal landed before the moves were complete.
  EXPECT_LT(doc["counts"]["moved"].get<uint64_t>(), doc["counts"]["listed"].get<uint64_t>());
  EXPECT_EQ(doc["phases"]["version"], 0.0);
  EXPECT_EQ(doc["errors"], json::array());
}

TEST_F(ReportTest, AKilledRunLeavesTheReportOfTheRunBefore) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string repo = tmp_.path() + "/repo", file = tmp_.path() + "/run.json";
  MakeRepo(repo, 40);
  // A first run leaves its report.
  ASSERT_EQ(RunTool({"-revert", "-path", repo}, {{kEnv, file}}).status, 1);
  const std::string before = ReadFileOrEmpty(file);
  // Makes sure the baseline is a real report; otherwise the later comparisons could match on two
  // empty texts.
  ASSERT_EQ(RunReportProblems(ReadReport(file)), std::vector<std::string>{});
  const struct {
    const char* name;
    std::vector<std::string> flags;
    const char* inject;
  } cases[] = {
      // Killed in the middle of the moves: no report begun.
      {"mid-run", {"-path", repo}, "inject=link,linkat:signal=SIGKILL:when=3"},
      // Killed with the new report complete in its temporary file: this
      // run fails before it renames anything else.
      {"at the report's rename", {"-revert", "-path", repo},
       "inject=rename,renameat,renameat2:signal=SIGKILL"},
  };
  for (const auto& c : cases) {
    // One trace list covers both cases. The first case waits for the third link call; the second
    // gives no "when", so the first rename is hit.
    std::vector<std::string> argv{kStrace, "-f", "-qq", "-o", "/dev/null",
                                  "-e", "trace=link,linkat,rename,renameat,renameat2",
                                  "-e", c.inject, NOLT_BINARY};
    // Appended after the binary's name, so strace hands these flags to the tool and does not read
    // them as its own.
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunProgram(argv, {{kEnv, file}});
    // 128 + 9 = 137. SIGKILL cannot be caught, so the tool has no chance to tidy up or write a
    // report.
    EXPECT_EQ(o.status, 128 + SIGKILL) << c.name << o.out << o.err;
    EXPECT_EQ(ReadFileOrEmpty(file), before) << c.name;
    // The lock of the killed process is stale; the next case takes it.
  }
}

TEST_F(ReportTest, AFileThatCannotBeWrittenStopsTheToolAtStart) {
  const std::string repo = tmp_.path() + "/repo";
  MakeRepo(repo, 5);
  const std::string ro = tmp_.path() + "/ro";
  std::filesystem::create_directory(ro);
  // Mode 0555: anyone may list and enter the directory, but only root could create a file in it.
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_exec |
                                       std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_exec);
  const struct {
    std::string file;
    std::string message;
    bool unprivileged;  // root writes past permissions
  } cases[] = {
      {tmp_.path() + "/missing/run.json", "no such directory", false},
      {tmp_.path(), "is a directory", false},
      {"", "no file name given", false},
      {ro + "/run.json", "permission denied", true},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> argv{NOLT_BINARY, "-path", repo};
    Outcome o;
    // Root ignores the permission bits, so the case runs as uid 65534, which gets the repository
    // but not the read-only directory. An ordinary user needs no switch, since the owner has no
    // write permission either.
    if (c.unprivileged && ::geteuid() == 0) {
      GiveTree(repo, 65534);
      o = RunProgramAs(65534, argv, {{kEnv, c.file}});
    } else {
      o = RunProgram(argv, {{kEnv, c.file}});
    }
    // 2 marks a setting rejected at the start, as opposed to 1 for a run that began and failed.
    EXPECT_EQ(o.status, 2) << c.file << o.out << o.err;
    EXPECT_EQ(o.err.rfind(kEnv + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << "the run must not start";
  }
  EXPECT_TRUE(std::filesystem::is_empty(ro));
  // Checked once after all four cases, since they share the repository and none may have changed
  // it.
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
}

TEST_F(ReportTest, CheckrepoWritesItsCountsAndProblems) {
  const std::string repo = tmp_.path() + "/repo", file = tmp_.path() + "/check.json";
  MakeRepo(repo, 20);
  Outcome o = RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-json", file});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  json doc = ReadReport(file);
  ASSERT_EQ(CheckReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["version"], "11");
  EXPECT_EQ(doc["counts"]["problems"], 0);
  EXPECT_GT(doc["counts"]["block_files"].get<uint64_t>(), 0u);
  // In a sound repository every block file must match its name, so the two counts agree.
  EXPECT_EQ(doc["counts"]["matched"], doc["counts"]["block_files"]);
  EXPECT_NE(o.out.find("version 11: " + std::to_string(doc["counts"]["block_files"].get<long>()) +
                       " block files"),
            std::string::npos)
      << o.out;

  // A problem is in the document as printed.
  WriteFileOrDie(repo + "/repo.lock", "");
  o = RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-json", file});
  ASSERT_EQ(o.status, 1) << o.out << o.err;
  doc = ReadReport(file);
  ASSERT_EQ(CheckReportProblems(doc), std::vector<std::string>{}) << doc.dump(2);
  EXPECT_EQ(doc["exit_status"], 1);
  // Must be an assertion that stops the test, because the lines below read element 0.
  ASSERT_EQ(doc["problems"].size(), 1u);
  EXPECT_EQ(doc["counts"]["problems"], 1);
  EXPECT_EQ(doc["problems"][0].get<std::string>().rfind("lock file present: ", 0), 0u);
  EXPECT_NE(o.out.find(doc["problems"][0].get<std::string>() + "\n"), std::string::npos);
  ExpectNoTemporaries(tmp_.path());

  // A file it cannot write is a usage error before anything is checked.
  o = RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-json", tmp_.path() + "/no/x.json"});
  // The lock file is still there, so a check would have ended with 1 and printed a problem. Status
  // 2 and empty output show that the path was refused first.
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("no such directory"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace nolt::e2e
