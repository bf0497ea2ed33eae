/*
 * Checks the measuring datastore wrapper through a fake metrics factory that keeps what it is
 * given in memory. The fixture injects the factory, a test wraps a map store with New, and calls
 * on the wrapper then reach the recorded metrics through the counters and histograms the factory
 * handed out. Tests read those records back by full metric name, such as "m.get_total". The
 * factory has to be in place before New runs, and one test outside the fixture checks that the
 * wrapper still passes data through with no recorder injected.
 */
#include "measure/measure.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "datastore/map_datastore.h"

namespace nolt::measure {
namespace {

// A metrics factory that records every metric it made, by name.
class Recording : public metrics::Factory {
 public:
  struct Metric {
    std::string help;
    int count = 0;
    std::vector<double> observed;
    std::vector<double> buckets;
  };

  // Asking twice for a name gives the same record, so counts go on instead of starting again. The
  // address of the record can be handed out because a std::map never moves its elements when
  // others are inserted.
  std::unique_ptr<metrics::Creator> New(std::string_view name, std::string_view help) override {
    std::lock_guard<std::mutex> l(mu);
    Metric& m = metrics[std::string(name)];
    m.help = help;
    return std::make_unique<Creator>(this, &m);
  }

  class Creator : public metrics::Creator {
   public:
    Creator(Recording* r, Metric* m) : r_(r), m_(m) {}
    std::shared_ptr<metrics::Counter> Counter() override { return std::make_shared<C>(r_, m_); }
    std::shared_ptr<metrics::Histogram> Histogram(const std::vector<double>& b) override {
      m_->buckets = b;
      return std::make_shared<H>(r_, m_);
    }
    // Null is enough for gauges and summaries: the metrics checked here are counters and
    // histograms.
    std::shared_ptr<metrics::Gauge> Gauge() override { return nullptr; }
    std::shared_ptr<metrics::Summary> Summary() override { return nullptr; }

   private:
    // Borrowed pointers, here and in the counter and histogram below. They stay valid because the
    // recorder is a fixture member and outlives the stores, which are locals of the test bodies.
    Recording* r_;
    Metric* m_;
  };
  struct C : metrics::Counter {
    C(Recording* r, Metric* m) : r(r), m(m) {}
    void Inc() override {
      std::lock_guard<std::mutex> l(r->mu);
      m->count++;
    }
    Recording* r;
    Metric* m;
  };
  struct H : metrics::Histogram {
    H(Recording* r, Metric* m) : r(r), m(m) {}
    void Observe(double v) override {
      std::lock_guard<std::mutex> l(r->mu);
      m->observed.push_back(v);
    }
    Recording* r;
    Metric* m;
  };

