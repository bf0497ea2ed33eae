/*
 * Turns a finished plan into its JSON document and reads such a document back, as a smaller
 * summary, for a later run to compare itself with. PlanJson builds the text from one helper per
 * section, and ReadPlanFile checks and takes back only the part a run needs, so key names used on
 * both sides must change together. LoadRunPlan keeps the summary in process-wide state, next to
 * the worker count from SetRunWorkers, and RunEstimate combines the two. Neither has a lock: both
 * are to be set before other threads read them.
 */
#include "tools/plan/plan_file.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace nolt::plan {

namespace {

using nlohmann::ordered_json;

// PlanJson writes this number and ReadPlanFile accepts no other, so raising it turns away the plan
// files already written.
constexpr int kPlanVersion = 1;

// ReadEstimate requires all five of these keys; the finer split by phase from Phases is written
// but not read back.
ordered_json RunPhases(const Estimate& e) {
  return {{"open", e.open}, {"scan", e.scan}, {"moves", e.moves}, {"sweep", e.sweep},
          {"version", e.version}};
}

ordered_json Phases(const Estimate& e) {
  // Made an object explicitly, so that an estimate with no phases prints as {} and not as null.
  // ordered_json keeps the keys in the order of e.phases.
  ordered_json out = ordered_json::object();
  for (const PhaseEstimate& p : e.phases) out[p.name] = p.seconds;
  return out;
}

ordered_json Op(const OpCost& c) {
  return {{"one", c.one}, {"many", c.many}, {"threads", c.threads}};
}

// A number at `key` of `obj`, not negative.
Error Number(const nlohmann::json& obj, const char* key, double* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return Errorf("no number \"%s\"", key);
  *out = it->get<double>();
  // Written as a negated >= so that a NaN fails too, which a plain < 0 would let through. Both 0
  // and 1e12 pass. *out is already overwritten when this fails.
  if (!(*out >= 0) || *out > 1e12) return Errorf("\"%s\" is out of range", key);
  return Error();
}

}  // namespace

// Exact match only, unlike NearestEstimate. The result points into `estimates` and lasts only as
// long as that vector is left unchanged.
const Estimate* EstimateFor(const std::vector<Estimate>& estimates, int workers) {
  for (const Estimate& e : estimates) {
    if (e.workers == workers) return &e;
  }
  return nullptr;
}

namespace {

ordered_json EstimatesJson(const std::vector<Estimate>& estimates) {
  // An explicit array, so that no estimates gives [] and not null: ReadPlanFile tells the two
  // apart in its errors.
  ordered_json out = ordered_json::array();
  for (const Estimate& x : estimates) {
    out.push_back({{"workers", x.workers},
                   {"seconds", x.seconds},
                   {"phases", Phases(x)},
                   {"run_phases", RunPhases(x)}});
  }
  return out;
}

ordered_json StoreJson(const StorePlan& s) {
  return {{"mountpoint", s.mountpoint},
          {"type", s.type},
          {"dir", s.dir},
          {"path", s.path},
          {"keys", s.keys},
          {"filestore_keys", s.filestore_keys},
          {"entries", s.entries},
          {"shard_dirs", s.shard_dirs},
          {"entries_per_dir",
           s.shard_dirs == 0 ? 0.0 : static_cast<double>(s.entries) / s.shard_dirs},
          {"counted", s.sampled ? "sampled" : "all"},
          {"size_cached", s.size_cached}};
}

// The keys to move summed over the stores, by path.
ordered_json CountsJson(const Plan& p) {
  // A store whose path is anything but "direct" counts as generic. With 300 keys in a direct store
  // and 20 in another, keys_to_move is 320; filestore_keys is summed on its own and does not enter
  // that total.
  uint64_t direct = 0, generic = 0, filestore = 0;
  for (const StorePlan& s : p.stores) {
    (s.path == "direct" ? direct : generic) += s.keys;
    filestore += s.filestore_keys;
  }
  return {{"keys_to_move", direct + generic},
          {"direct_keys", direct},
          {"generic_keys", generic},
          {"filestore_keys", filestore},
          {"backup_lines", p.backup_lines},
          {"reachable_blocks", p.reachable},
          {"reachable_version1", p.reachable_version1},
          {"reachable_complete", p.reachable_complete}};
}

// An empty space_problem is what means that the run fits; "problem" is then null, so that a reader
// need not treat an empty text as a special case.
ordered_json SpaceJson(const Plan& p) {
  ordered_json file_systems = ordered_json::array();
  for (const SpacePlan& s : p.space) {
    file_systems.push_back({{"dir", s.dir},
                            {"needed_bytes", s.needed_bytes},
                            {"needed_files", s.needed_files},
                            {"free_bytes", s.free_bytes},
                            {"free_files", s.free_files}});
  }
  return {{"fits", p.space_problem.empty()},
          {"problem",
           p.space_problem.empty() ? ordered_json(nullptr) : ordered_json(p.space_problem)},
          {"file_systems", file_systems}};
}

ordered_json SamplesJson(const Costs& c) {
  return {{"readdir_entry", Op(c.readdir_entry)},
          {"link", Op(c.link)},
          {"unlink", Op(c.unlink)},
          {"stat", Op(c.stat)},
          {"lookup", Op(c.lookup)},
          {"lookup_cold", Op(c.lookup_cold)},
          {"read_block", Op(c.read_block)},
          {"size_entry", Op(c.size_entry)},
          {"generic_key", Op(c.generic_key)},
          {"generic_delete", Op(c.generic_delete)},
          {"generic_commit", c.generic_commit},
          {"syncfs_base", c.syncfs_base},
          {"syncfs_per_dir", c.syncfs_per_dir},
          {"write_byte", c.write_byte},
          {"fsync", c.fsync},
          {"backup_line", c.backup_line},
          {"journal_write_byte", c.journal_write_byte},
          {"commit_interval", c.commit_interval},
          {"open", c.open},
          {"version", c.version}};
}

}  // namespace

