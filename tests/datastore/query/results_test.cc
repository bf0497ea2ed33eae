/*
 * Tests result streams made from iterators, producer tasks and entry lists, and the operators that
 * wrap them: prefix, filter, offset, limit and order. Many tests build a source, wrap it, drain it
 * with Keys and compare one list, then check how often the source was closed. An iterator stream
 * turns into a queue stream once Next is called, so several tests run the same checks on both
 * kinds. Sources and flags are captured by reference, so they are declared before the stream and
 * outlive it. The last tests cover closing from two threads and closing before reading.
 */
#include "datastore/query/results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "datastore/query/naive.h"

namespace nolt::query {
namespace {

using namespace std::chrono_literals;

// An iterator source over fixed results that counts its closes.
struct Source {
  std::vector<Result> results;
  // Belongs to the source, not to a stream: a second Stream call would go on where the first one
  // stopped.
  size_t pos = 0;
  std::atomic<int> closes{0};

  // The returned stream holds `this`, so the Source must stay in place until the stream is
  // destroyed.
  ResultsPtr Stream(const Query& q = Query()) {
    return ResultsFromIterator(
        q,
        [this](Result* r) {
          if (pos >= results.size()) return false;
          *r = results[pos++];
          return true;
        },
        [this] {
          // A count, not a flag, so that a second close shows up in the checks.
          closes++;
          return Error();
        });
  }
};

Result Ok(std::string key) { return Result(Entry(std::move(key), "v")); }
Result Bad(const Error& err) { return Result(err); }

// Drains the stream to its end. Errors are flattened to "ERR:" plus their message and kept in
// place, so one vector comparison checks entries, errors and their order together.
std::vector<std::string> Keys(Results& r, Error* err = nullptr) {
  std::vector<std::string> keys;
  Result res;
  while (r.NextSync(&res)) keys.push_back(res.error ? "ERR:" + res.error.message() : res.key);
  if (err) *err = Error();
  return keys;
}

// A prefix matches whole path components and what lies below them: "/blocks" gives neither the key
// "/blocks" itself nor "/blocksX". A missing leading slash or an extra trailing one makes no
// difference, and "/" and "" both let everything through.
TEST(ResultsTest, NaiveQueryApplyPrefixes) {
  struct Case {
    const char* prefix;
    std::set<std::string> want;
  } cases[] = {
      {"blocks", {"/blocks/A", "/blocks/B/C"}},
      {"/blocks", {"/blocks/A", "/blocks/B/C"}},
      {"/blocks/", {"/blocks/A", "/blocks/B/C"}},
      {"/", {"/blocks", "/blocks/A", "/blocks/B/C", "/blocksX", "/a"}},
      {"", {"/blocks", "/blocks/A", "/blocks/B/C", "/blocksX", "/a"}},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries;
    for (const char* k : {"/blocks", "/blocks/A", "/blocks/B/C", "/blocksX", "/a"}) {
      entries.emplace_back(k, "");
    }
    Query q;
    q.prefix = c.prefix;
    ResultsPtr r = NaiveQueryApply(q, ResultsWithEntries(q, entries));
    std::vector<std::string> got = Keys(*r);
    // Compared as sets, so this test says nothing about the order of the results.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want) << c.prefix;
  }
}

// Runs give every result once, in order, errors included, never more than
// asked for, whichever kind of stream; an iterator stream fills each run at
// once, and the end pulls and closes its source no more.
TEST(ResultsTest, NextBatchGivesRunsInOrder) {
  std::vector<std::string> want;
  // The error sits at index 6, inside the second run of four (4 to 7), so a run has to carry on
  // past an error instead of ending there.
  for (int i = 0; i < 10; i++) want.push_back(i == 6 ? "ERR:bad" : Format("/%d", i));
  for (int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);  // 0: iterator; 1: iterator turned into a queue; 2: producer task
    Source src;
    for (int i = 0; i < 10; i++) {
      src.results.push_back(i == 6 ? Bad(Error::New("bad")) : Ok(Format("/%d", i)));
    }
    ResultsPtr r;
    if (kind == 2) {
      r = ResultsWithProcess(Query(), [&src](ProcessGroup& proc, Channel<Result>& out) {
        for (const Result& res : src.results) {
          // Send gives false once the group is closing; without the break the task would go on
          // trying to send.
          if (!out.Send(res, proc.Closing())) break;
        }
      });
    } else {
      r = src.Stream();
      // The channel itself is not needed. The call is made for its side effect, after which
      // NextBatch has to take its results from the queue.
      if (kind == 1) (void)r->Next();
    }
    std::vector<std::string> got;
    std::vector<Result> run;
    int runs = 0;
    while (r->NextBatch(&run, 4)) {
      ASSERT_FALSE(run.empty());
      ASSERT_LE(run.size(), 4u);
      if (kind == 0) {
        // Ten results in runs of at most four come as 4, 4 and 2. For the queue kinds just the
        // bounds above are checked, not the exact sizes.
        EXPECT_EQ(run.size(), runs < 2 ? 4u : 2u);
      }
      for (const Result& res : run) got.push_back(res.error ? "ERR:" + res.error.message() : res.key);
      // Emptied here so that the size checks above see one run at a time, and so that the check
      // after the loop can tell that the end added nothing.
      run.clear();
      runs++;
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(r->NextBatch(&run, 4));
    EXPECT_TRUE(run.empty());
    if (kind != 2) {
      // Checked before Close is called: reaching the end has already read the whole source and
      // closed it, and the extra NextBatch after the end changed neither number.
      EXPECT_EQ(src.pos, 10u);
      EXPECT_EQ(src.closes, 1);
    }
    EXPECT_FALSE(r->Close());
    if (kind != 2) {
      EXPECT_EQ(src.closes, 1);
    }
  }
}

// With a limit of 3 over 5 results, the source is closed as soon as the limit ends the stream,
// before anyone calls Close. The later Close must succeed without reaching the source again.
TEST(ResultsTest, LimitClosesSourceOnce) {
  Source src;
  for (int i = 0; i < 5; i++) src.results.push_back(Ok(Format("/%d", i)));
  ResultsPtr r = NaiveLimit(src.Stream(), 3);
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"/0", "/1", "/2"}));
  EXPECT_EQ(src.closes, 1);
  EXPECT_TRUE(r->Close().ok());
  EXPECT_EQ(src.closes, 1);
  EXPECT_EQ(NaiveLimit(nullptr, 0), nullptr);  // a limit of 0 is no operator
}

