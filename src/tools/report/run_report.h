// The run report: one JSON document about a whole run of the tool, written
// when the process ends (whatever the outcome, also after an interrupting
// signal) for programs that drive the tool on many nodes. A SIGKILL leaves
// the report of the run before, or none.
//
// The document (schema version 1; every key is always present):
//   program          "nolt-11-to-12"
//   report_version   1
//   direction        "forward", "reverse", or null when no run started
//   repo             the -path given, or null
//   repo_absolute    the same made absolute (null with repo)
//   start, end       RFC 3339 times in UTC, e.g. "2027-01-02T14:48:34.125Z"
//   seconds          end minus start
//   exit_status      the process's exit status
//   outcome          "done" (0), "failed" (1), "usage" (2), "interrupted"
//                    (129, 130, 143)
//   version_before   the repository's version file as found at the start
//   version_after    ... and at the end; null where it could not be read
//   counts           listed, moved, already_moved, not_found, failed
//   phases           seconds spent in open, scan, space_check, moves, sweep,
//                    version (a phase that did not run has 0; time between
//                    phases, such as the last sync, is in none)
//   peak_rss_bytes   the process's peak resident set size
//   errors           the error lines printed, in order (the first 1,000;
//                    each cut at 4 KiB)
//   errors_omitted   the number of error lines beyond those
//   plan             null, or the plan given (tools/plan/plan_file.h):
//                    file, direction, workers, estimated_seconds,
//                    measured_seconds (= seconds), phases (open, scan,
//                    moves, sweep, version)
//
// Collection is off (every call returns at once) unless Configure
// succeeded. Safe for concurrent use.
#ifndef NOLT_TOOLS_REPORT_RUN_REPORT_H_
#define NOLT_TOOLS_REPORT_RUN_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::report {

inline constexpr char kReportEnv[] = "NOLT_FS_MIGRATION_11_TO_12_REPORT";
inline constexpr size_t kMaxErrorLines = 1000;
inline constexpr size_t kMaxErrorLineBytes = 4096;

enum class Phase { kNone, kOpen, kScan, kSpaceCheck, kMoves, kSweep, kVersion };

// Reads kReportEnv and, when it is set, Configure()s with its value; the
// error names the variable. The process stops with status 2 on an error.
Error ConfigureFromEnv();
// Turns collection on for a report to be written to `file`, which must be
// writable now (see atomic_file.h); the start time is now.
Error Configure(const std::string& file);
bool Enabled();

// A run starts: its direction and repository. Reads the version file and
// enters the open phase.
void BeginRun(bool reverse, const std::string& repo);

// The running phase ends and `p` starts (kNone: none runs). Time between
// phases belongs to none.
void EnterPhase(Phase p);
// Runs `p` for the scope's life, then none.
class PhaseScope {
 public:
  explicit PhaseScope(Phase p) { EnterPhase(p); }
  ~PhaseScope() { EnterPhase(Phase::kNone); }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
};

// What the replay of the backup file did: lines listed, pairs moved, pairs
// an earlier run had moved, pairs that failed. Replaces earlier figures.
void SetReplayed(uint64_t listed, uint64_t moved, uint64_t already, uint64_t failed);
// One listed key was under neither of its names.
void AddNotFound();
// One line printed as an error (a trailing newline is dropped).
void AddErrorLine(std::string_view line);

// The document as it would be written now with `exit_status`.
std::string Document(int exit_status);
// Writes the document once; later calls do nothing and succeed.
Error Finish(int exit_status);

// Collection off and every figure cleared (tests).
void ResetForTest();

}  // namespace nolt::report

#endif  // NOLT_TOOLS_REPORT_RUN_REPORT_H_
