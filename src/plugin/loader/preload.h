// The preloaded plug-ins: the plug-ins built into the program, which the
// plug-in loader loads before it looks at the repository's "plugins"
// directory, and the block decoder registry that codec plug-ins are
// injected into. Both belong to layers above the loader, so the program
// hands them down once at start (main.cc calls Preload) before any loader
// is made; the loader itself knows neither.
//
// Safe for concurrent use; Preload is meant to be called once, at start.
#ifndef NOLT_PLUGIN_LOADER_PRELOAD_H_
#define NOLT_PLUGIN_LOADER_PRELOAD_H_

#include <vector>

#include "plugin/plugin.h"

namespace nolt {
class BlockDecoder;  // format/block_decoder.h
}  // namespace nolt

namespace nolt::loader {

// Sets the preload list (in loading order) and the registry for codec
// plug-ins, replacing what an earlier call set.
void Preload(std::vector<plugin::PluginPtr> plugins, BlockDecoder* decoders);

// The preload list; empty before Preload.
std::vector<plugin::PluginPtr> PreloadPlugins();

// The registry for codec plug-ins; null before Preload.
BlockDecoder* PreloadedBlockDecoders();

}  // namespace nolt::loader

#endif  // NOLT_PLUGIN_LOADER_PRELOAD_H_
