// The metrics facility: named counters, histograms, gauges and summaries.
// Unless a Factory has been injected, every metric does nothing, so code
// can always measure and the measurements cost almost nothing. The tool
// injects none; tests inject a recording factory. Safe for concurrent use
// (implementations must be too).
#ifndef NOLT_MEASURE_METRICS_H_
#define NOLT_MEASURE_METRICS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::metrics {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc() = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Observe(double v) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Set(double v) = 0;
  virtual void Add(double v) = 0;
};

class Summary {
 public:
  virtual ~Summary() = default;
  virtual void Observe(double v) = 0;
};

// Makes the metrics of one name and help text.
class Creator {
 public:
  virtual ~Creator() = default;
  virtual std::shared_ptr<metrics::Counter> Counter() = 0;
  virtual std::shared_ptr<metrics::Histogram> Histogram(const std::vector<double>& buckets) = 0;
  virtual std::shared_ptr<metrics::Gauge> Gauge() = 0;
  virtual std::shared_ptr<metrics::Summary> Summary() = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::unique_ptr<Creator> New(std::string_view name, std::string_view help) = 0;
};

// A creator from the injected factory, or one whose metrics do nothing.
std::unique_ptr<Creator> New(std::string_view name, std::string_view help);

// Replaces the factory (nullptr restores the do-nothing default). Metrics
// made before keep their implementation.
void Inject(std::shared_ptr<Factory> factory);

}  // namespace nolt::metrics

#endif  // NOLT_MEASURE_METRICS_H_
