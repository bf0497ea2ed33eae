/*
 * Routes single-key calls through Lookup to one child store, with the mount point cut off the key,
 * and sends prefix queries, syncs and upkeep calls to several children. Lookup and LookupAll
 * depend on the order the constructor gives the mount list. A query opens one stream per child,
 * puts the mount points back on the keys, merges the streams through a heap and only then filters,
 * skips and limits. Batches use the same routing and open a child batch when a key first needs
 * one.
 */
#include "datastore/mount/mount.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "datastore/query/naive.h"

namespace nolt::mount {

const Error ErrNoMount = Error::New("no datastore mounted for this key");

namespace {

// Keys-only results taken from a child at a time.
constexpr size_t kKeysOnlyRun = 128;

// The key with the mount point's text removed from its front, cleaned.
Key RestOf(const Key& key, const Key& mountpoint) {
  // The mount point's text must begin the key's text; callers check ancestry or equality first.
  // "/blocks/x" under "/blocks" leaves "/x", but under "/" only the slash goes and "blocks/x" is
  // left, which NewKey has to turn back into a rooted key.
  return NewKey(std::string_view(key.String()).substr(mountpoint.String().size()));
}

// One queried child of a merged query.
struct QueryResults {
  Key mount;
  query::ResultsPtr results;  // empty once the child has ended
  query::Result next;         // the child's result waiting to be emitted
  // Keys-only results are taken from the child in runs (a hand-off per run,
  // not per result); results with values one at a time, so that a limited
  // query reads no values it does not return.
  size_t run_length = 1;
  std::vector<query::Result> run;
  size_t pos = 0;

  // Reads the child's next result into `next`; false when nothing waits.
  bool Advance() {
    if (!results) return false;
    if (pos == run.size()) {
      run.clear();
      pos = 0;
      if (!results->NextBatch(&run, run_length)) {
        // A failure to close has no caller to go to here, so it becomes the child's last result,
        // keyed by the mount point. Dropping the stream first makes the following Advance return
        // false.
        Error err = results->Close();
        results.reset();
        if (!err) return false;
        next = query::Result(err);
        next.key = mount.String();
        return true;
      }
    }
    query::Result r = std::move(run[pos++]);
    if (r.error) {
      r.key = mount.String();
    } else {
      // Restores the full key before the result reaches the heap: "/x" from the child at "/blocks"
      // becomes "/blocks/x". Comparisons and the query's filters both see this form.
      r.key = mount.Child(RawKey(std::move(r.key))).String();
    }
    next = std::move(r);
    return true;
  }
};

// The heads of a merged query, as a binary min-heap.
struct QuerySet {
  query::Query query;
  std::vector<QueryResults> heads;

  // std heap functions build a max-heap: invert the order.
  bool Greater(const QueryResults& a, const QueryResults& b) const {
    // With heads "/a" and "/b" and no orders, Greater("/b", "/a") is true, so "/a" comes to the
    // front and is emitted first.
    return query::Less(query.orders, b.next, a.next);
  }
  auto Cmp() {
    return [this](const QueryResults& a, const QueryResults& b) { return Greater(a, b); };
  }

  void Push(QueryResults qr) {
    heads.push_back(std::move(qr));
    std::push_heap(heads.begin(), heads.end(), Cmp());
  }

  bool Next(query::Result* out) {
    if (heads.empty()) return false;
    // Moves the smallest head to the back and leaves the others a valid heap. The vector keeps its
    // size, so the reference below stays good while that head is refilled; it is then sifted back
    // in, or dropped if its child has ended.
    std::pop_heap(heads.begin(), heads.end(), Cmp());
    QueryResults& head = heads.back();
    *out = std::move(head.next);
    if (head.Advance()) {
      std::push_heap(heads.begin(), heads.end(), Cmp());
    } else {
      heads.pop_back();
    }
    return true;
  }

