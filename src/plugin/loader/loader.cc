/*
 * Takes plug-ins from a preloaded list through their set-up into the registries of the process.
 * NewPluginLoader reads the settings, loads the list and scans the plug-ins directory; Initialize
 * and then Inject must follow, an order that state_ enforces. Both go through plugins_, a map, so
 * plug-ins are set up in the order of their names and not of loading. A failure in either leaves
 * the loader Failed, and nothing already set up or injected is undone.
 */
#include "plugin/loader/loader.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "log/log.h"
#include "plugin/datastore.h"
#include "plugin/input_parsers.h"
#include "plugin/loader/preload.h"
#include "plugin/tracer.h"
#include "plugin/weft.h"
#include "repo/fsrepo/datastores.h"

namespace nolt::loader {

namespace {

const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("plugin/loader");
  return lg;
}

// The opener of plug-in binaries. This system loads no code from files, on
// any platform, so every executable file in the plug-ins directory is
// refused.
Error OpenDynamicPlugin(const std::string& /*path*/, std::vector<plugin::PluginPtr>* /*out*/) {
  return Errorf("unsupported platform %s", "linux");
}

// Depth-first walk in the order of the names, the root included, without
// following symbolic links. `fn` gets the path and its status, or the
// error of looking at it; an error it returns ends the walk.
using WalkFunc = std::function<Error(const std::string& path, const FileInfo* info, Error err)>;

// `info` must come from Lstat, so that a link to a directory counts as a file and the walk cannot
// run in circles. Sorting the names makes the walk, and so the first error it stops at,
// independent of the order in which the directory is listed.
Error Walk(FileSystem& fs, const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (!info.is_dir()) return fn(path, &info, Error());
  // A directory is reported once, together with the error of reading it.
  std::vector<std::string> names;
  Error read_err = fs.ReadDir(path, [&names](const DirEntry& e) {
    names.emplace_back(e.name);
    return true;
  });
  if (Error err = fn(path, &info, read_err)) return err;
  // `fn` has been told of the failure and chose to go on; the names read so far may be incomplete,
  // so none of them is visited.
  if (read_err) return Error();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = JoinPath(path, name);
    FileInfo cinfo;
    if (Error err = fs.Lstat(child, &cinfo)) {
      // An entry that cannot be looked at is reported without a status; if `fn` accepts that, the
      // walk goes on with the next name.
      if (Error stop = fn(child, nullptr, err)) return stop;
      continue;
    }
    if (Error err = Walk(fs, child, cinfo, fn)) return err;
  }
  return Error();
}

// A null registry is refused before the plug-in is asked to register anything. The decoders go in
// before the parsers, so when the parsers fail, the decoders stay registered.
Error InjectWEFT(plugin::PluginWEFT& pl, BlockDecoder* decoders) {
  if (decoders == nullptr) {
    return Errorf("plugin %s: no block decoder registry to register into", pl.Name());
  }
  if (Error err = pl.RegisterBlockDecoders(*decoders)) return err;
  return pl.RegisterInputEncParsers(plugin::DefaultInputEncParsers());
}

Error InjectTracer(plugin::PluginTracer& pl) {
  std::shared_ptr<plugin::Tracer> tracer;
  if (Error err = pl.InitTracer(&tracer)) return err;
  plugin::SetGlobalTracer(std::move(tracer));
  return Error();
}

Error InjectDatastore(plugin::PluginDatastore& pl) {
  return fsrepo::AddDatastoreConfigHandler(pl.DatastoreTypeName(), pl.DatastoreConfigParser());
}

}  // namespace

std::string StateText(LoaderState state) {
  switch (state) {
    case LoaderState::kLoading: return "Loading";
    case LoaderState::kInitializing: return "Initializing";
    case LoaderState::kInitialized: return "Initialized";
    case LoaderState::kInjecting: return "Injecting";
    case LoaderState::kInjected: return "Injected";
    case LoaderState::kStarting: return "Starting";
    case LoaderState::kStarted: return "Started";
    case LoaderState::kClosing: return "Closing";
    case LoaderState::kClosed: return "Closed";
    case LoaderState::kFailed: return "Failed";
  }
  return "Unknown";
}

PluginLoader::PluginLoader(std::string repo, config::PluginsSection cfg, BlockDecoder* decoders,
                           FileSystem& fs)
    : config_(std::move(cfg)), repo_(std::move(repo)), decoders_(decoders), fs_(fs) {}

// The error names both states: Inject on a loader that was never initialised gives "loader state
// must be Initialized, was Loading".
Error PluginLoader::AssertState(LoaderState want) const {
  if (state_ != want) {
    return Errorf("loader state must be %s, was %s", StateText(want), StateText(state_));
  }
  return Error();
}

Error PluginLoader::Transition(LoaderState from, LoaderState to) {
  if (Error err = AssertState(from)) return err;
  state_ = to;
  return Error();
}