// This source has no end of its own, so the limit is what closes it. The error of that close has
// no caller to return to and arrives as one more result after the last entry.
TEST(ResultsTest, LimitReportsFailingClose) {
  const Error close_err = Error::New("close failed");
  ResultsPtr src = ResultsFromIterator(
      Query(), [](Result* r) { *r = Ok("/x"); return true; }, [&] { return close_err; });
  ResultsPtr r = NaiveLimit(std::move(src), 1);
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"/x", "ERR:close failed"}));
}

// With an offset of 2, "/1" is skipped first, the error passes through uncounted, "/3" is the
// second one skipped, and "/4" is the first entry given.
TEST(ResultsTest, OffsetPassesErrorsWithoutCounting) {
  const Error e = Error::New("boom");
  Source src;
  src.results = {Ok("/1"), Bad(e), Ok("/3"), Ok("/4"), Ok("/5")};
  ResultsPtr r = NaiveOffset(src.Stream(), 2);
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"ERR:boom", "/4", "/5"}));
}

TEST(ResultsTest, FilterPassesErrorsAndEndsWithSource) {
  const Error e = Error::New("boom");
  Source src;
  src.results = {Ok("/a"), Bad(e), Ok("/b"), Ok("/ab")};
  // FilterKeyPrefix compares plain bytes, so "/ab" passes for "/a", unlike the prefix of a query,
  // which stops at component borders.
  ResultsPtr r = NaiveFilter(src.Stream(), std::make_shared<FilterKeyPrefix>("/a"));
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"/a", "ERR:boom", "/ab"}));
  EXPECT_EQ(src.closes, 1);  // the iterator closed its source at the end
  EXPECT_TRUE(r->Close().ok());
  EXPECT_EQ(src.closes, 1);  // and not again
}

