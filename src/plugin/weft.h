// PluginWEFT: a codec plug-in. When the loader injects it, it adds its
// block decoders to the process-wide block decoder registry
// (format/block_decoder.h) and its input parsers to the process-wide input
// parser table (plugin/input_parsers.h).
#ifndef NOLT_PLUGIN_WEFT_H_
#define NOLT_PLUGIN_WEFT_H_

#include "plugin/input_parsers.h"
#include "plugin/plugin.h"

namespace nolt {
class BlockDecoder;  // format/block_decoder.h
}  // namespace nolt

namespace nolt::plugin {

class PluginWEFT : public virtual Plugin {
 public:
  virtual Error RegisterBlockDecoders(BlockDecoder& decoders) = 0;
  virtual Error RegisterInputEncParsers(InputEncParsers& parsers) = 0;
};

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_WEFT_H_
