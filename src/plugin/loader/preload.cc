/*
 * Keeps the preload list and the decoder registry pointer in one object that is never destroyed,
 * and sets both under one lock.
 */
#include "plugin/loader/preload.h"

#include <mutex>

namespace nolt::loader {

namespace {

struct Preloaded {
  std::mutex mu;
  std::vector<plugin::PluginPtr> plugins;
  BlockDecoder* decoders = nullptr;
};

Preloaded& State() {
  static Preloaded* s = new Preloaded;
  return *s;
}

}  // namespace

void Preload(std::vector<plugin::PluginPtr> plugins, BlockDecoder* decoders) {
  Preloaded& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.plugins = std::move(plugins);
  s.decoders = decoders;
}

std::vector<plugin::PluginPtr> PreloadPlugins() {
  Preloaded& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  // Copied under the lock, so a later Preload does not change the caller's list.
  return s.plugins;
}

BlockDecoder* PreloadedBlockDecoders() {
  Preloaded& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.decoders;
}

}  // namespace nolt::loader
