// Fault injection, end to end: strace fails one system call of the tool
// (the first, one in the middle, the last, or every one from the middle on,
// counted per thread as strace counts them) with a chosen errno, on every
// path the tool takes: the direct path's hard links, the generic workers on
// the flat-file store, the generic workers with the fault aimed at LevelDB's
// files, the reverse run with its sweep, the reverse run on the direct
// path with 4 workers, and both runs on a repository whose whole datastore
// is the log-structured store, with the fault aimed at RocksDB's files and
// their directory (there a failed run must also name its cause). Whatever
// fails, the run either
// finishes completely or stops cleanly and a rerun finishes (scenario.h).
// Skipped where strace cannot trace.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "injection.h"
#include "scenario.h"

namespace nolt::e2e {
namespace {

const std::string kStrace = "/usr/bin/strace";
const Flow kFlows[] = {Flow::kDirect, Flow::kGenericFlatfs, Flow::kGenericLevelDb,
                       Flow::kReverse, Flow::kReverseDirect, Flow::kGenericBadger,
                       Flow::kReverseBadger};
// Where a row of several groups runs.
const Flow kGroupFlows[] = {Flow::kDirectGroups, Flow::kReverseDirect};

enum class When { kFirst, kMiddle, kLast, kOnward };
const When kWhens[] = {When::kFirst, When::kMiddle, When::kLast, When::kOnward};
const char* WhenName(When w) {
  switch (w) {
    case When::kFirst: return "first";
    case When::kMiddle: return "middle";
    case When::kLast: return "last";
    case When::kOnward: return "onward";
  }
  return "?";
}





// The names of the block files of `repo`, relative to its block store.
std::set<std::string> BlockNames(const std::string& repo) {
  std::set<std::string> names;
  const std::string root = repo + "/blocks";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".data") {
      names.insert(std::filesystem::relative(e.path(), root).string());
    }
  }
  return names;
}

// The files that -P aims at in `repo` (empty: the whole binary).
std::vector<std::string> AimedAt(Flow flow, const InjectionRow& row, const std::string& repo);

// The files of the store in directory `store` of the repository that a
// fault-free run of `flow` touches, relative to the repository: found once
// per flow by tracing such a run.
const std::vector<std::string>& StoreFiles(Flow flow, const std::string& store) {
  static std::mutex mu;
  static std::map<Flow, std::vector<std::string>> found;
  std::lock_guard<std::mutex> l(mu);
  if (auto it = found.find(flow); it != found.end()) return it->second;
  std::vector<std::string>& files = found[flow];
  TempDir dir;
  const std::string repo = Template::For(flow).CopyTo(dir.path());
  const std::string trace = dir.path() + "/trace";
  std::vector<std::string> argv{kStrace, "-f", "-qq", "-yy", "-o", trace, "-e", "trace=%file,%desc", NOLT_BINARY};
  for (const auto& f : FlowFlags(flow, repo)) argv.push_back(f);
  RunProgram(argv, FlowEnv(flow));
  std::set<std::string> seen;
  const std::string prefix = repo + "/" + store + "/";
  std::istringstream in(ReadFileOrEmpty(trace));
  for (std::string line; std::getline(in, line);) {
    for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
      size_t end = at + prefix.size();
      while (end < line.size() && line[end] != '"' && line[end] != '>' && line[end] != ',') end++;
      const std::string name = line.substr(at + prefix.size(), end - at - prefix.size());
      if (!name.empty() && name.find('/') == std::string::npos) seen.insert(store + "/" + name);
    }
  }
  files.assign(seen.begin(), seen.end());
  return files;
}

std::vector<std::string> AimedAt(Flow flow, const InjectionRow& row, const std::string& repo) {
  std::vector<std::string> out;
  if (row.target == "backup") {
    out = {repo + "/11-to-12-cids.txt"};
  } else if (row.target == "version") {
    out = {repo + "/version"};
  } else if (row.target == "lock") {
    out = {repo + "/repo.lock"};
  } else if (row.target == "repo") {
    out = {repo};
  } else if (row.target == "blocks") {
    out = {repo + "/blocks"};
  } else if (flow == Flow::kGenericLevelDb) {
    for (const std::string& f : StoreFiles(flow, "datastore")) out.push_back(repo + "/" + f);
  } else if (IsBadger(flow)) {
    // The directory too: its syncs are what keeps RocksDB's renames in order.
    out.push_back(repo + "/" + kBadgerDir);
    for (const std::string& f : StoreFiles(flow, kBadgerDir)) out.push_back(repo + "/" + f);
  }
  return out;
}