// The error comes first although it was second in the source: entries must wait until the source
// is read to its end, errors need not. By bytes '-' (0x2d) sorts before '/' (0x2f), so "/a-c"
// precedes "/a/b".
TEST(ResultsTest, OrderForwardsErrorsAndSortsByBytes) {
  const Error e = Error::New("boom");
  Source src;
  src.results = {Ok("/a/b"), Bad(e), Ok("/a-c"), Ok("/0")};
  ResultsPtr r = NaiveOrder(src.Stream(), {std::make_shared<OrderByKey>()});
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"ERR:boom", "/0", "/a-c", "/a/b"}));
  EXPECT_TRUE(r->Close().ok());
  EXPECT_EQ(src.closes, 1);
}

// Rest returns the first error and keeps the entries read before it, here "/1" and "/2"; "/4" is
// not delivered. The error belongs to the reading, so the Close that follows still succeeds.
TEST(ResultsTest, RestStopsAtError) {
  const Error e = Error::New("third");
  for (bool queue : {false, true}) {
    Source src;
    src.results = {Ok("/1"), Ok("/2"), Bad(e), Ok("/4")};
    ResultsPtr r = src.Stream();
    if (queue) r->Next();  // switch to the queue kind
    std::vector<Entry> entries;
    EXPECT_EQ(r->Rest(&entries), e);
    ASSERT_EQ(entries.size(), 2u) << queue;
    EXPECT_EQ(entries[1].key, "/2");
    EXPECT_FALSE(r->Close());
  }
  std::vector<Entry> none;
  ResultsPtr empty = ResultsWithEntries(Query(), {});
  Result res;
  EXPECT_FALSE(empty->NextSync(&res));
  EXPECT_TRUE(ResultsWithEntries(Query(), {})->Rest(&none).ok());
  EXPECT_TRUE(none.empty());
}

// Only the query that the stream reports is replaced. The entries are not filtered again: "/x" and
// "/y" come through although neither lies under "/b".
TEST(ResultsTest, ReplaceQuery) {
  Query a, b;
  a.prefix = "/a";
  b.prefix = "/b";
  ResultsPtr it = ResultsReplaceQuery(ResultsWithEntries(a, {Entry("/x", "")}), b);
  EXPECT_EQ(it->Query().prefix, "/b");
  EXPECT_EQ(Keys(*it), (std::vector<std::string>{"/x"}));
  ResultsPtr qr = ResultsReplaceQuery(
      ResultsWithProcess(a, [](ProcessGroup& p, Channel<Result>& out) { out.Send(Ok("/y"), p.Closing()); }),
      b);
  EXPECT_EQ(qr->Query().prefix, "/b");
  EXPECT_EQ(Keys(*qr), (std::vector<std::string>{"/y"}));
}

TEST(ResultsTest, QueueCapacities) {
  struct Case {
    bool keys_only;
    int want;
  } cases[] = {{true, 128}, {false, 1}};
  for (const Case& c : cases) {
    Query q;
    q.keys_only = c.keys_only;
    std::atomic<int> sent{0};
    std::atomic<bool> ended{false};
    ResultsPtr r = ResultsWithProcess(q, [&](ProcessGroup& p, Channel<Result>& out) {
      while (out.Send(Ok("/k"), p.Closing())) sent++;
      // Set after the send loop, so finding it true right after Close shows that Close waited for
      // the task and did not merely signal it.
      ended = true;
    });
    // The producer fills the queue up to its capacity and then blocks.
    EXPECT_EQ(r->Next().capacity(), static_cast<size_t>(c.want)) << c.keys_only;
    EXPECT_TRUE(r->Close().ok());
    EXPECT_TRUE(ended);  // the producer was not left blocked on the full queue
    // The iterator kind turned into a queue gets the same capacity.
    ResultsPtr it = ResultsFromIterator(q, [](Result* res) { *res = Ok("/k"); return true; });
    EXPECT_EQ(it->Next().capacity(), static_cast<size_t>(c.want));
    EXPECT_TRUE(it->Close().ok());
  }
}

