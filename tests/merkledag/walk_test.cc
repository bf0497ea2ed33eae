#include "merkledag/walk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "blockkeys/cid_set.h"
#include "format/dag_fixtures.h"

namespace nolt::merkledag {
namespace {

using namespace nolt::dagtest;

// A DAG given as a map from a CID to its children.
struct Graph {
  // Filled before the walk and only read during it, so the workers need no lock; the fetch count
  // does change and is therefore atomic.
  std::map<Cid, std::vector<Cid>> children;
  std::atomic<int> fetches{0};

  // The fetcher holds a pointer to this graph, which must outlive the walk. A CID without an entry
  // is an error, while a leaf needs an entry with an empty list.
  LinkFetcher Fetcher() {
    return [this](const ContextPtr&, const Cid& c, std::vector<Link>* links) {
      fetches++;
      links->clear();
      auto it = children.find(c);
      if (it == children.end()) return Error::New("no node " + c.String());
      for (const Cid& k : it->second) links->push_back(Link{"", 0, k});
      return Error();
    };
  }
};

Cid N(int i) { return CidV0(std::to_string(i)); }

TEST(WalkTest, SequentialIsDepthFirst) {
  Graph g;
  g.children = {{N(0), {N(1), N(2)}}, {N(1), {N(3)}}, {N(2), {}}, {N(3), {N(2)}}};
  std::vector<Cid> order;
  ASSERT_FALSE(Walk(Context::Background(), g.Fetcher(), N(0),
                    [&](const Cid& c) {
                      for (const Cid& o : order) {
                        // Returning false keeps the walk from going below a node it has already
                        // seen.
                        if (o == c) return false;
                      }
                      order.push_back(c);
                      return true;
                    },
                    WalkOptions()));
  // Node 2 is first reached through 3, so the root's own link to it is turned down later. A
  // breadth-first walk would give 0, 1, 2, 3.
  EXPECT_EQ(order, (std::vector<Cid>{N(0), N(1), N(3), N(2)}));
}

TEST(WalkTest, ConcurrentVisitsEachOnceAndSkipRoot) {
  Graph g;
  // A layered DAG where every node of a layer links to every node of the
  // next: many paths, few nodes.
  const int layers = 6, width = 20;
  for (int l = 0; l < layers; l++) {
    for (int w = 0; w < width; w++) {
      std::vector<Cid> next;
      if (l + 1 < layers) {
        for (int k = 0; k < width; k++) next.push_back(N((l + 1) * width + k));
      }
      g.children[N(l * width + w)] = next;
    }
  }
  g.children[N(-1)] = {N(0), N(1)};
  cid::Set set;
  ASSERT_FALSE(Walk(Context::Background(), g.Fetcher(), N(-1),
                    [&](const Cid& c) { return set.Visit(c); }, Concurrent()));
  // The root, two nodes of the first layer, then every later layer.
  const int reachable = 1 + 2 + (layers - 1) * width;
  EXPECT_EQ(set.Len(), static_cast<size_t>(reachable));
  EXPECT_EQ(g.fetches, reachable);

  cid::Set skipped;
  WalkOptions o = Concurrent();
  o.skip_root = true;
  ASSERT_FALSE(Walk(Context::Background(), g.Fetcher(), N(-1),
                    [&](const Cid& c) { return skipped.Visit(c); }, o));
  EXPECT_FALSE(skipped.Has(N(-1)));
  EXPECT_EQ(skipped.Len(), static_cast<size_t>(reachable - 1));
}

TEST(WalkTest, WiderThanTheSharedQueue) {
  // Far more links at once than the shared queue takes, shared subtrees
  // and leaves reached from several parents: with 8 workers every node is
  // visited once, fetched once, and the walk finishes.
  Graph g;
  const int wide = static_cast<int>(kMaxPendingItems) * 2 + 7;
  const int leaves = 3000;
  std::vector<Cid> top;
  for (int i = 0; i < wide; i++) {
    const Cid mid = N(100000 + i);
    top.push_back(mid);
    g.children[mid] = {N(200000 + i % leaves), N(200000 + (i * 7) % leaves)};
  }
  for (int i = 0; i < leaves; i++) g.children[N(200000 + i)] = {};
  g.children[N(0)] = top;
  std::mutex mu;
  cid::Set seen;
  std::atomic<int> visits{0};
  WalkOptions o;
  o.concurrency = 8;
  ASSERT_FALSE(Walk(Context::Background(), g.Fetcher(), N(0),
                    [&](const Cid& c) {
                      visits++;
                      std::lock_guard<std::mutex> l(mu);
                      return seen.Visit(c);
                    },
                    o));
  EXPECT_EQ(seen.Len(), g.children.size());
  EXPECT_EQ(g.fetches.load(), static_cast<int>(g.children.size()));
  EXPECT_EQ(visits.load(), 1 + wide + 2 * wide);
}

TEST(WalkTest, FirstErrorEndsTheWalk) {
  Graph g;
  g.children[N(0)] = {N(1), N(2), N(3)};
  g.children[N(1)] = {};
  g.children[N(3)] = {};
  cid::Set set;
  Error err = Walk(Context::Background(), g.Fetcher(), N(0),
                   [&](const Cid& c) { return set.Visit(c); }, Concurrent());
  EXPECT_EQ(err.message(), "no node " + N(2).String());

  WalkOptions o = Concurrent();
  o.error_handler = [](const Error&) { return Error(); };
  cid::Set all;
  EXPECT_FALSE(Walk(Context::Background(), g.Fetcher(), N(0),
                    [&](const Cid& c) { return all.Visit(c); }, o));
  EXPECT_EQ(all.Len(), 4u);
}

TEST(WalkTest, CancelStopsBlockedFetchers) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> started{0};
  LinkFetcher slow = [&](const ContextPtr& c, const Cid& cid, std::vector<Link>* links) {
    links->clear();
    if (cid == N(0)) {
      for (int i = 1; i <= 100; i++) links->push_back(Link{"", 0, N(i)});
      return Error();
    }
    // The root's fetch is not counted. Every other fetch blocks until the cancel, so this is
    // reached only if 32 run at the same time; with fewer workers by default the test would hang.
    if (++started == 32) cancel();
    c->Wait();  // until the walk gives up
    return c->Err();
  };
  cid::Set set;
  std::mutex mu;
  Error err = Walk(ctx, slow, N(0), [&](const Cid& c) {
    std::lock_guard<std::mutex> l(mu);
    return set.Visit(c);
  });
  EXPECT_EQ(err, ErrCanceled);
  // The root has 100 children, so many are still waiting at the cancel, and none of them may be
  // fetched afterwards.
  EXPECT_LE(started, 32);
}

// A walk may end while its context is being cancelled on another thread:
// the context runs the walk's callback after its own state says done, so
// the walk can return first. The late callback must not reach the walk.
TEST(WalkTest, CancellationRunningAsTheWalkEndsDoesNotReachIt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  // Registered first, so it runs first and holds the walk's callback back
  // until the walk has returned.
  (void)ctx->AddCallback([&returned] {
    // Relaxed: the test must add no ordering of its own between the two.
    for (int i = 0; i < 2000 && !returned.load(std::memory_order_relaxed); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread canceller;
  LinkFetcher fetch = [&](const ContextPtr&, const Cid& cid, std::vector<Link>* links) {
    links->clear();
    if (cid == N(0)) {
      // The walk has registered its callback by now (it does so right
      // after starting the worker that runs this).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      canceller = std::thread([cancel = cancel] { cancel(); });
      while (!ctx->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      links->push_back(Link{"", 0, N(1)});
    }
    return Error();
  };
  cid::Set set;
  std::mutex mu;
  Error err = Walk(ctx, fetch, N(0), [&](const Cid& c) {
    std::lock_guard<std::mutex> l(mu);
    return set.Visit(c);
  });
  returned.store(true, std::memory_order_relaxed);
  canceller.join();
  EXPECT_EQ(err, ErrCanceled);
}

}  // namespace
}  // namespace nolt::merkledag
