/*
 * Gathers what one process did in a mutex-guarded State and two atomics, and turns it into a JSON
 * document. Configure must succeed first, since until then the recording calls return at once.
 * BeginRun then notes the repository and opens the first phase, and the other recording calls add
 * phases, counts and error lines from whichever thread makes them. Document renders the current
 * state without changing it, and Finish writes that text to the configured file at most once per
 * Configure.
 */
#include "tools/report/run_report.h"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/format.h"
#include "tools/mfsr/mfsr.h"
#include "tools/plan/plan_file.h"
#include "tools/report/atomic_file.h"
#include "tools/report/rfc3339.h"

namespace nolt::report {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPhaseCount = 7;
// Indexed by the value of Phase, so the order and the count must follow that enum. The empty name
// belongs to kNone, which Document skips.
constexpr std::array<const char*, kPhaseCount> kPhaseNames = {
    "", "open", "scan", "space_check", "moves", "sweep", "version"};

struct State {
  std::mutex mu;  // guards everything below but the counters
  std::string file;
  bool finished = false;
  // The wall clock is only for the printed times; durations come from the steady clock, which a
  // clock adjustment cannot bend.
  std::chrono::system_clock::time_point start_wall;
  Clock::time_point start;
  // Empty until BeginRun, which Document shows as null rather than as a forward run.
  std::optional<bool> reverse;
  std::optional<std::string> repo;
  nlohmann::ordered_json repo_absolute;  // made absolute when the run began
  std::optional<std::string> version_before;
  Phase phase = Phase::kNone;
  Clock::time_point phase_start;
  std::array<double, kPhaseCount> seconds{};
  uint64_t listed = 0, moved = 0, already = 0, failed = 0;
  std::vector<std::string> errors;
  uint64_t errors_omitted = 0;
};

// Kept outside the mutex so that a call made while collection is off costs one atomic load.
std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_not_found{0};

// Allocated once and never deleted, so a call during static destruction still finds a live State
// and mutex.
State& S() {
  static State* s = new State();
  return *s;
}

// The caller holds s.mu. Time is added, not stored: a phase entered twice, for 2 s and then 3 s,
// reports 5 s.
void ClosePhaseLocked(State& s, Clock::time_point now) {
  if (s.phase != Phase::kNone) {
    s.seconds[static_cast<size_t>(s.phase)] +=
        std::chrono::duration<double>(now - s.phase_start).count();
  }
  s.phase = Phase::kNone;
}

std::optional<std::string> ReadVersion(const std::string& repo) {
  std::string v;
  // An Error tests true when it holds a failure, so an unreadable version becomes an empty
  // optional and later null.
  if (mfsr::RepoPath(repo).Version(&v)) return std::nullopt;
  return v;
}

const char* Outcome(int status) {
  switch (status) {
    case 0:
      return "done";
    case 2:
      return "usage";
    // 128 plus the signal number: SIGHUP 1, SIGINT 2, SIGTERM 15.
    case 129:
    case 130:
    case 143:
      return "interrupted";
    default:
      return "failed";
  }
}

nlohmann::ordered_json OrNull(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The repository's absolute path: reports of many nodes run with
// "-path ." must still say which repository each was.
nlohmann::ordered_json AbsoluteRepo(const std::optional<std::string>& repo) {
  if (!repo) return nullptr;
  std::string abs;
  // Without a working directory (or a name) the name as given is the best
  // there is.
  if (repo->empty() || AbsPath(*repo, &abs)) return *repo;
  return abs;
}

// The plan given through the plan variable, beside the measured time.
nlohmann::ordered_json PlanPart(double measured) {
  const plan::PlanSummary* p = plan::RunPlan();
  // This is the nearest count's estimate when the plan has none for the run's own, so "workers" is
  // taken from it and may differ from the run's count.
  const plan::Estimate* e = plan::RunEstimate();
  if (p == nullptr || e == nullptr) return nullptr;
  return {{"file", p->file},
          {"direction", p->direction},
          {"workers", e->workers},
          {"estimated_seconds", e->seconds},
          {"measured_seconds", measured},
          {"phases",
           {{"open", e->open},
            {"scan", e->scan},
            {"moves", e->moves},
            {"sweep", e->sweep},
            {"version", e->version}}}};
}

uint64_t PeakRssBytes() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;  // kibibytes on Linux
}

}  // namespace

Error ConfigureFromEnv() {
  const char* v = std::getenv(kReportEnv);
  // Only an unset variable leaves collection off. One set to an empty value goes on to Configure
  // and is refused as having no file name.
  if (v == nullptr) return Error();
  if (Error err = Configure(v); err) return Errorf("%s: %w", kReportEnv, err);
  return Error();
}

Error Configure(const std::string& file) {
  std::string absolute;
  if (Error err = CheckWritable(PosixFileSystem(), file, &absolute); err) return err;
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.file = absolute;
  s.finished = false;
  s.start_wall = std::chrono::system_clock::now();
  s.start = Clock::now();
  // Stored last, with release order: a thread that sees true through Enabled's acquire load also
  // sees the file and start times set above.
  g_enabled.store(true, std::memory_order_release);
  return Error();
}

bool Enabled() { return g_enabled.load(std::memory_order_acquire); }