// Every kind of stream and every operator, over a source that never ends:
// reading one result and closing must stop every task behind the stream.
TEST(ResultsTest, EarlyCloseStopsProducers) {
  using Make = std::function<ResultsPtr(ResultsPtr)>;
  struct Case {
    const char* name;
    // Takes over the source and returns the stream to read, so closing the outer stream is the one
    // way left to stop the source.
    Make wrap;
  } cases[] = {
      {"plain", [](ResultsPtr s) { return s; }},
      {"filter", [](ResultsPtr s) { return NaiveFilter(std::move(s), std::make_shared<FilterKeyPrefix>("/")); }},
      {"offset", [](ResultsPtr s) { return NaiveOffset(std::move(s), 2); }},
      {"limit", [](ResultsPtr s) { return NaiveLimit(std::move(s), 1000000); }},
      {"replace", [](ResultsPtr s) { return ResultsReplaceQuery(std::move(s), Query()); }},
      {"apply", [](ResultsPtr s) {
         Query q;
         q.prefix = "/";
         q.offset = 1;
         // Far more than the single result read, so the limit cannot end the stream and hide a
         // Close that fails to reach the source.
         q.limit = 1000000;
         return NaiveQueryApply(q, std::move(s));
       }},
  };
  for (bool keys_only : {true, false}) {
    Query q;
    q.keys_only = keys_only;
    for (const Case& c : cases) {
      for (int kind = 0; kind < 3; kind++) {
        // kind 0: iterator read by NextSync; 1: iterator read through its
        // queue; 2: producer task.
        std::atomic<int> closes{0};
        std::atomic<bool> ended{false};
        ResultsPtr src;
        if (kind == 2) {
          src = ResultsWithProcess(q, [&](ProcessGroup& p, Channel<Result>& out) {
            while (out.Send(Ok("/k"), p.Closing())) {
            }
            ended = true;
          });
        } else {
          src = ResultsFromIterator(
              q, [](Result* r) { *r = Ok("/k"); return true; },
              [&] {
                closes++;
                return Error();
              });
        }
        ResultsPtr r = c.wrap(std::move(src));
        Result res;
        if (kind == 1) {
          ASSERT_TRUE(r->Next().Recv().has_value());
        } else {
          ASSERT_TRUE(r->NextSync(&res));
        }
        (void)r->Close();  // closing early is what is tested, not its outcome
        if (kind == 2) {
          EXPECT_TRUE(ended) << c.name;
        } else {
          // At least one close is asked for here; that there is exactly one is checked by the
          // tests with a counting Source.
          EXPECT_GE(closes, 1) << c.name << " " << kind;
        }
        r.reset();  // joins every thread; a hang here is the failure
      }
    }
  }
  // The order operator reads its source to the end, so give it a long one.
  Source big;
  // Zero-padded to five digits, so byte order equals number order and the descending order must
  // start with "/09999".
  for (int i = 0; i < 10000; i++) big.results.push_back(Ok(Format("/%05d", i)));
  ResultsPtr r = NaiveOrder(big.Stream(), {std::make_shared<OrderByKeyDescending>()});
  Result res;
  ASSERT_TRUE(r->NextSync(&res));
  EXPECT_EQ(res.key, "/09999");
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(big.closes, 1);
}

