// The preloaded plug-ins: the plug-ins built into the tool, which the
// plug-in loader loads before it looks at the repository's "plugins"
// directory. The list is an explicit table (preload.cc) rather than
// self-registering objects, which a static library would drop.
#ifndef NOLT_PLUGIN_LOADER_PRELOAD_H_
#define NOLT_PLUGIN_LOADER_PRELOAD_H_

#include <vector>

#include "plugin/plugin.h"

namespace nolt::loader {

// Fresh instances of the preloaded plug-ins, in loading order: the git
// codec, then the badgerds, flatfs and levelds datastore plug-ins.
std::vector<plugin::PluginPtr> PreloadPlugins();

}  // namespace nolt::loader

#endif  // NOLT_PLUGIN_LOADER_PRELOAD_H_
