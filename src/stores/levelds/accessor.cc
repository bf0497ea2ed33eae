/*
 * Passes each point operation to the target as one call under the close lock, and turns a query
 * into a cursor walk that produces results as they are asked for. The query narrows the cursor to
 * the prefix's key range and takes its direction from the first order; the generic operators apply
 * what remains. The lock is held within each step of the stream but not between steps, so the
 * store can close while a consumer is still reading.
 */
#include "stores/levelds/accessor.h"

#include <mutex>
#include <shared_mutex>

#include "datastore/datastore.h"
#include "datastore/query/naive.h"

namespace nolt::levelds {

Error Accessor::Put(const Key& key, std::string_view value) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Put(key.String(), value, sync_writes_);
}

Error Accessor::Get(const Key& key, std::string* value) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Get(key.String(), value);
}

Error Accessor::Has(const Key& key, bool* exists) {
  *exists = false;
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Has(key.String(), exists);
}

Error Accessor::GetSize(const Key& key, int64_t* size) {
  // Takes no lock here: Get does, and locking shared twice on one thread can deadlock. The whole
  // value is read to learn its length.
  std::string value;
  if (Error err = Get(key, &value)) {
    *size = -1;
    return err;
  }
  *size = static_cast<int64_t>(value.size());
  return Error();
}

Error Accessor::Delete(const Key& key) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Delete(key.String(), sync_writes_);
}

namespace {

bool IsOrder(const query::OrderPtr& o, bool descending) {
  if (descending) return dynamic_cast<const query::OrderByKeyDescending*>(o.get()) != nullptr;
  return dynamic_cast<const query::OrderByKey*>(o.get()) != nullptr;
}

// What the next and close functions of one query stream share.
struct Walk {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Ops> ops;  // keeps a transaction's view alive
  std::unique_ptr<Cursor> cursor;
  bool reverse = false;
  bool started = false;
  bool ended = false;
  bool keys_only = false;
};

}  // namespace

Error Accessor::Query(const query::Query& q, query::ResultsPtr* results) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;

  // The generic layer gets whatever the key range and the iterator's order
  // do not already do.
  query::Query naive = q;
  std::string start, limit;
  const std::string prefix = NewKey(q.prefix).String();
  if (prefix != "/") {
    // The added slash keeps the match to whole key components: "/a" gives the range ["/a/",
    // "/a0"), which holds "/a/b" but neither "/a" nor "/ab".
    start = prefix + "/";
    limit = PrefixLimit(start);
    naive.prefix.clear();
  }
  auto walk = std::make_shared<Walk>();
  if (!q.orders.empty()) {
    if (IsOrder(q.orders.front(), false)) {
      // Later orders can go too: keys are unique, so ordering by key leaves no ties for them to
      // break.
      naive.orders.clear();
    } else if (IsOrder(q.orders.front(), true)) {
      walk->reverse = true;
      naive.orders.clear();
    }
  }
  walk->shared = shared_;
  walk->ops = ops_;
  walk->keys_only = q.keys_only;
  walk->cursor = ops_->NewCursor(std::move(start), std::move(limit));

  // A walk that fails, or whose store closes under it, ends its stream
  // with one result carrying the error: a short listing must never pass
  // for a complete one.
  auto next = [walk](query::Result* r) {
    if (walk->ended || walk->cursor == nullptr) return false;
    ReadLock l;
    if (Error err = walk->shared->Enter(&l)) {
      walk->ended = true;
      *r = query::Result(err);
      return true;
    }
    Cursor& c = *walk->cursor;
    bool ok;
    if (!walk->started) {
      walk->started = true;
      ok = walk->reverse ? c.Last() : c.First();
    } else {
      ok = walk->reverse ? c.Prev() : c.Next();
    }
    if (!ok) {
      walk->ended = true;
      Error err = c.status();
      if (!err) return false;
      *r = query::Result(err);
      return true;
    }
    *r = query::Result();
    // Copied, because the cursor's views hold only until it moves.
    r->key.assign(c.key());
    const std::string_view v = c.value();
    r->size = static_cast<int64_t>(v.size());
    if (!walk->keys_only) r->value.assign(v);
    return true;
  };
  auto close = [walk]() {
    // Locks directly, since Enter fails on a closed store and the cursor must be freed then too,
    // though not while Close is releasing cursors.
    ReadLock l(walk->shared->close_lk);
    walk->cursor.reset();
    return Error();
  };
  *results = query::NaiveQueryApply(naive, query::ResultsFromIterator(q, next, close));
  return Error();
}

}  // namespace nolt::levelds