std::string PlanJson(const Plan& p) {
  // When no estimate was made for exactly p.workers, the default Estimate stands in and the
  // document's own seconds and phases come out as 0 or empty, while "estimates" still lists the
  // counts that were tried.
  const Estimate* asked = EstimateFor(p.estimates, p.workers);
  const Estimate none;
  const Estimate& e = asked != nullptr ? *asked : none;
  ordered_json stores = ordered_json::array();
  for (const StorePlan& s : p.stores) stores.push_back(StoreJson(s));
  const ordered_json doc = {
      {"program", "nolt-checkrepo"},
      {"report_version", 1},
      {"plan_version", kPlanVersion},
      {"dir", p.repo},
      {"direction", p.reverse ? "reverse" : "forward"},
      {"version", p.version},
      {"workers", p.workers},
      {"estimated_seconds", e.seconds},
      {"plan_seconds", p.plan_seconds},
      {"phases", Phases(e)},
      {"run_phases", RunPhases(e)},
      {"estimates", EstimatesJson(p.estimates)},
      {"advice", {{"workers", p.advice_workers}, {"text", p.advice}}},
      {"stores", stores},
      {"counts", CountsJson(p)},
      {"space", SpaceJson(p)},
      {"samples", SamplesJson(p.costs)},
      {"notes", p.notes},
  };
  // Paths may hold bytes that are not UTF-8: replaced rather than make the
  // document unwritable.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// The JSON document at `path`, bounded in size.
Error ReadJsonDocument(FileSystem& fs, const std::string& path, nlohmann::json* doc) {
  FileInfo info;
  if (Error err = fs.Stat(path, &info); err) return err;
  // Type and size are checked before the read: opening a FIFO could block, and an oversized file
  // would be loaded whole. A file of exactly kMaxPlanFileBytes is still accepted.
  if (!info.is_regular()) return Errorf("%s is not a regular file", path);
  if (static_cast<uint64_t>(info.size) > kMaxPlanFileBytes) {
    return Errorf("%s is larger than a plan (%d bytes)", path, kMaxPlanFileBytes);
  }
  std::string text;
  if (Error err = ReadFile(fs, path, &text); err) return err;
  *doc = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, parse reports bad syntax as a discarded value. A valid document
  // that is not an object, such as a bare array, is refused here too, so callers can look up keys
  // at once.
  if (doc->is_discarded() || !doc->is_object()) return Errorf("%s is not a JSON document", path);
  return Error();
}

// One entry of "estimates": its workers, seconds and run phases.
Error ReadEstimate(const nlohmann::json& x, const std::string& path, Estimate* e) {
  // For an x that is not an object, end() stands for "not found", so one test covers both cases. A
  // count written as 4.0 parses as a float and is refused.
  const auto w = x.is_object() ? x.find("workers") : x.end();
  if (w == x.end() || !w->is_number_integer() || *w < 1) {
    return Errorf("%s: an estimate without \"workers\"", path);
  }
  e->workers = w->get<int>();
  const auto phases = x.find("run_phases");
  if (phases == x.end() || !phases->is_object()) {
    return Errorf("%s: an estimate without \"run_phases\"", path);
  }
  // Each step runs only if those before it succeeded, so the error names the first bad key.
  // "seconds" is in the entry itself, the others in its "run_phases".
  Error err = Number(x, "seconds", &e->seconds);
  if (!err) err = Number(*phases, "open", &e->open);
  if (!err) err = Number(*phases, "scan", &e->scan);
  if (!err) err = Number(*phases, "moves", &e->moves);
  if (!err) err = Number(*phases, "sweep", &e->sweep);
  if (!err) err = Number(*phases, "version", &e->version);
  if (err) return Errorf("%s: %w", path, err);
  return Error();
}

}  // namespace

