// Opening the repository's datastore stack: the plug-ins register the
// store types, then the stack is built from the config's description.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "migration/run/migration.h"
#include "migration/run/tuning.h"
#include "plugin/loader/loader.h"
#include "progress/progress.h"
#include "repo/fsrepo/open_datastore.h"
#include "stores/flatfs/disk_usage.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

Error loadPlugins(const std::string& repo_path) {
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

}  // namespace

Error setupPlugins(const std::string& repo_path) {
  // The registries refuse a second injection, so the set-up runs once; its
  // first outcome stands for every later call, a failure included (a
  // second call must not pass for a set-up that never happened).
  static std::once_flag once;
  static Error first;
  std::call_once(once, [&] { first = loadPlugins(repo_path); });
  return first;
}

Migration::Migration(FileSystem& fs) : open_(openRepoDatastore), fs_(fs) {}

Error openRepoDatastore(const std::string& repo_path, std::shared_ptr<Batching>* store) {
  if (Error err = setupPlugins(repo_path); err) return err;
  // A flat-file store without its size cache measures its tree while it
  // opens: with the workers the operator asked for (more than one), else
  // the store's own choice; and on the status line.
  flatfs::DiskUsageThreads = NWorkers > 1 ? static_cast<int>(std::min<int64_t>(NWorkers, 1024)) : 0;
  flatfs::DiskUsageLooked = [](uint64_t n) { progress::AddSized(n); };
  progress::SizePhase();
  // A migration never creates a store: a missing one means a disk that is
  // not mounted or a wrong path, and must not pass for an empty repository.
  Error err = fsrepo::OpenDatastore(repo_path, fsrepo::OpenMode::kExistingOnly, store);
  progress::EndPhase();
  return err;
}

}  // namespace nolt::migration