  std::mutex mu;
  std::map<std::string, Metric> metrics;
};

class MeasureTest : public testing::Test {
 protected:
  // Must come before New, which asks for its metrics while it builds the store: the names test
  // finds them without making a single call.
  void SetUp() override { metrics::Inject(rec); }
  // The factory is global state, so it is taken out again; otherwise later tests would go on
  // recording into this fixture's recorder.
  void TearDown() override { metrics::Inject(nullptr); }
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
};

TEST_F(MeasureTest, NamesAndHelpTexts) {
  auto ds = New("flatfs.datastore", NewMapDatastore());
  struct Case {
    const char* name;
    const char* help;
  } cases[] = {
      {"flatfs.datastore.put_total", "Total number of Datastore.Put calls"},
      {"flatfs.datastore.put.errors_total", "Number of errored Datastore.Put calls"},
      {"flatfs.datastore.put.latency_seconds", "Latency distribution of Datastore.Put calls"},
      {"flatfs.datastore.put.size_bytes", "Size distribution of stored byte slices"},
      {"flatfs.datastore.get.size_bytes", "Size distribution of retrieved byte slices"},
      {"flatfs.datastore.gc_total", "Total number of Datastore.CollectGarbage calls"},
      {"flatfs.datastore.du.latency_seconds", "Latency distribution of Datastore.DiskUsage calls"},
      {"flatfs.datastore.getsize.errors_total", "Number of errored Datastore.GetSize calls"},
      {"flatfs.datastore.batchput.size_bytes", "Size distribution of byte slices put into batches"},
      {"flatfs.datastore.batchcommit_total", "Total number of Batch.Commit calls"},
      {"flatfs.datastore.batchdelete.errors_total", "Number of errored Batch.Delete calls"},
      {"flatfs.datastore.sync_total", "Total number of Datastore.Sync calls"},
      {"flatfs.datastore.query_total", "Total number of Datastore.Query calls"},
      {"flatfs.datastore.check_total", "Total number of Datastore.Check calls"},
      {"flatfs.datastore.scrub_total", "Total number of Datastore.Scrub calls"},
      {"flatfs.datastore.has_total", "Total number of Datastore.Has calls"},
      {"flatfs.datastore.delete_total", "Total number of Datastore.Delete calls"},
  };
  for (const Case& c : cases) {
    // Looked up with contains first, since operator[] would insert an empty record for a wrong
    // name and also spoil the size check below.
    ASSERT_TRUE(rec->metrics.contains(c.name)) << c.name;
    EXPECT_EQ(rec->metrics[c.name].help, c.help);
  }
  // Fourteen operations have a call count, an error count and a latency each, and put, get and
  // batchput add a size: 14 * 3 + 3 = 45.
  EXPECT_EQ(rec->metrics.size(), 14u * 3 + 3);
  EXPECT_EQ(rec->metrics["flatfs.datastore.put.latency_seconds"].buckets,
            (std::vector<double>{0.0001, 0.001, 0.01, 0.1, 1}));
  // Each bound is 64 times the one before, from 64 bytes to 16 MiB.
  EXPECT_EQ(rec->metrics["flatfs.datastore.put.size_bytes"].buckets,
            (std::vector<double>{64, 4096, 262144, 16777216}));
}

TEST_F(MeasureTest, CountsCallsErrorsAndSizes) {
  auto ds = New("m", NewMapDatastore());
  ASSERT_TRUE(ds->Put(RawKey("/a"), "12345").ok());
  std::string v;
  ASSERT_TRUE(ds->Get(RawKey("/a"), &v).ok());
  EXPECT_EQ(ds->Get(RawKey("/missing"), &v), ErrNotFound);
  int64_t size;
  EXPECT_EQ(ds->GetSize(RawKey("/missing"), &size), ErrNotFound);
  // One hit and one miss: a miss counts as a call and has its latency observed, but adds no size,
  // so the get sizes below hold just the 5 bytes of "12345".
  EXPECT_EQ(rec->metrics["m.get_total"].count, 2);
  EXPECT_EQ(rec->metrics["m.get.errors_total"].count, 0);  // not found is no error
  EXPECT_EQ(rec->metrics["m.getsize.errors_total"].count, 0);
  EXPECT_EQ(rec->metrics["m.get.latency_seconds"].observed.size(), 2u);
  EXPECT_EQ(rec->metrics["m.put.size_bytes"].observed, (std::vector<double>{5}));
  EXPECT_EQ(rec->metrics["m.get.size_bytes"].observed, (std::vector<double>{5}));

  std::unique_ptr<Batch> b;
  ASSERT_TRUE(ds->Batch(&b).ok());
  ASSERT_TRUE(b->Put(RawKey("/b"), "xy").ok());
  ASSERT_TRUE(b->Commit().ok());
  // Writes through a batch have metrics of their own, apart from those of a direct Put.
  EXPECT_EQ(rec->metrics["m.batchput_total"].count, 1);
  EXPECT_EQ(rec->metrics["m.batchput.size_bytes"].observed, (std::vector<double>{2}));
  EXPECT_EQ(rec->metrics["m.batchcommit_total"].count, 1);
  EXPECT_TRUE(ds->Check().ok());  // the map store offers no check
  EXPECT_EQ(rec->metrics["m.check_total"].count, 1);
  // Starts at 1 so that the 0 expected below proves that the call wrote the result.
  uint64_t du = 1;
  EXPECT_TRUE(ds->DiskUsage(&du).ok());
  EXPECT_EQ(du, 0u);
  EXPECT_EQ(ds->Inspect().kind, "measure");
  EXPECT_EQ(ds->Inspect().children.at(0), ds->backend());
}

// A plain TEST, not the fixture, so nothing is injected here; a hit, a miss and a put must behave
// as on the bare map store.
TEST(MeasureDefaultTest, TransparentWithoutMetrics) {
  auto ds = New("x", NewMapDatastore());
  std::string v;
  EXPECT_EQ(ds->Get(RawKey("/missing"), &v), ErrNotFound);
  ASSERT_TRUE(ds->Put(RawKey("/a"), "v").ok());
  ASSERT_TRUE(ds->Get(RawKey("/a"), &v).ok());
  EXPECT_EQ(v, "v");
}

}  // namespace
}  // namespace nolt::measure