Error ReadPlanFile(FileSystem& fs, const std::string& path, PlanSummary* out) {
  *out = PlanSummary();
  // *out is filled as the checks go on, so after a failure it may hold part of a plan; callers
  // should use it only on success.
  nlohmann::json doc;
  if (Error err = ReadJsonDocument(fs, path, &doc); err) return err;
  const auto version = doc.find("plan_version");
  if (version == doc.end() || !version->is_number_integer() || *version != kPlanVersion) {
    return Errorf("%s is not a plan of nolt-checkrepo -plan (plan_version %d)", path,
                  kPlanVersion);
  }
  const auto direction = doc.find("direction");
  if (direction == doc.end() || !direction->is_string() ||
      (*direction != "forward" && *direction != "reverse")) {
    return Errorf("%s: no \"direction\"", path);
  }
  out->direction = direction->get<std::string>();
  // The one optional key: without a usable "dir" the plan is still accepted and out->repo keeps
  // its default.
  if (const auto dir = doc.find("dir"); dir != doc.end() && dir->is_string()) {
    out->repo = dir->get<std::string>();
  }
  const auto workers = doc.find("workers");
  if (workers == doc.end() || !workers->is_number_integer() || *workers < 1) {
    return Errorf("%s: no \"workers\"", path);
  }
  out->workers = workers->get<int>();
  if (Error err = Number(doc, "estimated_seconds", &out->estimated_seconds); err) {
    return Errorf("%s: %w", path, err);
  }
  const auto estimates = doc.find("estimates");
  if (estimates == doc.end() || !estimates->is_array()) {
    return Errorf("%s: no \"estimates\"", path);
  }
  for (const nlohmann::json& x : *estimates) {
    Estimate e;
    if (Error err = ReadEstimate(x, path, &e); err) return err;
    out->estimates.push_back(e);
  }
  // Refusing an empty list here means that NearestEstimate finds an entry for any plan that was
  // read from a file.
  if (out->estimates.empty()) return Errorf("%s: no estimate", path);
  return Error();
}

namespace {
std::optional<PlanSummary>& GivenPlan() {
  // Allocated on first use and never freed, so it can be used during static initialization and at
  // exit, whatever the order of destructors.
  static std::optional<PlanSummary>* p = new std::optional<PlanSummary>();
  return *p;
}
// Until SetRunWorkers is called, RunEstimate looks for the estimate nearest to one worker.
int g_run_workers = 1;
}  // namespace

Error LoadRunPlan(FileSystem& fs) {
  const char* v = std::getenv(kPlanEnv);
  // An unset variable is not an error and leaves any plan already held as it is. One set to an
  // empty text still counts as a path.
  if (v == nullptr) return Error();
  // Read into a local first, so that a bad file leaves the held plan untouched.
  PlanSummary s;
  if (Error err = ReadPlanFile(fs, v, &s); err) return Errorf("%s: %w", kPlanEnv, err);
  std::error_code ec;  // path arithmetic only; on failure the name as given
  // Made absolute so that the name still holds after a change of working directory. The normal
  // form drops "." and ".." by text alone, without following symbolic links: ../p.json from /a/b
  // becomes /a/p.json.
  const std::filesystem::path abs = std::filesystem::absolute(v, ec);
  s.file = ec ? std::string(v) : abs.lexically_normal().string();
  GivenPlan() = std::move(s);
  return Error();
}

void SetRunWorkers(int workers) { g_run_workers = workers < 1 ? 1 : workers; }

// Points at the held plan itself, not at a copy: a later LoadRunPlan or SetRunPlanForTest changes
// or removes what it points to.
const PlanSummary* RunPlan() { return GivenPlan() ? &*GivenPlan() : nullptr; }

// Null without a plan. Otherwise the estimate may be for a different worker count than the run's;
// its seconds are not scaled to fit.
const Estimate* RunEstimate() {
  const PlanSummary* p = RunPlan();
  return p == nullptr ? nullptr : NearestEstimate(*p, g_run_workers);
}

// Copies *plan, so the caller's object need not outlive the call; null means no plan.
void SetRunPlanForTest(const PlanSummary* plan) {
  if (plan == nullptr) {
    GivenPlan().reset();
  } else {
    GivenPlan() = *plan;
  }
}

const Estimate* NearestEstimate(const PlanSummary& s, int workers) {
  const Estimate* best = nullptr;
  for (const Estimate& e : s.estimates) {
    // The strict < keeps the earlier entry on a tie: with estimates for 4 and then 8 workers, a
    // run with 6 is 2 away from both and gets the one for 4. An empty list gives null.
    if (best == nullptr || std::abs(e.workers - workers) < std::abs(best->workers - workers)) {
      best = &e;
    }
  }
  return best;
}

}  // namespace nolt::plan
