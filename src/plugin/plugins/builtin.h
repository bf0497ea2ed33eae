// The plug-ins built into the program, for the loader's preload list: the
// git codec plug-in, then the badgerds, flatfs and levelds datastore
// plug-ins, in this order. The list is an explicit table rather than
// self-registering objects, which a static library would drop.
#ifndef NOLT_PLUGIN_PLUGINS_BUILTIN_H_
#define NOLT_PLUGIN_PLUGINS_BUILTIN_H_

#include <vector>

#include "plugin/plugin.h"

namespace nolt::plugin {

// Fresh instances, in loading order.
std::vector<PluginPtr> BuiltinPlugins();

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_PLUGINS_BUILTIN_H_