// Several consumers drain one keys-only queue at once: every entry is seen
// exactly once.
TEST(ResultsTest, ConcurrentConsumersSeeEveryEntryOnce) {
  constexpr int kEntries = 20000;
  constexpr int kConsumers = 8;
  Query q;
  q.keys_only = true;
  q.prefix = "/blocks";
  std::vector<Entry> entries;
  for (int i = 0; i < kEntries; i++) entries.emplace_back(Format("/blocks/%d", i), "");
  // Lies outside the prefix. The process kind sends it all the same, as its producer does not
  // filter; the iterator kind goes through NaiveQueryApply and must drop it.
  entries.emplace_back("/other", "");

  auto producer = [&](ProcessGroup& p, Channel<Result>& out) {
    for (const Entry& e : entries) {
      if (!out.Send(Result(e), p.Closing())) return;
    }
  };
  std::vector<std::pair<const char*, std::function<ResultsPtr()>>> kinds = {
      {"process", [&] { return ResultsWithProcess(q, producer); }},
      {"iterator", [&] { return NaiveQueryApply(q, ResultsWithEntries(q, entries)); }},
  };
  for (auto& [name, make] : kinds) {
    ResultsPtr r = make();
    // Fetched once, before the threads start, and shared by them; the stream must outlive the
    // consumers, which it does as they are joined first.
    Channel<Result>& ch = r->Next();
    std::mutex mu;
    // One slot for each number plus a last one for "/other".
    std::vector<int> seen(kEntries + 1, 0);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; c++) {
      consumers.emplace_back([&] {
        while (std::optional<Result> res = ch.Recv()) {
          std::string_view k = res->key;
          // Skips the 8 characters of "/blocks/", so "/blocks/42" counts in slot 42; other keys go
          // to the last slot.
          int idx = k.starts_with("/blocks/") ? std::stoi(std::string(k.substr(8))) : kEntries;
          std::lock_guard<std::mutex> l(mu);
          seen[idx]++;
        }
      });
    }
    for (auto& t : consumers) t.join();
    EXPECT_TRUE(r->Close().ok());
    // Mismatches are summed up so that a broken queue gives one failure, not thousands.
    int wrong = 0;
    for (int i = 0; i < kEntries; i++) wrong += seen[i] != 1;
    EXPECT_EQ(wrong, 0) << name;
    if (std::string(name) == "iterator") {
      EXPECT_EQ(seen[kEntries], 0);  // filtered out
    }
  }
}

// Two threads race to close the group. Both must get the teardown's error, although the teardown
// runs once, and it must not start until the child has finished.
TEST(ProcessGroupTest, CloseRunsTeardownOnceAfterChildren) {
  ProcessGroup g;
  std::atomic<int> teardowns{0};
  std::atomic<bool> child_done{false};
  const Error e = Error::New("teardown");
  g.SetTeardown([&] {
    EXPECT_TRUE(child_done);
    teardowns++;
    return e;
  });
  g.Go([&](ProcessGroup& p) {
    // Keeps the child alive until a Close has begun, so a teardown that did not wait for children
    // would find child_done still false.
    p.Closing()->Wait();
    child_done = true;
  });
  std::thread other([&] { EXPECT_EQ(g.Close(), e); });
  EXPECT_EQ(g.Close(), e);
  other.join();
  EXPECT_EQ(teardowns, 1);
  EXPECT_TRUE(g.IsClosed());
}

}  // namespace
}  // namespace nolt::query

namespace nolt::query {
namespace {

TEST(ResultsTest, QueueOfClosedIteratorIsEmpty) {
  // A plain int is enough, since the source function must not run at all in this test.
  int nexts = 0;
  ResultsPtr r = ResultsFromIterator(Query(), [&](Result* res) {
    nexts++;
    *res = Ok("/k");
    return true;
  });
  EXPECT_TRUE(r->Close().ok());
  // Asking a closed stream for its queue must give one that has already ended; a queue left open
  // would block Recv for good.
  EXPECT_FALSE(r->Next().Recv().has_value());
  EXPECT_EQ(nexts, 0);
}

}  // namespace
}  // namespace nolt::query
