#include "plugin/plugins/builtin.h"

// Each built-in plug-in adds its header below and one line to the table,
// in the order given by the table's comments. Keep the blank lines between
// the slots: they let the entries land independently.

// git codec plug-in
#include "plugin/plugins/git/git_plugin.h"

// badgerds plug-in
#include "plugin/plugins/badgerds/badgerds.h"

// flatfs plug-in
#include "plugin/plugins/flatfs/flatfs_plugin.h"

// levelds plug-in
#include "plugin/plugins/levelds/levelds.h"

namespace nolt::plugin {

std::vector<PluginPtr> BuiltinPlugins() {
  std::vector<PluginPtr> list;

  // 1. git codec
  list.push_back(std::make_shared<GitPlugin>());

  // 2. badgerds
  list.push_back(std::make_shared<plugins::BadgerdsPlugin>());

  // 3. flatfs
  list.push_back(std::make_shared<FlatfsPlugin>());

  // 4. levelds
  list.push_back(std::make_shared<plugins::LeveldsPlugin>());

  return list;
}

}  // namespace nolt::plugin