void BeginRun(bool reverse, const std::string& repo) {
  if (!Enabled()) return;
  // Read before the lock is taken, so that other threads' recording calls do not wait for this
  // file.
  std::optional<std::string> version = ReadVersion(repo);
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.reverse = reverse;
  s.repo = repo;
  s.repo_absolute = AbsoluteRepo(repo);
  s.version_before = std::move(version);
  // One clock reading both ends the old phase and starts the new one, so no time falls between
  // them.
  const Clock::time_point now = Clock::now();
  ClosePhaseLocked(s, now);
  s.phase = Phase::kOpen;
  s.phase_start = now;
}

void EnterPhase(Phase p) {
  if (!Enabled()) return;
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  const Clock::time_point now = Clock::now();
  ClosePhaseLocked(s, now);
  s.phase = p;
  s.phase_start = now;
}

void SetReplayed(uint64_t listed, uint64_t moved, uint64_t already, uint64_t failed) {
  if (!Enabled()) return;
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.listed = listed;
  s.moved = moved;
  s.already = already;
  s.failed = failed;
}

void AddNotFound() {
  // Relaxed order is enough because the counter orders no other data; the addition itself is still
  // atomic.
  if (Enabled()) g_not_found.fetch_add(1, std::memory_order_relaxed);
}

void AddErrorLine(std::string_view line) {
  if (!Enabled()) return;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.errors.size() >= kMaxErrorLines) {
    // Still counted when dropped: 1,005 lines leave 1,000 kept and 5 omitted.
    s.errors_omitted++;
    return;
  }
  // Bounded memory whatever a failure's text holds.
  if (line.size() > kMaxErrorLineBytes) line = line.substr(0, kMaxErrorLineBytes);
  // The cut may split a UTF-8 character; the dump in Document replaces the broken bytes.
  s.errors.emplace_back(line);
}

std::string Document(int exit_status) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  const Clock::time_point now = Clock::now();
  const auto end_wall = std::chrono::system_clock::now();
  // A copy, so that the running phase's time so far goes into this document only. Added to the
  // state, it would be counted again when the phase closes.
  std::array<double, kPhaseCount> seconds = s.seconds;
  if (s.phase != Phase::kNone) {
    seconds[static_cast<size_t>(s.phase)] +=
        std::chrono::duration<double>(now - s.phase_start).count();
  }
  nlohmann::ordered_json phases = nlohmann::ordered_json::object();
  for (size_t i = 1; i < kPhaseCount; i++) phases[kPhaseNames[i]] = seconds[i];
  const double measured = std::chrono::duration<double>(now - s.start).count();
  nlohmann::ordered_json doc = {
      {"program", "nolt-11-to-12"},
      {"report_version", 1},
      {"direction", s.reverse ? nlohmann::ordered_json(*s.reverse ? "reverse" : "forward")
                              : nlohmann::ordered_json(nullptr)},
      {"repo", OrNull(s.repo)},
      {"repo_absolute", s.repo_absolute},
      {"start", Rfc3339(s.start_wall)},
      {"end", Rfc3339(end_wall)},
      {"seconds", measured},
      {"exit_status", exit_status},
      {"outcome", Outcome(exit_status)},
      {"version_before", OrNull(s.version_before)},
      {"version_after", s.repo ? OrNull(ReadVersion(*s.repo)) : nlohmann::ordered_json(nullptr)},
      {"counts",
       {{"listed", s.listed},
        {"moved", s.moved},
        {"already_moved", s.already},
        {"not_found", g_not_found.load(std::memory_order_relaxed)},
        {"failed", s.failed}}},
      {"phases", phases},
      {"peak_rss_bytes", PeakRssBytes()},
      // Lines come from keys and system messages: invalid UTF-8 must not
      // make the document unwritable.
      {"errors", s.errors},
      {"errors_omitted", s.errors_omitted},
      {"plan", PlanPart(measured)},
  };
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Error Finish(int exit_status) {
  if (!Enabled()) return Error();
  std::string file;
  {
    // The lock must be released before Document is called, since that locks the same non-recursive
    // mutex. Setting finished in this block lets just one of several concurrent callers write; a
    // failed write is reported to that caller and not tried again.
    State& s = S();
    std::lock_guard<std::mutex> l(s.mu);
    if (s.finished) return Error();
    s.finished = true;
    file = s.file;
  }
  const std::string doc = Document(exit_status);
  if (Error err = WriteFileAtomically(PosixFileSystem(), file, doc); err) {
    return Errorf("writing the run report %s: %w", file, err);
  }
  return Error();
}

void ResetForTest() {
  // Turned off first, so that new recording calls return early while the figures are cleared. The
  // start times stay, as Configure sets them afresh.
  g_enabled.store(false, std::memory_order_release);
  g_not_found.store(0, std::memory_order_relaxed);
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.file.clear();
  s.finished = false;
  s.reverse.reset();
  s.repo.reset();
  s.repo_absolute = nullptr;
  s.version_before.reset();
  s.phase = Phase::kNone;
  s.seconds = {};
  s.listed = s.moved = s.already = s.failed = 0;
  s.errors.clear();
  s.errors_omitted = 0;
}

}  // namespace nolt::report
