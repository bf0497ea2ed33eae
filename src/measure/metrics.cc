/*
 * Keeps one process-wide factory behind a mutex. New asks it for a creator, or falls back to
 * NopCreator when none is set, so callers without a factory still get metric objects they can
 * call.
 */
#include "measure/metrics.h"

#include <mutex>

namespace nolt::metrics {

namespace {

class NopCounter : public Counter {
 public:
  void Inc() override {}
};
class NopHistogram : public Histogram {
 public:
  void Observe(double) override {}
};
class NopGauge : public Gauge {
 public:
  void Set(double) override {}
  void Add(double) override {}
};
class NopSummary : public Summary {
 public:
  void Observe(double) override {}
};

class NopCreator : public Creator {
 public:
  // The metrics:: qualifier is needed because the methods here hide the types of the same name.
  std::shared_ptr<metrics::Counter> Counter() override { return std::make_shared<NopCounter>(); }
  std::shared_ptr<metrics::Histogram> Histogram(const std::vector<double>&) override {
    return std::make_shared<NopHistogram>();
  }
  std::shared_ptr<metrics::Gauge> Gauge() override { return std::make_shared<NopGauge>(); }
  std::shared_ptr<metrics::Summary> Summary() override { return std::make_shared<NopSummary>(); }
};

std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Factory>& CurrentFactory() {
  static std::shared_ptr<Factory> f;
  return f;
}

}  // namespace

std::unique_ptr<Creator> New(std::string_view name, std::string_view help) {
  // The copy keeps the factory alive if Inject replaces it meanwhile, and lets f->New run without
  // holding the lock.
  std::shared_ptr<Factory> f;
  {
    std::lock_guard<std::mutex> l(FactoryMu());
    f = CurrentFactory();
  }
  if (f) return f->New(name, help);
  return std::make_unique<NopCreator>();
}

void Inject(std::shared_ptr<Factory> factory) {
  std::lock_guard<std::mutex> l(FactoryMu());
  CurrentFactory() = std::move(factory);
}

}  // namespace nolt::metrics
