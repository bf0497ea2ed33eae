#include "scenario.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace nolt::e2e {

namespace {

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";

bool HasErrorLine(const std::string& err) {
  return err.starts_with("error: ") || err.find("\nerror: ") != std::string::npos;
}

}  // namespace

const char* FlowName(Flow f) {
  switch (f) {
    case Flow::kDirect: return "Direct";
    case Flow::kGenericFlatfs: return "GenericFlatfs";
    case Flow::kGenericLevelDb: return "GenericLevelDb";
    case Flow::kReverse: return "Reverse";
    case Flow::kReverseDirect: return "ReverseDirect";
    case Flow::kDirectGroups: return "DirectGroups";
  }
  return "?";
}

bool CanTrace() {
  static const bool ok =
      PathExists(kStrace) && RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  return ok;
}

bool IsReverse(Flow flow) { return flow == Flow::kReverse || flow == Flow::kReverseDirect; }

std::map<std::string, std::string> FlowEnv(Flow flow) {
  const bool direct =
      flow == Flow::kDirect || flow == Flow::kReverseDirect || flow == Flow::kDirectGroups;
  return {{"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", direct ? "true" : "false"},
          {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", flow == Flow::kReverseDirect ? "4" : "1"}};
}

std::vector<std::string> FlowFlags(Flow flow, const std::string& repo) {
  if (IsReverse(flow)) return {"-revert", "-path", repo};
  return {"-path", repo};
}

std::string TargetState(Flow flow) { return IsReverse(flow) ? "reverted" : "12"; }
std::string TargetVersion(Flow flow) { return IsReverse(flow) ? "11\n" : "12\n"; }
std::string StartVersion(Flow flow) { return IsReverse(flow) ? "12\n" : "11\n"; }

Template::Template(Flow flow) {
  repo_ = dir_.path() + "/repo";
  manifest_ = repo_ + ".manifest";
  // One group of the direct path is 32,768 pairs.
  const std::string blocks = flow == Flow::kDirectGroups ? "48000" : "32";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo_, "-blocks", blocks, "-v12only", "6",
                             "-filestore", "12", "-seed", "5"});
  if (made.status != 0) throw std::runtime_error("nolt-mkrepo failed: " + made.err);
  if (IsReverse(flow)) {
    Outcome forward = RunTool({"-path", repo_}, FlowEnv(Flow::kGenericFlatfs));
    if (forward.status != 0) throw std::runtime_error("forward run failed: " + forward.out + forward.err);
  }
}

const Template& Template::For(Flow flow) {
  static std::mutex mu;
  static std::map<Flow, std::unique_ptr<Template>> made;
  std::lock_guard<std::mutex> l(mu);
  auto& t = made[flow];
  if (!t) t.reset(new Template(flow));
  return *t;
}

std::string Template::CopyTo(const std::string& dir) const {
  const std::string dest = dir + "/repo";
  std::filesystem::copy(repo_, dest,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  return dest;
}

Outcome CheckRepo(const std::string& repo, const std::string& manifest, const std::string& state) {
  return RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", state, "-manifest", manifest});
}

std::string JudgeRun(Flow flow, const std::string& repo, const std::string& manifest, const Outcome& run,
                     bool console_works) {
  // In a sanitizer build the fault may hit the sanitizer's own runtime,
  // which then ends the process before the tool starts; nothing to judge.
  if (run.err.find("SanitizerTool: CHECK failed") != std::string::npos) return "";
  std::string problems;
  auto problem = [&](const std::string& p) { problems += p + "\n"; };
  const std::string output = "--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
  const std::string version = ReadFileOrEmpty(repo + "/version");
  const bool locked = PathExists(repo + "/repo.lock");
  if (run.status == 0) {
    if (version != TargetVersion(flow)) problem("exit 0 but the version file holds \"" + version + "\"");
    if (locked) problem("exit 0 but repo.lock is left behind");
    Outcome c = CheckRepo(repo, manifest, TargetState(flow));
    if (c.status != 0) problem("exit 0 but the repository is not complete:\n" + c.out);
    if (!problems.empty()) problems += output;
    return problems;
  }
  if (run.status != 1) {
    problem("exit status " + std::to_string(run.status));
  } else if (console_works && !HasErrorLine(run.err)) {
    problem("exit 1 without an error line");
  }
  if (version != StartVersion(flow) && version != TargetVersion(flow)) {
    problem("the version file holds \"" + version + "\"");
  }
  if (locked) {
    // Only when removing the lock itself failed, and the run says so.
    if (run.err.find("repo.lock") == std::string::npos) problem("repo.lock left behind without a word");
    std::filesystem::remove(repo + "/repo.lock");
  }
  Outcome any = CheckRepo(repo, manifest, "any");
  if (any.status != 0) problem("values lost after the failed run:\n" + any.out);
  if (version == TargetVersion(flow)) {
    // The run got as far as its new version; what failed after it must not
    // have undone anything.
    Outcome c = CheckRepo(repo, manifest, TargetState(flow));
    if (c.status != 0) problem("the new version is written but the repository is not complete:\n" + c.out);
    // A reverse run that stopped after "11" leaves the backup file; the
    // same command then finishes it.
    if (IsReverse(flow) && PathExists(repo + "/11-to-12-cids.txt") && problems.empty()) {
      Outcome rerun = RunTool(FlowFlags(flow, repo), FlowEnv(flow));
      if (rerun.status != 0) {
        problem("the rerun at version 11 failed:\n" + rerun.out + rerun.err);
      } else if (PathExists(repo + "/11-to-12-cids.txt")) {
        problem("the rerun at version 11 left the backup file:\n" + rerun.out);
      }
    }
  } else if (problems.empty()) {
    Outcome rerun = RunTool(FlowFlags(flow, repo), FlowEnv(flow));
    if (rerun.status != 0) {
      problem("the rerun without the fault failed:\n" + rerun.out + rerun.err);
    } else {
      Outcome c = CheckRepo(repo, manifest, TargetState(flow));
      if (c.status != 0) problem("the rerun did not complete the repository:\n" + c.out);
    }
  }
  if (!problems.empty()) problems += output;
  return problems;
}

}  // namespace nolt::e2e