std::vector<std::string> StraceArgv(Flow flow, const InjectionRow& row, const std::string& repo,
                                    const std::string& out, const std::string& inject) {
  std::vector<std::string> argv{"/usr/bin/timeout", "60", kStrace, "-f", "-qq", "--seccomp-bpf", "-o", out};
  for (const std::string& p : AimedAt(flow, row, repo)) argv.insert(argv.end(), {"-P", p});
  // set_robust_list marks the end of the dynamic loader's work.
  argv.insert(argv.end(), {"-e", "trace=" + row.syscall + (inject.empty() ? ",set_robust_list" : "")});
  if (!inject.empty()) argv.insert(argv.end(), {"-e", inject});
  argv.push_back(NOLT_BINARY);
  for (const auto& f : FlowFlags(flow, repo)) argv.push_back(f);
  return argv;
}

// What strace's "when" counts for a row on a flow, from a fault-free run:
// the calls of the busiest thread, and how many of them the dynamic loader
// makes before main() in the first thread (those are skipped: a fault there
// stops the process before it is the tool).
struct Calls {
  int most = 0;
  int loader = 0;
};

Calls CountCalls(Flow flow, const InjectionRow& row) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::once_flag>> onces;
  static std::map<std::string, Calls> counts;
  const std::string key = std::string(FlowName(flow)) + "/" + row.syscall + "/" + row.target;
  std::shared_ptr<std::once_flag> once;
  {
    std::lock_guard<std::mutex> l(mu);
    auto& o = onces[key];
    if (!o) o = std::make_shared<std::once_flag>();
    once = o;
  }
  std::call_once(*once, [&] {
    TempDir dir;
    const std::string repo = Template::For(flow).CopyTo(dir.path());
    const std::string trace = dir.path() + "/trace";
    RunProgram(StraceArgv(flow, row, repo, trace, ""), FlowEnv(flow));
    std::map<int, int> per_thread;
    Calls c;
    int first_pid = 0;
    bool loaded = !AimedAt(flow, row, repo).empty();  // the loader opens no repository file
    std::istringstream in(ReadFileOrEmpty(trace));
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      int pid = 0;
      std::string call;
      ls >> pid >> call;
      if (first_pid == 0) first_pid = pid;
      // glibc sets up the first thread's robust list once the libraries are loaded.
      if (call.starts_with("set_robust_list(") && pid == first_pid) loaded = true;
      if (!call.starts_with(row.syscall + "(")) continue;
      per_thread[pid]++;
      if (!loaded && pid == first_pid) c.loader++;
    }
    for (const auto& [pid, n] : per_thread) c.most = std::max(c.most, n);
    std::lock_guard<std::mutex> l(mu);
    counts[key] = c;
  });
  std::lock_guard<std::mutex> l(mu);
  return counts[key];
}

