// Plugin: an extension of the node, loaded by the plug-in loader
// (plugin/loader/loader.h). Every plug-in has a name and a version and is
// initialised once with its Environment; what else it does depends on the
// kinds it implements (plugin/datastore.h, plugin/weft.h, plugin/tracer.h).
// A plug-in may implement several kinds; each kind derives virtually from
// Plugin, so that one object has a single Plugin part.
//
// The loader calls a plug-in from one thread at a time.
#ifndef NOLT_PLUGIN_PLUGIN_H_
#define NOLT_PLUGIN_PLUGIN_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "config/value.h"

namespace nolt::plugin {

// What a plug-in gets when it is initialised.
struct Environment {
  std::string repo;      // the repository directory
  config::Value config;  // the plug-in's "Config" from the config file; null when none
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual Error Init(const Environment& env) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Version() const = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_PLUGIN_H_
