// nolt-checkrepo: checks a repository, read-only.
//
//   nolt-checkrepo -dir REPO [-threads N] [-json FILE]
//       checks a real repository: every block's bytes against its name, no
//       version-1 name left at version 12, no temporary or stray files (see
//       repo_check.h). Operators run it before and after a migration.
//       -json also writes the counts and problems as one JSON document to
//       FILE (atomically; checked before the check starts).
//   nolt-checkrepo -plan -dir REPO [-revert] [-workers N] [-json FILE]
//       plans a run of nolt-11-to-12 (forward, or -revert) read-only: the
//       work, the space and the time it would take on this machine
//       (migration/plan/planner.h, plan_text.h); may run while the node runs.
//   nolt-checkrepo -dir DIR -state 11|12|reverted|any [-manifest FILE]
//       checks a repository made by nolt-mkrepo against its manifest.
//
// Exit status 0 when the repository holds, 1 with one line per problem,
// 2 for a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/filesystem.h"
#include "manifest_check.h"
#include "migration/plan/plan_text.h"
#include "migration/plan/planner.h"
#include "migration/run/tuning.h"
#include "overlay_env.h"
#include "repo_check.h"
#include "stores/levelds/tsan_suppressions.h"
#include "tools/lock/lock.h"
#include "tools/report/atomic_file.h"
#include "tools/report/rfc3339.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: nolt-checkrepo -dir REPO [-threads N] [-json FILE]\n"
               "       nolt-checkrepo -plan -dir REPO [-revert] [-workers N] [-json FILE]\n"
               "       nolt-checkrepo -dir DIR -state 11|12|reverted|any [-manifest FILE]\n");
  std::exit(2);
}

// The check's JSON document (report_version 1; see the manual page).
std::string Document(const std::string& dir, const checkrepo::RepoCheckResult& r, int status,
                     std::chrono::system_clock::time_point start,
                     std::chrono::steady_clock::time_point start_mono) {
  using nlohmann::ordered_json;
  const ordered_json doc = {
      {"program", "nolt-checkrepo"},
      {"report_version", 1},
      {"dir", dir},
      {"start", nolt::report::Rfc3339(start)},
      {"end", nolt::report::Rfc3339(std::chrono::system_clock::now())},
      {"seconds",
       std::chrono::duration<double>(std::chrono::steady_clock::now() - start_mono).count()},
      {"exit_status", status},
      {"version", r.version.empty() ? ordered_json(nullptr) : ordered_json(r.version)},
      {"counts",
       {{"block_files", r.block_files},
        {"block_values", r.block_values},
        {"matched", r.matched},
        {"unchecked", r.unchecked},
        {"version1_names", r.v1_names},
        {"multihash_names", r.mh_names},
        {"filestore_keys", r.filestore_keys},
        {"problems", r.problems}}},
      {"problems", r.problem_lines},
      {"problems_omitted", r.problems_omitted},
  };
  // Problem lines carry file names: bytes that are not UTF-8 are replaced
  // rather than make the document unwritable.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// -plan: the plan printed, and written to `json` when asked.
int Plan(const std::string& dir, bool reverse, int workers, const std::string& json) {
  std::string json_path;
  if (!json.empty()) {
    if (nolt::Error err = nolt::report::CheckWritable(nolt::PosixFileSystem(), json, &json_path);
        err) {
      std::fprintf(stderr, "nolt-checkrepo: -json: %s\n", err.message().c_str());
      return 2;
    }
  }
  // The run's own settings, so that the plan is of the run they make.
  nolt::migration::Tuning tuning;
  if (nolt::Error err = nolt::migration::LoadTuning(nullptr, &tuning); err) {
    std::fprintf(stderr, "nolt-checkrepo: %s\n", err.message().c_str());
    return 2;
  }
  const std::unique_ptr<leveldb::Env> env = checkrepo::NewOverlayEnv();
  nolt::migration::PlanOptions opts;
  opts.repo = dir;
  opts.reverse = reverse;
  opts.workers = workers;
  opts.fast_path = tuning.direct_path;
  opts.sync_size = tuning.sync_size;
  opts.leveldb_env = env.get();
  opts.alive = nolt::lock::ProcessRuns;
  opts.pid = ::getpid();
  nolt::plan::Plan plan;
  if (nolt::Error err = nolt::migration::MakePlan(opts, &plan); err) {
    std::fprintf(stderr, "nolt-checkrepo: no plan: %s\n", err.message().c_str());
    return 1;
  }
  std::fputs(nolt::migration::PlanText(plan).c_str(), stdout);
  std::fflush(stdout);
  if (!json_path.empty()) {
    if (nolt::Error err = nolt::report::WriteFileAtomically(nolt::PosixFileSystem(), json_path,
                                                             nolt::plan::PlanJson(plan));
        err) {
      std::fprintf(stderr, "nolt-checkrepo: writing %s: %s\n", json_path.c_str(),
                   err.message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::system_clock::now();
  const auto start_mono = std::chrono::steady_clock::now();
  std::string dir, state, manifest, json;
  bool want_json = false, plan = false, revert = false, threads_given = false;
  int threads = 0, workers = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") Usage();
    if (a == "-plan") {
      plan = true;
      continue;
    }
    if (a == "-revert") {
      revert = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    if (a == "-dir") {
      dir = argv[++i];
    } else if (a == "-state") {
      state = argv[++i];
    } else if (a == "-json") {
      json = argv[++i];
      want_json = true;
    } else if (a == "-manifest") {
      manifest = argv[++i];
    } else if (a == "-threads") {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 256) Usage();
      threads = static_cast<int>(n);
      threads_given = true;
    } else if (a == "-workers") {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 256) Usage();
      workers = static_cast<int>(n);
    } else {
      Usage();
    }
  }
  if (dir.empty()) Usage();
  if (plan) {
    if (!state.empty() || !manifest.empty() || threads_given) Usage();
    return Plan(dir, revert, workers == 0 ? 1 : workers, json);
  }
  // -revert and -workers belong to -plan.
  if (revert || workers != 0) Usage();
  if (state.empty() && manifest.empty()) {
    std::string json_path;
    if (want_json) {
      // Checked first: a check that could not leave its document would
      // look like one that never ran.
      if (nolt::Error err = nolt::report::CheckWritable(nolt::PosixFileSystem(), json, &json_path);
          err) {
        std::fprintf(stderr, "nolt-checkrepo: -json: %s\n", err.message().c_str());
        return 2;
      }
    }
    checkrepo::RepoCheckResult result;
    checkrepo::RepoCheckOptions opts;
    opts.dir = dir;
    opts.threads = threads;
    opts.progress = ::isatty(STDERR_FILENO) == 1;
    if (want_json) opts.result = &result;
    const int status = checkrepo::CheckRepo(opts, stdout) == 0 ? 0 : 1;
    if (want_json) {
      std::fflush(stdout);
      const std::string doc = Document(dir, result, status, start, start_mono);
      if (nolt::Error err = nolt::report::WriteFileAtomically(nolt::PosixFileSystem(), json_path, doc);
          err) {
        std::fprintf(stderr, "nolt-checkrepo: writing %s: %s\n", json_path.c_str(),
                     err.message().c_str());
        return 1;
      }
    }
    return status;
  }
  // The manifest check is the test suite's: it has no document.
  if (want_json) Usage();
  if (state != "11" && state != "12" && state != "reverted" && state != "any") Usage();
  return checkrepo::CheckManifest(dir, state, manifest);
}
