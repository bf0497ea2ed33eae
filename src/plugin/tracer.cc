/*
 * Keeps one process-wide tracer pointer behind a mutex; both are allocated on first use and never
 * freed, so they stay usable while static objects are destroyed at exit.
 */
#include "plugin/tracer.h"

#include <mutex>
#include <utility>

namespace nolt::plugin {

namespace {
std::mutex& TracerMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<Tracer>& TracerSlot() {
  static auto* slot = new std::shared_ptr<Tracer>;
  return *slot;
}
}  // namespace

std::shared_ptr<Tracer> GlobalTracer() {
  std::lock_guard<std::mutex> lock(TracerMutex());
  return TracerSlot();
}

void SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard<std::mutex> lock(TracerMutex());
  TracerSlot() = std::move(tracer);
}

}  // namespace nolt::plugin
