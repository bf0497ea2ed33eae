#include "migration/move/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "migration/blocks.h"
#include "migration/fixture.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::ConsoleCapture;
using testing::CidV1;
using testing::ObservedStore;
using testing::TempDir;
using testing::V11Key;
using testing::V12Key;

// The replay on the generic path: the backup file's lines become pairs,
// the pool moves them, and in reverse the producer's pairs follow.
class ReplayTest : public ::testing::Test {
 protected:
  // Three listed blocks, stored under their version-11 keys (forward) or
  // version-12 keys (reverse), and the backup file that lists them.
  void Prepare(bool reverse) {
    for (int i = 0; i < 3; i++) {
      const Cid c = CidV1("block " + std::to_string(i));
      ASSERT_FALSE(store_->Put(reverse ? V12Key(c) : V11Key(c), "v" + std::to_string(i)));
      if (!reverse) store_->Watch(V11Key(c), V12Key(c));
      listed_.push_back(c);
    }
    std::string text;
    for (const Cid& c : listed_) text += V11Key(c).String() + "\n\n";  // empty lines are skipped
    dir_.Write("list", text);
  }

  ReplayOptions Options(bool reverse) {
    ReplayOptions o;
    o.path = dir_.File("list");
    o.store = store_;
    o.reverse = reverse;
    return o;
  }

  TempDir dir_;
  std::shared_ptr<ObservedStore> store_ = std::make_shared<ObservedStore>();
  std::vector<Cid> listed_;
};

TEST_F(ReplayTest, ForwardMovesEveryListedValue) {
  Prepare(/*reverse=*/false);
  ConsoleCapture console;
  ReplayOptions o = Options(false);
  bool asked = false;
  o.more_pairs = [&](Channel<Swap>*) {
    asked = true;  // only a reverse replay has pairs after the last line
    return Error();
  };
  ReplayCounts done;
  ASSERT_FALSE(ReplayBackupFile(o, &done)) << console.text();
  EXPECT_FALSE(asked);
  EXPECT_EQ(done.total, 3u);
  EXPECT_EQ(done.lines, 3u);
  for (size_t i = 0; i < listed_.size(); i++) {
    EXPECT_FALSE(store_->Contains(V11Key(listed_[i]))) << i;
    EXPECT_EQ(store_->Value(V12Key(listed_[i])), "v" + std::to_string(i)) << i;
  }
  EXPECT_EQ(console.Count("3 CidV1s swapped to multihashes"), 1u) << console.text();
  EXPECT_TRUE(store_->violations().empty()) << store_->violations().front();
}

// Reverse: the pairs of the producer (the sweep) follow the listed ones
// through the same pool, and its failure fails the replay after every
// pair it sent was copied.
TEST_F(ReplayTest, ReverseCopiesTheListedPairsThenTheProducers) {
  const Cid extra = CidV1("reachable only");
  struct Case {
    const char* name;
    Error producer_err;
  } cases[] = {{"producer succeeds", Error()},
               {"producer fails", Error::New("the walk failed")}};
  for (const Case& c : cases) {
    store_ = std::make_shared<ObservedStore>();
    listed_.clear();
    Prepare(/*reverse=*/true);
    ASSERT_FALSE(store_->Put(V12Key(extra), "extra"));
    ConsoleCapture console;
    ReplayOptions o = Options(true);
    o.more_pairs = [&](Channel<Swap>* pairs) {
      EXPECT_TRUE(pairs->Send(Swap{V11Key(extra), V12Key(extra)}));
      return c.producer_err;
    };
    ReplayCounts done;
    Error err = ReplayBackupFile(o, &done);
    EXPECT_EQ(err, c.producer_err) << c.name << ": " << err.message();
    EXPECT_EQ(done.total, 4u) << c.name;
    EXPECT_EQ(done.lines, 3u) << c.name;
    EXPECT_EQ(store_->Value(V11Key(extra)), "extra") << c.name;
    for (size_t i = 0; i < listed_.size(); i++) {
      EXPECT_EQ(store_->Value(V11Key(listed_[i])), "v" + std::to_string(i)) << c.name;
      EXPECT_TRUE(store_->Contains(V12Key(listed_[i]))) << c.name;
    }
    if (c.producer_err.ok()) {
      EXPECT_EQ(console.Count("4 multihashes swapped to CidV1s"), 1u) << console.text();
    } else {
      EXPECT_EQ(console.CountContaining("ERROR: the walk failed"), 1u) << console.text();
      EXPECT_EQ(console.CountContaining("swapped"), 0u) << console.text();
    }
  }
}

// A line that is not a block key stops the reading: the lines before it
// are moved, the run fails, and the line is named.
TEST_F(ReplayTest, LineThatDoesNotParseFailsTheReplay) {
  Prepare(/*reverse=*/false);
  dir_.Write("list", V11Key(listed_[0]).String() + "\n/blocks/NOTACID\n" +
                         V11Key(listed_[1]).String() + "\n");
  ConsoleCapture console;
  ReplayCounts done;
  Error err = ReplayBackupFile(Options(false), &done);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("line 2: ")) << err.message();
  EXPECT_EQ(console.Count("ERROR: could not parse cid from backup file: " + err.message()), 1u)
      << console.text();
  EXPECT_EQ(done.total, 1u);
  EXPECT_TRUE(store_->Contains(V12Key(listed_[0])));
  EXPECT_TRUE(store_->Contains(V11Key(listed_[1])));
  EXPECT_EQ(console.CountContaining("swapped"), 0u);
}

// Cancelled before it starts: no pair is moved and the context's error
// comes back without a line of the replay's own.
TEST_F(ReplayTest, CancelledReplayMovesNothing) {
  Prepare(/*reverse=*/false);
  ConsoleCapture console;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ReplayOptions o = Options(false);
  o.move.ctx = ctx;
  ReplayCounts done;
  Error err = ReplayBackupFile(o, &done);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_EQ(done.total, 0u);
  EXPECT_EQ(done.lines, 3u);  // counted for the closing line
  for (const Cid& c : listed_) EXPECT_TRUE(store_->Contains(V11Key(c)));
  EXPECT_EQ(console.CountContaining("swapped"), 0u) << console.text();
}

}  // namespace
}  // namespace nolt::migration
