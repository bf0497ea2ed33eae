// PluginLoader: loads the node's plug-ins (the preloaded ones and whatever
// the repository's "plugins" directory holds), initialises them with their
// settings from the config file, and injects them into the process-wide
// registries: codec plug-ins into the block decoder registry and the input
// parser table, tracer plug-ins as the global tracer, datastore plug-ins
// into the datastore description registry.
//
// The loader moves through its states in one direction (Loading,
// Initializing, Initialized, Injecting, Injected; Failed after a failed
// step) and every step checks the state it starts from. Run it once per
// process: the registries it fills refuse a second injection. Not safe for
// concurrent use.
#ifndef NOLT_PLUGIN_LOADER_LOADER_H_
#define NOLT_PLUGIN_LOADER_LOADER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "config/config.h"
#include "plugin/plugin.h"

namespace nolt {
class BlockDecoder;  // format/block_decoder.h
}  // namespace nolt

namespace nolt::loader {

// The loader's states. Starting, Started, Closing and Closed belong to the
// node's own life and are never entered here.
enum class LoaderState : int {
  kLoading = 0,
  kInitializing = 1,
  kInitialized = 2,
  kInjecting = 3,
  kInjected = 4,
  kStarting = 5,
  kStarted = 6,
  kClosing = 7,
  kClosed = 8,
  kFailed = 9,
};

// "Loading", "Initializing", ..., "Failed"; "Unknown" for other values.
std::string StateText(LoaderState state);

class PluginLoader {
 public:
  // An empty loader in state Loading for the repository directory `repo`,
  // with the plug-in settings of `cfg`, injecting codec plug-ins into
  // `decoders` (none: injecting a codec plug-in fails). NewPluginLoader
  // below is the usual way to get one.
  // The plug-ins directory is read through `fs`, which must outlive this.
  PluginLoader(std::string repo, config::PluginsSection cfg, BlockDecoder* decoders = nullptr,
               FileSystem& fs = PosixFileSystem());

  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Adds a plug-in (state Loading only). A second plug-in of the same name
  // fails; a plug-in disabled in the settings is skipped with an info line
  // on the "plugin/loader" logger.
  Error Load(const plugin::PluginPtr& pl);

  // Walks `dir` for plug-in files (state Loading only). A missing directory
  // loads nothing. Sub-directories and non-executable files only produce
  // log lines; an executable file ends the walk with
  // "loading plugin %s: unsupported platform linux", since this system opens
  // no plug-in binaries. Nothing found there is ever executed.
  Error LoadDirectory(const std::string& dir);

  // Calls Init on every loaded plug-in (Loading -> Initialized). The first
  // failure is returned and leaves the loader Failed.
  Error Initialize();

  // Injects every loaded plug-in into the registries (Initialized ->
  // Injected). The first failure is returned and leaves the loader Failed.
  Error Inject();

  LoaderState state() const { return state_; }
  // The loaded plug-ins by name.
  const std::map<std::string, plugin::PluginPtr>& plugins() const { return plugins_; }

 private:
  Error AssertState(LoaderState want) const;
  Error Transition(LoaderState from, LoaderState to);

  LoaderState state_ = LoaderState::kLoading;
  std::map<std::string, plugin::PluginPtr> plugins_;
  std::vector<plugin::PluginPtr> started_;  // started by the node; unused here
  config::PluginsSection config_;
  std::string repo_;
  BlockDecoder* decoders_;
  FileSystem& fs_;
};

// A loader for the repository directory `repo`: reads the plug-in settings
// from its "config" (a missing file means no settings; any other failure
// of reading it is returned), loads `preload` in its order and then the
// "plugins" directory of the repository. Codec plug-ins are injected into
// `decoders`.
Error NewPluginLoader(const std::string& repo, const std::vector<plugin::PluginPtr>& preload,
                      BlockDecoder* decoders, std::unique_ptr<PluginLoader>* out);

// The same with what the program handed down at start (preload.h).
Error NewPluginLoader(const std::string& repo, std::unique_ptr<PluginLoader>* out);

}  // namespace nolt::loader

#endif  // NOLT_PLUGIN_LOADER_LOADER_H_