  Error Close() {
    Error first;
    // Every child still open is closed even after one fails, and the first failure is the one
    // returned. Children that ended earlier have no stream left.
    for (QueryResults& h : heads) {
      if (!h.results) continue;
      Error err = h.results->Close();
      if (err && !first) first = err;
    }
    heads.clear();
    return first;
  }
};

// Finds or opens the child batch for each mount point.
class MountBatch : public nolt::Batch {
 public:
  explicit MountBatch(MountDatastore* d) : d_(d) {}

  Error Put(const Key& key, std::string_view value) override {
    nolt::Batch* b = nullptr;
    Key rest;
    if (Error err = Find(key, &b, &rest)) return err;
    return b->Put(rest, value);
  }

  Error Delete(const Key& key) override {
    nolt::Batch* b = nullptr;
    Key rest;
    if (Error err = Find(key, &b, &rest)) return err;
    return b->Delete(rest);
  }

  Error Commit() override {
    std::lock_guard<std::mutex> l(lk_);
    std::vector<Error> errs;
    // Child batches commit one after another in mount point order. A failure does not stop the
    // later ones, and nothing here undoes those already committed, so a batch is not atomic across
    // mounts.
    for (auto& [mountpoint, b] : mounts_) {
      if (Error err = b->Commit()) {
        errs.push_back(Errorf("committing batch to datastore at %s: %w", mountpoint, err));
      }
    }
    return Error::Join(errs);
  }

 private:
  Error Find(const Key& key, nolt::Batch** batch, Key* rest) {
    // Held from the search to the insertion, so two threads cannot both open a batch for the same
    // mount. If opening fails nothing is stored, and the next call for that mount tries again.
    std::lock_guard<std::mutex> l(lk_);
    Key mountpoint;
    Datastore* child = d_->Lookup(key, &mountpoint, rest);
    if (child == nullptr) return ErrBatchUnsupported;
    auto it = mounts_.find(mountpoint.String());
    if (it != mounts_.end()) {
      *batch = it->second.get();
      return Error();
    }
    Batching* bds = AsBatching(child);
    if (bds == nullptr) return ErrBatchUnsupported;
    std::unique_ptr<nolt::Batch> b;
    if (Error err = bds->Batch(&b)) return err;
    *batch = b.get();
    // Moving the owner into the map does not move the batch itself, so the pointer handed out
    // above stays correct.
    mounts_.emplace(mountpoint.String(), std::move(b));
    return Error();
  }

