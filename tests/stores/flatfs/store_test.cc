/*
 * Drives a store through the Datastore interface on real directories and checks the results
 * against plain file access. The tests follow a store's life: creating and opening it, the bytes
 * it leaves on disk, single operations, queries, batches, and finally threads racing with Close.
 * Most of them open a store with OpenStore and collect query results with All, and files are
 * written or read directly where the layout itself is at stake. Closing ends writes but not reads,
 * and several tests rely on that order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/os_error.h"
#include "datastore/datastore.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/layout.h"
#include "stores/flatfs/testdir.h"

namespace nolt::flatfs {
namespace {

namespace fs = std::filesystem;

class StoreTest : public TestDir {
 protected:
  // Opens the store under rel, creating it if needed. A failure is recorded with EXPECT because
  // ASSERT cannot be used in a function that returns a value, so the test carries on after it.
  std::shared_ptr<Datastore> OpenStore(const ShardIdV1& fun = NextToLast(2), bool sync = false,
                                       const std::string& rel = "store") {
    std::shared_ptr<Datastore> ds;
    Error err = CreateOrOpen(Path(rel), fun, sync, &ds);
    EXPECT_TRUE(err.ok()) << err.message();
    return ds;
  }

  // Every entry of a query, as key -> (value, size).
  static std::map<std::string, std::pair<std::string, int64_t>> All(Datastore& ds,
                                                                    query::Query q) {
    query::ResultsPtr res;
    EXPECT_TRUE(ds.Query(q, &res).ok());
    std::vector<query::Entry> entries;
    Error err = res->Rest(&entries);
    EXPECT_TRUE(err.ok()) << err.message();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that Close
    // succeeded.
    EXPECT_FALSE(res->Close());
    std::map<std::string, std::pair<std::string, int64_t>> out;
    // The map puts entries in key order, so tests do not depend on the order in which the store
    // walks its directories.
    for (auto& e : entries) out[e.key] = {e.value, e.size};
    return out;
  }
};

TEST_F(StoreTest, CreateAndOpenChecks) {
  // A new store: SHARDING and _README only for the default function.
  ASSERT_TRUE(Create(Path("a"), NextToLast(2)).ok());
  EXPECT_EQ(ReadFile(Path("a/SHARDING")), "/repo/flatfs/shard/v1/next-to-last/2\n");
  EXPECT_EQ(ReadFile(Path("a/_README")).size(), 1121u);
  ASSERT_TRUE(Create(Path("b"), Suffix(2)).ok());
  EXPECT_FALSE(fs::exists(Path("b/_README")));

  // The shard functions are compared before the store is reported as existing, so a mismatch gets
  // its own message.
  EXPECT_EQ(Create(Path("a"), NextToLast(2)), ErrDatastoreExists);
  EXPECT_EQ(Create(Path("a"), Suffix(2)).message(),
            "specified shard func '/repo/flatfs/shard/v1/suffix/2' does not match repo shard "
            "func '/repo/flatfs/shard/v1/next-to-last/2'");
  std::shared_ptr<Datastore> ds;
  // Opening with another function must fail as well, since lookups would go to the wrong
  // directories: "/CIQABC" lies in AB under next-to-last/2 but would be sought in BC under
  // suffix/2.
  EXPECT_EQ(CreateOrOpen(Path("a"), Suffix(2), false, &ds).message(),
            "specified shard func '/repo/flatfs/shard/v1/suffix/2' does not match repo shard "
            "func '/repo/flatfs/shard/v1/next-to-last/2'");

  fs::create_directories(Path("c"));
  // One stray file is enough: a directory that has content but no SHARDING file is not taken over
  // as a new store.
  WriteFile(Path("c/x"), "1");
  EXPECT_EQ(Create(Path("c"), NextToLast(2)).message(),
            "directory missing SHARDING file: " + Path("c"));
  // Missing parent directories are not created.
  EXPECT_FALSE(Create(Path("missing/parent"), NextToLast(2)).ok());

  EXPECT_EQ(Open(Path("nowhere"), false, &ds), ErrDatastoreDoesNotExist);
  EXPECT_EQ(Open(Path("c"), false, &ds), ErrShardingFileMissing);
  // None of the failed calls above has set the output pointer.
  EXPECT_EQ(ds, nullptr);
}

TEST_F(StoreTest, OpenReformatsShardAndClearsTemp) {
  // The leftovers include a subdirectory, so clearing has to be recursive, yet .temp itself must
  // still exist afterwards.
  fs::create_directories(Path("s/.temp/old"));
  WriteFile(Path("s/.temp/temp-123456789"), "left over");
  // Padding, a leading zero and no final newline are all accepted. ShardStr and Inspect report the
  // normalised form, prefix/3.
  WriteFile(Path("s/SHARDING"), "  /repo/flatfs/shard/v1/prefix/03  ");
  std::shared_ptr<Datastore> ds;
  ASSERT_TRUE(Open(Path("s"), false, &ds).ok());
  EXPECT_EQ(ds->ShardStr(), "/repo/flatfs/shard/v1/prefix/3");
  EXPECT_TRUE(fs::is_directory(Path("s/.temp")));
  EXPECT_TRUE(fs::is_empty(Path("s/.temp")));
  DatastoreInfo info = ds->Inspect();
  EXPECT_EQ(info.kind, "flatfs");
  EXPECT_EQ(info.properties["path"], Path("s"));
  EXPECT_EQ(info.properties["shard"], "/repo/flatfs/shard/v1/prefix/3");
}

// The store and plain file calls agree on the layout in both directions.
TEST_F(StoreTest, ByteExactLayout) {
  // The length is given because the value starts with a zero byte, where a plain C string would
  // end. The 8 bytes are two control bytes, "value" and 0xff.
  const std::string value("\x00\x01value\xff", 8);
  {
    auto ds = OpenStore(NextToLast(2));
    ASSERT_TRUE(ds->Put(RawKey("/CIQABC"), value).ok());
    ASSERT_TRUE(ds->Put(RawKey("/A"), "a").ok());
    ASSERT_TRUE(ds->Put(RawKey("/AB"), "ab").ok());
    ASSERT_TRUE(ds->Put(RawKey("/AB"), "ab2").ok());  // replaces
    // Closing first means that the files below are inspected when the store is no longer working
    // on them.
    EXPECT_FALSE(ds->Close());
  }
  // The directories follow from dropping the last character: "CIQAB" ends in AB, "A" leaves
  // nothing and pads to "__", and "AB" leaves "A", padded to "_A".
  EXPECT_EQ(ReadFile(Path("store/AB/CIQABC.data")), value);
  EXPECT_EQ(ReadFile(Path("store/__/A.data")), "a");
  EXPECT_EQ(ReadFile(Path("store/_A/AB.data")), "ab2");
  struct stat st;
  ASSERT_EQ(::stat(Path("store/AB/CIQABC.data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("store/AB").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so a file created by another thread in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(fs::is_empty(Path("store/.temp")));
  std::vector<std::string> top;
  for (auto& e : fs::directory_iterator(Path("store"))) top.push_back(e.path().filename());
  // Directory iteration has no fixed order. The byte order puts "." before capitals, capitals
  // before "_", and "_" before lower case.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".temp", "AB", "SHARDING", "_A", "_README", "__",
                                           "diskUsage.cache"}));

  // A store built by hand from the same rules.
  fs::create_directories(Path("hand/QR"));
  fs::create_directories(Path("hand/__"));
  // SHARDING and the value files are enough to open a store; there is no _README, .temp or
  // diskUsage.cache here.
  WriteFile(Path("hand/SHARDING"), "/repo/flatfs/shard/v1/next-to-last/2\n");
  WriteFile(Path("hand/QR/CIQQRS.data"), value);
  WriteFile(Path("hand/__/Z.data"), "");
  std::shared_ptr<Datastore> ds;
  ASSERT_TRUE(Open(Path("hand"), false, &ds).ok());
  std::string got;
  ASSERT_TRUE(ds->Get(RawKey("/CIQQRS"), &got).ok());
  EXPECT_EQ(got, value);
  int64_t size = 0;
  ASSERT_TRUE(ds->GetSize(RawKey("/Z"), &size).ok());
  // An empty value is present with size 0, unlike a missing one, for which GetSize sets -1.
  EXPECT_EQ(size, 0);
  query::Query q;
  auto all = All(*ds, q);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["/CIQQRS"].first, value);
  // The size is filled in although the query did not ask for sizes, because the values are read
  // anyway.
  EXPECT_EQ(all["/CIQQRS"].second, 8);
  EXPECT_EQ(all["/Z"].first, "");
}

TEST_F(StoreTest, RefusedKeys) {
  auto ds = OpenStore();
  for (const char* text : {"/abc", "/A/B", "/A.B", "/A B", "/\xc3\x84"}) {
    Key key = NewKey(text);
    // %q adds double quotes of its own, so the key appears inside both kinds, as the literal text
    // further down shows.
    EXPECT_EQ(ds->Put(key, "v").message(),
              Format("when putting '%q': key not supported by flatfs", key.String()));
    std::string v;
    // Only Put reports an unsupported key. To Get, Has and GetSize it is simply absent, and Delete
    // succeeds as it does for a missing key.
    EXPECT_EQ(ds->Get(key, &v), ErrNotFound);
    // Has must write false itself, since the variable starts as true.
    bool has = true;
    EXPECT_TRUE(ds->Has(key, &has).ok());
    EXPECT_FALSE(has);
    int64_t size = 0;
    EXPECT_EQ(ds->GetSize(key, &size), ErrNotFound);
    EXPECT_EQ(size, -1);
    EXPECT_TRUE(ds->Delete(key).ok());
  }
  EXPECT_EQ(ds->Put(RawKey("/abc"), "v").message(),
            "when putting '\"/abc\"': key not supported by flatfs");
  EXPECT_EQ(All(*ds, query::Query()).size(), 0u);
}

TEST_F(StoreTest, DeleteAndClose) {
  auto ds = OpenStore();
  // Deleting a key that was never stored counts as success, so callers need no check beforehand.
  EXPECT_TRUE(ds->Delete(RawKey("/MISSING")).ok());
  ASSERT_TRUE(ds->Put(RawKey("/KEY1"), "one").ok());
  ASSERT_TRUE(ds->Put(RawKey("/KEY2"), "two").ok());
  ASSERT_TRUE(ds->Delete(RawKey("/KEY1")).ok());
  std::string v;
  EXPECT_EQ(ds->Get(RawKey("/KEY1"), &v), ErrNotFound);
  bool has = false;
  ASSERT_TRUE(ds->Has(RawKey("/KEY2"), &has).ok());
  EXPECT_TRUE(has);

  EXPECT_TRUE(ds->Close().ok());
  // Close may be repeated without an error.
  EXPECT_TRUE(ds->Close().ok());
  // After Close, Put, Delete and Sync return ErrClosed, while Get and Query below still work on
  // the files.
  EXPECT_EQ(ds->Put(RawKey("/KEY3"), "x"), ErrClosed);
  EXPECT_EQ(ds->Delete(RawKey("/KEY2")), ErrClosed);
  EXPECT_EQ(ds->Sync(RawKey("/")), ErrClosed);
  ASSERT_TRUE(ds->Get(RawKey("/KEY2"), &v).ok());
  EXPECT_EQ(v, "two");
  EXPECT_EQ(All(*ds, query::Query()).size(), 1u);
}

TEST_F(StoreTest, QueryForms) {
  auto ds = OpenStore();
  ASSERT_TRUE(ds->Put(RawKey("/CIQAAA"), "12345").ok());
  ASSERT_TRUE(ds->Put(RawKey("/CIQBBB"), "12").ok());
  ASSERT_TRUE(ds->Put(RawKey("/X"), "").ok());
  // Stray files: old temporary files are skipped silently, others logged.
  WriteFile(Path("store/AA/put-1234"), "junk");
  // The AA directory exists already, because "/CIQAAA" without its last character ends in AA.
  WriteFile(Path("store/AA/other.txt"), "junk");
  WriteFile(Path("store/AA/.hidden.data"), "junk");

  // A keys-only query leaves the value empty and the size at 0 unless sizes are requested as well:
  // "/CIQAAA" gives 0 in the second case and 5 in the third. Keys have no second level, so the
  // prefix "/blocks" matches nothing, which is an empty result and not an error.
  struct Case {
    std::string prefix;
    bool keys_only, sizes;
    std::map<std::string, std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"", false, false, {{"/CIQAAA", {"12345", 5}}, {"/CIQBBB", {"12", 2}}, {"/X", {"", 0}}}},
      {"/", true, false, {{"/CIQAAA", {"", 0}}, {"/CIQBBB", {"", 0}}, {"/X", {"", 0}}}},
      {"/", true, true, {{"/CIQAAA", {"", 5}}, {"/CIQBBB", {"", 2}}, {"/X", {"", 0}}}},
      {"/blocks", true, false, {}},
  };
  for (const Case& c : cases) {
    query::Query q;
    q.prefix = c.prefix;
    q.keys_only = c.keys_only;
    q.returns_sizes = c.sizes;
    EXPECT_EQ(All(*ds, q), c.want) << q.String();
  }
  // The generic layer still applies limits on the stream.
  query::Query q;
  q.keys_only = true;
  q.limit = 2;
  // Three values are stored and the walk order is not fixed, so only the number of results is
  // checked, not which two they are.
  EXPECT_EQ(All(*ds, q).size(), 2u);
}

// With a shard parameter of 0 every value lies in the root directory; the
// walk lists those too.
TEST_F(StoreTest, RootValuesAreListed) {
  auto ds = OpenStore(Prefix(0));
  ASSERT_TRUE(ds->Put(RawKey("/CIQAAA"), "a").ok());
  ASSERT_TRUE(ds->Put(RawKey("/CIQBBB"), "bb").ok());
  EXPECT_EQ(ReadFile(Path("store/CIQAAA.data")), "a");
  query::Query q;
  q.keys_only = true;
  q.returns_sizes = true;
  auto all = All(*ds, q);
  // SHARDING and .temp lie in the same directory as the values and must not show up as entries.
  EXPECT_EQ(all, (std::map<std::string, std::pair<std::string, int64_t>>{
                     {"/CIQAAA", {"", 1}}, {"/CIQBBB", {"", 2}}}));
}

TEST_F(StoreTest, Batches) {
  // Both sync settings must give the same visible result; each uses its own directory so that the
  // second round starts empty.
  for (bool sync : {false, true}) {
    auto ds = OpenStore(NextToLast(2), sync, sync ? "synced" : "plain");
    // Stored outside the batch, so that the batch's Delete has an existing file to remove.
    ASSERT_TRUE(ds->Put(RawKey("/OLDKEY"), "old").ok());
    std::unique_ptr<Batch> b;
    ASSERT_TRUE(ds->Batch(&b).ok());
    // An unsupported key is refused when it is added, not at Commit, and the batch stays usable.
    EXPECT_EQ(b->Put(RawKey("/lower"), "v").message(),
              "when putting '\"/lower\"': key not supported by flatfs");
    EXPECT_TRUE(b->Delete(RawKey("/lower")).ok());
    ASSERT_TRUE(b->Put(RawKey("/KEYA"), "first").ok());
    // The later Put of a key wins, which is why "second" with size 6 is expected below.
    ASSERT_TRUE(b->Put(RawKey("/KEYA"), "second").ok());
    ASSERT_TRUE(b->Put(RawKey("/KEYB"), "b").ok());
    ASSERT_TRUE(b->Put(RawKey("/BOTH"), "gone").ok());
    // A Delete after a Put of the same key in one batch leaves the key absent.
    ASSERT_TRUE(b->Delete(RawKey("/BOTH")).ok());
    ASSERT_TRUE(b->Delete(RawKey("/OLDKEY")).ok());
    ASSERT_TRUE(b->Commit().ok());
    ASSERT_TRUE(b->Commit().ok());  // repeats its work
    auto all = All(*ds, query::Query());
    EXPECT_EQ(all, (std::map<std::string, std::pair<std::string, int64_t>>{
                       {"/KEYA", {"second", 6}}, {"/KEYB", {"b", 1}}}));
    EXPECT_FALSE(ds->Close());
    // Checked once the store is closed: until then the checkpoint task may
    // be writing its own temporary file there.
    EXPECT_TRUE(fs::is_empty(Path(std::string(sync ? "synced" : "plain") + "/.temp")));
    // A batch may still be held after its store is closed, but it can no longer write.
    EXPECT_EQ(b->Commit(), ErrClosed);
  }
}

// Two writers of one key, many writers of different keys, queries and a
// Close while writes run.
TEST_F(StoreTest, ConcurrentUse) {
  auto ds = OpenStore();
  std::vector<std::thread> threads;
  std::atomic<int> closed_errors{0};
  std::atomic<int> written{0}, writers_done{0};
  for (int t = 0; t < 8; t++) {
    // The thread number is captured by value because the loop changes t. Everything else is
    // captured by reference, which holds because all threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Every thread writes the same key too.
        Error err = ds->Put(RawKey("/SAMEKEY"), std::string(100 + t, 'x'));
        if (err && err != ErrClosed) ADD_FAILURE() << err.message();
        err = ds->Put(RawKey(Format("/KEY%dN%d", t, i)), Format("value %d %d", t, i));
        if (err == ErrClosed) closed_errors++;
        else if (err) ADD_FAILURE() << err.message();
        else written++;
        // Deletes at i = 0, 50, 100 and 150, so files vanish while the queries are walking.
        // ErrClosed is accepted throughout, because Close can come between any two calls.
        if (i % 50 == 0 && (err = ds->Delete(RawKey(Format("/KEY%dN%d", t, i)))) && err != ErrClosed) ADD_FAILURE() << err.message();
      }
      // Counted even when writes were refused, so that the closing thread cannot wait forever.
      writers_done++;
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        query::Query q;
        // Even rounds list names only; odd rounds also read the files, which is where a concurrent
        // delete can interfere.
        q.keys_only = i % 2 == 0;
        query::ResultsPtr res;
        ASSERT_TRUE(ds->Query(q, &res).ok());
        query::Result r;
        while (res->NextSync(&r)) {
          // A file deleted between listing and reading is not listed.
          EXPECT_TRUE(r.error.ok()) << r.error.message();
        }
        EXPECT_FALSE(res->Close());
      }
    });
  }
  // Close while the writers are busy: once a good part of them is written.
  threads.emplace_back([&] {
    while (written.load() < 400 && writers_done.load() < 8) std::this_thread::yield();
    // Close starts after about 400 of the 1600 distinct keys are written, and it must succeed with
    // writers still active. If the writers all finish short of that, the second condition ends the
    // wait.
    EXPECT_FALSE(ds->Close());
  });
  for (auto& th : threads) th.join();
  std::string v;
  // Reads still work on the closed store. Whichever writer came last, the value must be whole: at
  // least 100 bytes and nothing but x.
  ASSERT_TRUE(ds->Get(RawKey("/SAMEKEY"), &v).ok());
  EXPECT_GE(v.size(), 100u);
  EXPECT_EQ(v, std::string(v.size(), 'x'));
  // Writers that were overtaken by Close must not leave temporary files behind either.
  EXPECT_TRUE(fs::is_empty(Path("store/.temp")));
}

}  // namespace
}  // namespace nolt::flatfs