int Errno(const std::string& name) {
  static const std::map<std::string, int> kNames{
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EMFILE", EMFILE}, {"EPERM", EPERM}};
  return kNames.at(name);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Trial {
  Flow flow;
  When when;
  std::string result;  // problems, or "" when the trial passed
  bool ran = false;
};

// The flat-file store retries a failed rename and a file it could not open
// for lack of descriptors, sleeping between tries: a fault that never ends
// there costs seconds per value, so those rows stop at one fault.
bool RetriedForSeconds(Flow flow, const InjectionRow& row) {
  return row.err == "EMFILE" ||
         (row.syscall == "rename" && flow != Flow::kDirect && flow != Flow::kReverseDirect &&
          flow != Flow::kDirectGroups && !IsBadger(flow));
}

void RunTrial(const InjectionRow& row, Trial* t) {
  if (t->when == When::kOnward && RetriedForSeconds(t->flow, row)) return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime probes memory through writes of its own; failing
  // every write of the process fails those, and the runtime then ends the
  // process in ways that say nothing about the tool (and cannot even print
  // why, its stderr failing too). The normal build runs these trials.
  if (row.syscall == "write" && row.target.empty()) return;
#endif
  const Calls calls = CountCalls(t->flow, row);
  const int first = calls.loader + 1;
  if (calls.most < first) return;  // this path makes no such call
  const int middle = std::max(first, (first + calls.most) / 2);
  std::string when;
  switch (t->when) {
    case When::kFirst: when = std::to_string(first); break;
    case When::kMiddle: when = std::to_string(middle); break;
    case When::kLast: when = std::to_string(calls.most); break;
    case When::kOnward: when = std::to_string(middle) + "+"; break;
  }
  TempDir dir;
  const std::string repo = Template::For(t->flow).CopyTo(dir.path());
  const std::string inject = "inject=" + row.syscall + ":error=" + row.err + ":when=" + when;
  const std::set<std::string> before = row.groups ? BlockNames(repo) : std::set<std::string>();
  Outcome run = RunProgram(StraceArgv(t->flow, row, repo, "/dev/null", inject), FlowEnv(t->flow));
  t->ran = true;
  std::string kept;
  if (row.groups && t->when == When::kFirst && run.status == 0) {
    kept += "exit 0 although the first barrier failed\n";
  } else if (row.groups && t->when == When::kFirst) {
    // The first barrier failed: nothing it was to make durable may lose
    // its old name, however a later barrier of the run went.
    const std::set<std::string> after = BlockNames(repo);
    for (const std::string& name : before) {
      if (!after.contains(name)) kept += "old name removed after the failed barrier: " + name + "\n";
    }
    if (run.err.find("input/output error") == std::string::npos) {
      kept += "the failed barrier is not named:\n" + run.err;
    }
  }
  // Failing every write fails the console's too, so the error line may be
  // lost; a fault aimed at the store's files leaves the console alone.
  const bool console_works = !(row.syscall == "write" && AimedAt(t->flow, row, repo).empty());
  if (IsBadger(t->flow) && run.status == 1 && console_works &&
      Lower(run.err).find(Lower(std::strerror(Errno(row.err)))) == std::string::npos) {
    kept += "the failed run does not name its cause (" + row.err + "):\n" + run.err;
  }
  t->result = kept + JudgeRun(t->flow, repo, Template::For(t->flow).manifest(), run, console_works);
  if (!t->result.empty()) t->result = "strace -e " + inject + ":\n" + t->result;
}

int Parallelism() {
  const char* env = std::getenv("NOLT_E2E_JOBS");
  const int n = env != nullptr ? std::atoi(env) : 6;
  return n > 0 ? n : 1;
}

TEST_P(InjectionTest, FinishesOrStopsCleanly) {
  const InjectionRow& row = GetParam();
  if (!CanTrace()) GTEST_SKIP() << kStrace << " is missing or may not trace here";
  std::vector<Trial> trials;
  if (row.groups) {
    for (Flow f : kGroupFlows) {
      for (When w : {When::kFirst, When::kOnward}) trials.push_back(Trial{f, w, "", false});
    }
  }
  for (Flow f : kFlows) {
    if (row.groups) break;
    // A fault aimed at one file of the repository is the same on every
    // generic flow.
    if ((f == Flow::kGenericLevelDb || IsBadger(f)) && !row.target.empty()) continue;
    for (When w : kWhens) trials.push_back(Trial{f, w, "", false});
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < Parallelism(); i++) {
    pool.emplace_back([&] {
      for (size_t k = next++; k < trials.size(); k = next++) RunTrial(row, &trials[k]);
    });
  }
  for (auto& th : pool) th.join();
  int ran = 0;
  for (const Trial& t : trials) {
    ran += t.ran;
    if (!t.result.empty()) {
      ADD_FAILURE() << FlowName(t.flow) << ", " << WhenName(t.when) << " " << row.syscall << ":\n"
                    << t.result.substr(0, 6000);
    }
  }
  if (ran == 0) GTEST_SKIP() << "no path makes a " << row.syscall << " call on this target";
}

}  // namespace

const InjectionRow kRows[] = {
    // Every call of the whole binary, the libraries' included.
    {"OpenDenied", "openat", "EACCES", ""},
    {"OpenIoError", "openat", "EIO", ""},
    {"OpenTooManyFiles", "openat", "EMFILE", ""},
    {"StatDenied", "newfstatat", "EACCES", ""},
    {"StatIoError", "newfstatat", "EIO", ""},
    {"ListingIoError", "getdents64", "EIO", ""},
    {"ReadIoError", "read", "EIO", ""},
    {"WriteIoError", "write", "EIO", ""},
    {"WriteNoSpace", "write", "ENOSPC", ""},
    {"CloseIoError", "close", "EIO", ""},
    {"MkdirNoSpace", "mkdir", "ENOSPC", ""},
    {"LinkIoError", "link", "EIO", ""},
    {"LinkRefused", "link", "EPERM", ""},
    {"RenameIoError", "rename", "EIO", ""},
    {"RenameNoSpace", "rename", "ENOSPC", ""},
    {"UnlinkIoError", "unlink", "EIO", ""},
    {"FsyncIoError", "fsync", "EIO", ""},
    {"FdatasyncIoError", "fdatasync", "EIO", ""},
    {"SyncfsIoError", "syncfs", "EIO", ""},
    // The direct path's first barrier (a syncfs) of a run of several groups.
    {"FirstBarrierOfManyGroupsFails", "syncfs", "EIO", "", true},
    // One file or directory of the repository.
    {"BackupOpenDenied", "openat", "EACCES", "backup"},
    {"BackupWriteNoSpace", "write", "ENOSPC", "backup"},
    {"BackupSyncIoError", "fdatasync", "EIO", "backup"},
    {"BackupRenameIoError", "rename", "EIO", "backup"},
    {"VersionReadIoError", "read", "EIO", "version"},
    {"RepoDirSyncIoError", "fsync", "EIO", "repo"},
    {"LockLinkRefused", "link", "EPERM", "lock"},
    {"LockUnlinkIoError", "unlink", "EIO", "lock"},
    {"BlockDirOpenDenied", "openat", "EACCES", "blocks"},
    {"BlockDirListingIoError", "getdents64", "EIO", "blocks"},
};

INSTANTIATE_TEST_SUITE_P(Faults, InjectionTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

namespace {

}  // namespace
}  // namespace nolt::e2e
