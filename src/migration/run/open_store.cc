#include "migration/run/open_store.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "config/config.h"
#include "plugin/loader/loader.h"
#include "progress/progress.h"
#include "repo/fsrepo/datastores.h"
#include "stores/flatfs/disk_usage.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

Error LoadPlugins(const std::string& repo_path) {
  stump::PrintVerbose("  - loading repo configurations");
  std::unique_ptr<loader::PluginLoader> plugins;
  if (Error err = loader::NewPluginLoader(repo_path, &plugins); err) {
    return Errorf("error loading plugins: %s", err);
  }
  if (Error err = plugins->Initialize(); err) {
    return Errorf("error initializing plugins: %s", err);
  }
  if (Error err = plugins->Inject(); err) {
    return Errorf("error injecting plugins: %s", err);
  }
  return Error();
}

// What fsrepo::OpenDatastore does, keeping the description it read: the
// space check takes the stores' directories from it.
Error BuildStack(const std::string& repo_path, const fsrepo::OpenOptions& opts,
                 OpenedStack* out) {
  config::Config cfg;
  if (Error err = config::ConfigAt(repo_path, &cfg); err) return err;
  std::unique_ptr<fsrepo::DatastoreConfig> spec;
  if (Error err = fsrepo::AnyDatastoreConfig(cfg.datastore.spec, &spec); err) return err;
  if (Error err = spec->Create(repo_path, opts, &out->store); err) return err;
  out->dirs = StoreDirs(cfg.datastore.spec, repo_path);
  return Error();
}

}  // namespace

Error SetupPlugins(const std::string& repo_path) {
  // The registries refuse a second injection, so the set-up runs once; its
  // first outcome stands for every later call, a failure included (a
  // second call must not pass for a set-up that never happened).
  static std::once_flag once;
  static Error first;
  std::call_once(once, [&] { first = LoadPlugins(repo_path); });
  return first;
}

Error OpenRepoDatastore(const std::string& repo_path, int64_t workers, OpenedStack* out) {
  if (Error err = SetupPlugins(repo_path); err) return err;
  fsrepo::OpenOptions opts;
  // A migration never creates a store: a missing one means a disk that is
  // not mounted or a wrong path, and must not pass for an empty repository.
  opts.mode = fsrepo::OpenMode::kExistingOnly;
  opts.disk_usage_threads = workers > 1 ? static_cast<int>(std::min<int64_t>(workers, 1024)) : 0;
  flatfs::DiskUsageLooked = [](uint64_t n) { progress::AddSized(n); };
  progress::SizePhase();
  Error err = BuildStack(repo_path, opts, out);
  progress::EndPhase();
  return err;
}

Error OpenStack(const OpenFunc& open, RunState* run) {
  OpenedStack stack;
  Error err = open ? open(run->repo, &stack)
                   : OpenRepoDatastore(run->repo, run->tuning.workers, &stack);
  if (err) return err;
  run->stack = std::move(stack);
  return Error();
}

}  // namespace nolt::migration