Error PluginLoader::Load(const plugin::PluginPtr& pl) {
  if (Error err = AssertState(LoaderState::kLoading)) return err;
  const std::string name = pl->Name();
  // The name is compared with loaded plug-ins only. A disabled one is not stored, so a second copy
  // of it is skipped again and not reported as a duplicate.
  if (auto it = plugins_.find(name); it != plugins_.end()) {
    return Errorf("plugin: %s, is duplicated in version: %s, while trying to load dynamically: %s",
                  name, it->second->Version(), pl->Version());
  }
  if (auto it = config_.plugins.find(name); it != config_.plugins.end() && it->second.disabled) {
    Log().Infof("not loading disabled plugin %s", name);
    return Error();
  }
  plugins_.emplace(name, pl);
  return Error();
}

Error PluginLoader::LoadDirectory(const std::string& dir) {
  if (Error err = AssertState(LoaderState::kLoading)) return err;
  FileInfo st;
  // Stat follows a link, so a dangling one at `dir` counts as a missing directory and loads
  // nothing.
  if (Error err = fs_.Stat(dir, &st)) {
    if (Is(err, ErrNotExist)) return Error();
    return err;
  }
  std::vector<plugin::PluginPtr> found;
  WalkFunc visit = [&](const std::string& path, const FileInfo* info, Error walk_err) {
    // This test must come first: `info` is null when the entry could not be looked at. Returning
    // the error makes an unreadable entry end the load.
    if (walk_err) return walk_err;
    if (info->is_dir()) {
      if (path != dir) Log().Warnf("found directory inside plugins directory: %s", path);
      return Error();
    }
    // Any one of the three execute bits is enough: a file of mode 0644 is passed over with a log
    // line, one of 0744 goes to the opener, whose error ends the walk.
    if ((info->mode & 0111) == 0) {
      Log().Errorf("non-executable file in plugins directory: %s", path);
      return Error();
    }
    std::vector<plugin::PluginPtr> opened;
    if (Error open_err = OpenDynamicPlugin(path, &opened)) {
      return Errorf("loading plugin %s: %s", path, open_err);
    }
    found.insert(found.end(), opened.begin(), opened.end());
    return Error();
  };
  // The walk looks at the top itself without following a link there.
  FileInfo top;
  Error err = fs_.Lstat(dir, &top);
  err = err ? visit(dir, nullptr, err) : Walk(fs_, dir, top, visit);
  if (err) return err;
  // Loading waits until the whole walk has succeeded, so a walk that fails halfway adds no
  // plug-in.
  for (const plugin::PluginPtr& pl : found) {
    if (Error load_err = Load(pl)) return load_err;
  }
  return Error();
}

Error PluginLoader::Initialize() {
  if (Error err = Transition(LoaderState::kLoading, LoaderState::kInitializing)) return err;
  for (const auto& [name, pl] : plugins_) {
    plugin::Environment env;
    env.repo = repo_;
    // A plug-in without an entry in the settings is still initialised, with env.config left at its
    // default.
    if (auto it = config_.plugins.find(name); it != config_.plugins.end()) {
      env.config = it->second.config;
    }
    if (Error err = pl->Init(env)) {
      state_ = LoaderState::kFailed;
      return err;
    }
  }
  return Transition(LoaderState::kInitializing, LoaderState::kInitialized);
}

Error PluginLoader::Inject() {
  if (Error err = Transition(LoaderState::kInitialized, LoaderState::kInjecting)) return err;
  for (const auto& [name, pl] : plugins_) {
    Error err;
    // The three tests do not exclude one another: a plug-in of several kinds is injected as each
    // of them, codec first, then tracer, then datastore, until one fails.
    if (auto* weft = dynamic_cast<plugin::PluginWEFT*>(pl.get())) err = InjectWEFT(*weft, decoders_);
    if (!err) {
      if (auto* tracer = dynamic_cast<plugin::PluginTracer*>(pl.get())) err = InjectTracer(*tracer);
    }
    if (!err) {
      if (auto* ds = dynamic_cast<plugin::PluginDatastore*>(pl.get())) err = InjectDatastore(*ds);
    }
    if (err) {
      state_ = LoaderState::kFailed;
      return err;
    }
  }
  return Transition(LoaderState::kInjecting, LoaderState::kInjected);
}

Error NewPluginLoader(const std::string& repo, std::unique_ptr<PluginLoader>* out) {
  return NewPluginLoader(repo, PreloadPlugins(), PreloadedBlockDecoders(), out);
}

Error NewPluginLoader(const std::string& repo, const std::vector<plugin::PluginPtr>& preload,
                      BlockDecoder* decoders, std::unique_ptr<PluginLoader>* out) {
  config::PluginsSection settings;
  if (!repo.empty()) {
    config::Config cfg;
    Error err = config::Load(JoinPath(repo, config::kConfigFileName), &cfg);
    // Only this one error is forgiven; `settings` then stays as constructed, as it does for an
    // empty `repo`, where no config is looked for.
    if (err == config::ErrNotInitialized) {
      // No config file: no plug-in settings.
    } else if (err) {
      return err;
    } else {
      settings = std::move(cfg.plugins);
    }
  }
  auto loader = std::make_unique<PluginLoader>(repo, std::move(settings), decoders);
  for (const plugin::PluginPtr& pl : preload) {
    if (Error err = loader->Load(pl)) return err;
  }
  if (Error err = loader->LoadDirectory(JoinPath(repo, "plugins"))) return err;
  *out = std::move(loader);
  return Error();
}

}  // namespace nolt::loader
