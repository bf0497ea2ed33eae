// PluginTracer: a plug-in that provides the process's tracer. When the
// loader injects it, the tracer it returns becomes the global tracer.
// Tracer is the (empty) interface such a tracer implements; the tool
// itself records no traces.
//
// SetGlobalTracer and GlobalTracer are safe for concurrent use.
#ifndef NOLT_PLUGIN_TRACER_H_
#define NOLT_PLUGIN_TRACER_H_

#include <memory>

#include "plugin/plugin.h"

namespace nolt::plugin {

class Tracer {
 public:
  virtual ~Tracer() = default;
};

class PluginTracer : public virtual Plugin {
 public:
  virtual Error InitTracer(std::shared_ptr<Tracer>* tracer) = 0;
};

// The global tracer; nullptr until a tracer plug-in was injected.
std::shared_ptr<Tracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<Tracer> tracer);

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_TRACER_H_