  // Child batches keyed by mount point text; the pointers stay valid while
  // Put and Delete run outside the lock.
  std::map<std::string, std::unique_ptr<nolt::Batch>> mounts_;
  std::mutex lk_;
  // Not owned: the datastore must outlive any Put or Delete on this batch.
  MountDatastore* d_;
};

}  // namespace

MountDatastore::MountDatastore(std::vector<Mount> mounts) : mounts_(std::move(mounts)) {
  // A longer text with the same beginning compares greater, so "/a/b" comes before "/a", and "/a"
  // before "/". The order between unrelated mounts does not matter.
  std::sort(mounts_.begin(), mounts_.end(), [](const Mount& a, const Mount& b) {
    return a.prefix.String() > b.prefix.String();
  });
}

std::shared_ptr<MountDatastore> New(std::vector<Mount> mounts) {
  return std::make_shared<MountDatastore>(std::move(mounts));
}

Datastore* MountDatastore::Lookup(const Key& key, Key* mountpoint, Key* rest) const {
  for (const Mount& m : mounts_) {
    // The test is strict: with mounts "/blocks" and "/", the key "/blocks/x" goes to "/blocks",
    // while "/blocks" itself goes to "/".
    if (m.prefix.IsAncestorOf(key)) {
      *mountpoint = m.prefix;
      *rest = RestOf(key, m.prefix);
      return m.datastore.get();
    }
  }
  *mountpoint = Key();
  *rest = key;
  return nullptr;
}

void MountDatastore::LookupAll(const Key& prefix, std::vector<Datastore*>* children,
                               std::vector<Key>* mountpoints, std::vector<Key>* rests) const {
  // With mounts "/a/b", "/a" and "/", the prefix "/a" takes "/a/b" whole, then "/a", and stops
  // before "/". The prefix "/a/x" skips "/a/b" and takes "/a" with rest "/x".
  for (const Mount& m : mounts_) {
    if (m.prefix.IsDescendantOf(prefix)) {
      children->push_back(m.datastore.get());
      mountpoints->push_back(m.prefix);
      rests->push_back(RawKey("/"));
    } else if (m.prefix == prefix || m.prefix.IsAncestorOf(prefix)) {
      children->push_back(m.datastore.get());
      mountpoints->push_back(m.prefix);
      rests->push_back(RestOf(prefix, m.prefix));
      break;  // the mounts further down are more general
    }
  }
}

Error MountDatastore::Put(const Key& key, std::string_view value) {
  Key mp, rest;
  Datastore* ds = Lookup(key, &mp, &rest);
  // Only a write fails for lack of a mount; the reads and Delete treat such a key as absent.
  if (ds == nullptr) return ErrNoMount;
  return ds->Put(rest, value);
}

Error MountDatastore::Get(const Key& key, std::string* value) {
  Key mp, rest;
  Datastore* ds = Lookup(key, &mp, &rest);
  if (ds == nullptr) return ErrNotFound;
  return ds->Get(rest, value);
}

Error MountDatastore::Has(const Key& key, bool* exists) {
  Key mp, rest;
  Datastore* ds = Lookup(key, &mp, &rest);
  if (ds == nullptr) {
    *exists = false;
    return Error();
  }
  return ds->Has(rest, exists);
}

Error MountDatastore::GetSize(const Key& key, int64_t* size) {
  Key mp, rest;
  Datastore* ds = Lookup(key, &mp, &rest);
  if (ds == nullptr) {
    *size = -1;
    return ErrNotFound;
  }
  return ds->GetSize(rest, size);
}

Error MountDatastore::Delete(const Key& key) {
  Key mp, rest;
  Datastore* ds = Lookup(key, &mp, &rest);
  if (ds == nullptr) return Error();
  return ds->Delete(rest);
}

Error MountDatastore::Query(const query::Query& q, query::ResultsPtr* results) {
  query::Query childq;
  childq.prefix = q.prefix;
  childq.orders = q.orders;
  childq.keys_only = q.keys_only;
  childq.return_expirations = q.return_expirations;
  childq.returns_sizes = q.returns_sizes;

  std::vector<Datastore*> children;
  std::vector<Key> mountpoints, rests;
  // If no mount is concerned, the lists stay empty and the query yields an empty stream, not an
  // error.
  LookupAll(NewKey(q.prefix), &children, &mountpoints, &rests);

  auto set = std::make_shared<QuerySet>();
  set->query = childq;
  std::vector<QueryResults> opened;
  for (size_t i = 0; i < children.size(); i++) {
    query::Query cq = childq;
    // The child knows nothing of its mount point, so it gets the prefix in its own terms. Filters,
    // offset and limit are left out of its query because they apply to full keys and to the merged
    // stream.
    cq.prefix = rests[i].String();
    query::ResultsPtr r;
    if (Error err = children[i]->Query(cq, &r)) {
      // The query's own failure is the one to report; these only release.
      for (QueryResults& o : opened) (void)o.results->Close();
      return err;
    }
    QueryResults child;
    child.mount = mountpoints[i];
    child.results = std::move(r);
    // Equal to the capacity of a keys-only queue stream, so one run can empty a full queue.
    if (q.keys_only) child.run_length = kKeysOnlyRun;
    opened.push_back(std::move(child));
  }
  // The heap needs a waiting result in each head, so a child with nothing to yield never enters
  // it. The merged order also depends on each child yielding its own results in order.
  for (QueryResults& o : opened) {
    if (o.Advance()) set->Push(std::move(o));
  }

  // Both functions share ownership of the set, which keeps the child streams alive after this call
  // returns.
  query::ResultsPtr merged = query::ResultsFromIterator(
      childq, [set](query::Result* r) { return set->Next(r); }, [set] { return set->Close(); });
  // The order of these steps matters: if the filters keep five entries, offset 2 and limit 2
  // return the third and fourth of them.
  for (const query::FilterPtr& f : q.filters) merged = query::NaiveFilter(std::move(merged), f);
  if (q.offset > 0) merged = query::NaiveOffset(std::move(merged), q.offset);
  if (q.limit > 0) merged = query::NaiveLimit(std::move(merged), q.limit);
  *results = std::move(merged);
  return Error();
}

Error MountDatastore::Sync(const Key& prefix) {
  std::vector<Datastore*> children;
  std::vector<Key> mountpoints, rests;
  LookupAll(prefix, &children, &mountpoints, &rests);
  std::vector<Error> errs;
  for (size_t i = 0; i < children.size(); i++) {
    if (Error err = children[i]->Sync(rests[i])) {
      errs.push_back(Errorf("syncing datastore at %s: %w", mountpoints[i], err));
    }
  }
  return Error::Join(errs);
}

Error MountDatastore::Close() {
  std::vector<Error> errs;
  for (const Mount& m : mounts_) {
    if (Error err = m.datastore->Close()) {
      errs.push_back(Errorf("closing datastore at %s: %w", m.prefix, err));
    }
  }
  return Error::Join(errs);
}

Error MountDatastore::DiskUsage(uint64_t* bytes) {
  uint64_t total = 0;
  std::vector<Error> errs;
  for (const Mount& m : mounts_) {
    uint64_t du = 0;
    if (Error err = nolt::DiskUsage(m.datastore.get(), &du)) {
      errs.push_back(Errorf("getting disk usage at %s: %w", m.prefix, err));
    }
    // Added even after a failure, so the caller gets a partial total along with the errors.
    total += du;
  }
  *bytes = total;
  return Error::Join(errs);
}

Error MountDatastore::Check() {
  std::vector<Error> errs;
  for (const Mount& m : mounts_) {
    // Children without this ability are skipped and do not count as failures; Scrub and
    // CollectGarbage do the same.
    if (CheckedDatastore* c = AsChecked(m.datastore.get())) {
      if (Error err = c->Check()) errs.push_back(Errorf("checking datastore at %s: %w", m.prefix, err));
    }
  }
  return Error::Join(errs);
}

Error MountDatastore::Scrub() {
  std::vector<Error> errs;
  for (const Mount& m : mounts_) {
    if (ScrubbedDatastore* s = AsScrubbed(m.datastore.get())) {
      if (Error err = s->Scrub()) errs.push_back(Errorf("scrubbing datastore at %s: %w", m.prefix, err));
    }
  }
  return Error::Join(errs);
}

Error MountDatastore::CollectGarbage() {
  std::vector<Error> errs;
  for (const Mount& m : mounts_) {
    if (GCDatastore* g = AsGC(m.datastore.get())) {
      if (Error err = g->CollectGarbage()) errs.push_back(Errorf("gc on datastore at %s: %w", m.prefix, err));
    }
  }
  return Error::Join(errs);
}

// Succeeds whatever the children support: a child that cannot batch is reported by the first Put
// or Delete that reaches it.
Error MountDatastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  *batch = std::make_unique<MountBatch>(this);
  return Error();
}

DatastoreInfo MountDatastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "mount";
  for (const Mount& m : mounts_) info.mounts.push_back(MountInfo{m.prefix, m.datastore});
  return info;
}

}  // namespace nolt::mount
