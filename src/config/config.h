// The repository's configuration file "config": the record it holds, the
// reader, and the repository root path.
//
// Only the datastore description (Datastore.Spec) and the plug-in settings
// (Plugins.Plugins) are used here; the other fields are read so that a
// value of the wrong JSON type is reported like the node reports it.
// Load and Path are safe for concurrent use; ConfigAt serialises itself.
#ifndef NOLT_CONFIG_CONFIG_H_
#define NOLT_CONFIG_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filesystem.h"
#include "config/value.h"

namespace nolt::config {

// The "Datastore" section.
struct DatastoreSection {
  std::string storage_max;
  int64_t storage_gc_watermark = 0;
  std::string gc_period;
  std::string type;
  std::string path;
  bool no_sync = false;
  Value params;  // kept unparsed; null when absent
  Value spec;    // the datastore description: an object, or null when absent
  bool hash_on_read = false;
  int64_t bloom_filter_size = 0;
};

// The settings of one plug-in in the "Plugins" section.
struct PluginSetting {
  bool disabled = false;  // true keeps the plug-in from being loaded
  Value config;           // handed to the plug-in's Init; null when absent
};

// The "Plugins" section: settings by plug-in name (matched exactly).
struct PluginsSection {
  std::map<std::string, PluginSetting> plugins;
};

// The configuration record. Sections the tool has no use for are not kept,
// except the node identity, which is kept unparsed.
struct Config {
  Value identity;
  DatastoreSection datastore;
  PluginsSection plugins;
};

// The config file name inside a repository directory.
inline constexpr std::string_view kConfigFileName = "config";

// The default repository root when no directory is given and NOLT_PATH is
// unset or empty; a leading "~" stands for the home directory.
inline constexpr std::string_view kDefaultPathRoot = "~/.nolt";
inline constexpr std::string_view kEnvDir = "NOLT_PATH";

// Returned by Load when the file does not exist:
// "nolt not initialized, please run 'nolt init'".
extern const Error ErrNotInitialized;

// Reads the configuration record from the file at `path`. Only the first
// JSON value of the file is read. A missing file gives ErrNotInitialized,
// other open errors are returned as they are, and bad JSON or a value of
// the wrong type fails with "failure to decode config: %s".
Error Load(const std::string& path, Config* out, FileSystem& fs = PosixFileSystem());

// The directory joined with the file name. An empty directory means the
// default repository root: $NOLT_PATH when not empty, else "~/.nolt" below
// the home directory (a failure to find the home directory is returned).
Error Path(std::string_view dir, std::string_view file, std::string* out);

// Load of Path(dir, "config"), under one process-wide lock.
Error ConfigAt(std::string_view dir, Config* out);

}  // namespace nolt::config

#endif  // NOLT_CONFIG_CONFIG_H_
