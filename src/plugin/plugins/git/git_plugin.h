// The git codec plug-in ("weft-git"): when the loader injects it, the git
// object decoder is registered for the codec git-raw (0x78) and the raw and
// zlib git input parsers join the input parser table under the format
// "git". Stateless; safe for concurrent use.
#ifndef NOLT_PLUGIN_PLUGINS_GIT_GIT_PLUGIN_H_
#define NOLT_PLUGIN_PLUGINS_GIT_GIT_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/weft.h"

namespace nolt::plugin {

class GitPlugin final : public PluginWEFT {
 public:
  Error Init(const Environment& env) override;
  std::string Name() const override { return "weft-git"; }
  std::string Version() const override { return "0.0.1"; }
  Error RegisterBlockDecoders(BlockDecoder& decoders) override;
  Error RegisterInputEncParsers(InputEncParsers& parsers) override;
};

// One git object from its uncompressed bytes. The hash asked for must be
// unset (-1) or SHA-1 ("unsupported mhType %d"), its length unset or 20
// ("invalid mhLen %d").
Error ParseRawGit(std::string_view input, int64_t mh_type, int mh_len,
                  std::vector<std::shared_ptr<const Node>>* nodes);

// ParseRawGit of the inflated zlib stream, as git keeps loose objects.
Error ParseZlibGit(std::string_view input, int64_t mh_type, int mh_len,
                   std::vector<std::shared_ptr<const Node>>* nodes);

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_PLUGINS_GIT_GIT_PLUGIN_H_
