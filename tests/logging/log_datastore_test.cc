/*
 * A map datastore is wrapped in the logging one, each operation is called once, and the captured
 * standard error is compared with the exact lines expected. The order of the calls has to match
 * the order of the expected list, because lines are compared by position. A second test checks the
 * default name and what the wrapper reports about itself.
 */
#include "logging/log_datastore.h"

#include <gtest/gtest.h>


#include "datastore/map_datastore.h"

namespace nolt::logging {
namespace {

TEST(LogDatastoreTest, LinesPerOperation) {
  auto ds = NewLogDatastore(NewMapDatastore(), "L");
  // The capture has to start before the first operation, or its line would be missing from the
  // text.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ds->Put(RawKey("/a"), "v").ok());
  std::string v;
  ASSERT_TRUE(ds->Get(RawKey("/a"), &v).ok());
  bool has;
  ASSERT_TRUE(ds->Has(RawKey("/a"), &has).ok());
  int64_t size;
  ASSERT_TRUE(ds->GetSize(RawKey("/a"), &size).ok());
  ASSERT_TRUE(ds->Delete(RawKey("/a")).ok());
  ASSERT_TRUE(ds->Sync(RawKey("/")).ok());
  uint64_t du;
  ASSERT_TRUE(ds->DiskUsage(&du).ok());
  query::Query q;
  q.prefix = "/p";
  q.keys_only = true;
  q.offset = 2;
  query::ResultsPtr r;
  ASSERT_TRUE(ds->Query(q, &r).ok());
  std::unique_ptr<Batch> b;
  ASSERT_TRUE(ds->Batch(&b).ok());
  ASSERT_TRUE(b->Put(RawKey("/b"), "v").ok());
  ASSERT_TRUE(b->Delete(RawKey("/b")).ok());
  ASSERT_TRUE(b->Commit().ok());
  ASSERT_TRUE(ds->Check().ok());  // forwarded without a line
  ASSERT_TRUE(ds->Close().ok());
  std::string out = testing::internal::GetCapturedStderr();

  // The single query accounts for six of these lines, one for the call and five for its settings.
  const char* want[] = {
      "L: Put /a",          "L: Get /a",         "L: Has /a",         "L: GetSize /a",
      "L: Delete /a",       "L: Sync /",         "L: DiskUsage",      "L: Query",
      "L: q.Prefix: /p",    "L: q.KeysOnly: true", "L: q.Filters: 0",  "L: q.Orders: 0",
      "L: q.Offset: 2",     "L: Batch",          "L: BatchPut /b",    "L: BatchDelete /b",
      "L: BatchCommit",     "L: Close",
  };
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(want)) << out;
  // "yyyy/mm/dd hh:mm:ss " in front of every line.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  auto stamped = [&](const std::string& line) {
    // A line shorter than the stamp is rejected here, so the loop never reads past its end.
    if (line.size() < shape.size()) return false;
    for (size_t k = 0; k < shape.size(); k++) {
      const bool digit = line[k] >= '0' && line[k] <= '9';
      if (shape[k] == 'd' ? !digit : line[k] != shape[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_TRUE(stamped(lines[i])) << lines[i];
    // The stamp is 20 characters long, including its trailing space, so the message starts at
    // index 20.
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

TEST(LogDatastoreTest, DefaultNameAndBatchSupport) {
  auto ds = NewLogDatastore(NewMapDatastore(), "");
  EXPECT_EQ(ds->name(), "LogDatastore");
  EXPECT_EQ(ds->Inspect().kind, "log");
  EXPECT_EQ(ds->Children().size(), 1u);
}

}  // namespace
}  // namespace nolt::logging
