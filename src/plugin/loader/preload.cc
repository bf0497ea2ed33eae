#include "plugin/loader/preload.h"

// Each built-in plug-in adds its header below and one line to the table,
// in the order given by the table's comments. Keep the blank lines between
// the slots: they let the entries land independently.

// git codec plug-in

// badgerds plug-in

// flatfs plug-in

// levelds plug-in

namespace nolt::loader {

std::vector<plugin::PluginPtr> PreloadPlugins() {
  std::vector<plugin::PluginPtr> list;

  // 1. git codec

  // 2. badgerds

  // 3. flatfs

  // 4. levelds

  return list;
}

}  // namespace nolt::loader
