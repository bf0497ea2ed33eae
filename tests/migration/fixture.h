// Test fixtures of the migration tests: a console capture and an observed
// in-memory store that can fail on request and checks, at every write,
// that each watched value is still reachable under one of its two keys and
// that old keys are deleted only after a sync.
#ifndef NOLT_TESTS_MIGRATION_FIXTURE_H_
#define NOLT_TESTS_MIGRATION_FIXTURE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "datastore/datastore.h"
#include "datastore/map_datastore.h"
#include "datastore/query/results.h"
#include "tools/stump/stump.h"

namespace nolt::migration::testing {

// Collects console lines; safe for concurrent writers.
class CaptureWriter : public stump::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(line);
  }
  std::string text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Sends the console log (both streams, in one order) to a capture while it
// lives.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool verbose = false)
      : out_(stump::LogOut), err_(stump::ErrOut), verbose_(stump::Verbose) {
    stump::LogOut = &w_;
    stump::ErrOut = &w_;
    stump::Verbose = verbose;
  }
  ~ConsoleCapture() {
    stump::LogOut = out_;
    stump::ErrOut = err_;
    stump::Verbose = verbose_;
  }
  std::string text() const { return w_.text(); }
  std::vector<std::string> lines() const { return w_.lines(); }
  // Lines that end with `suffix` (timestamps come first in progress lines).
  size_t CountEnding(std::string_view suffix) const {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.ends_with(suffix) ? 1 : 0;
    return n;
  }
  size_t Count(std::string_view line) const {
    size_t n = 0;
    for (const std::string& l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  size_t CountContaining(std::string_view part) const {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  CaptureWriter w_;
  stump::Writer* out_;
  stump::Writer* err_;
  bool verbose_;
};

// A thread-safe in-memory Batching store with failure injection and
// invariant checks. Keys are handled as given (no mounts).
class ObservedStore : public Batching {
 public:
  enum Op { kGet, kPut, kDelete, kSync, kQuery, kCommit, kHas };

  // Fails every `op` on `key` (any key when empty) with `err`, `times`
  // times (< 0: always), once `pass` such calls have gone through.
  void FailOn(Op op, const std::string& key, Error err, int times = -1, int pass = 0) {
    std::lock_guard<std::mutex> l(mu_);
    failures_.push_back({op, key, std::move(err), times, pass});
  }
  // Results carrying these errors follow the entries of every query.
  void AddQueryError(Error err) {
    std::lock_guard<std::mutex> l(mu_);
    query_errors_.push_back(std::move(err));
  }
  // Also starts a new run: a sync that failed in an earlier one no longer
  // forbids deletes.
  void ClearFailures() {
    std::lock_guard<std::mutex> l(mu_);
    failures_.clear();
    sync_failed_ = false;
  }
  // Watches a pair whose value must never vanish from both keys, and whose
  // old key may only be deleted after a sync that followed the put of the
  // new key.
  void Watch(const Key& old_key, const Key& new_key) {
    std::lock_guard<std::mutex> l(mu_);
    watched_[old_key] = new_key;
  }
  // Violations seen so far, one text each.
  std::vector<std::string> violations() const {
    std::lock_guard<std::mutex> l(mu_);
    return violations_;
  }
  uint64_t syncs() const {
    std::lock_guard<std::mutex> l(mu_);
    return syncs_;
  }
  std::vector<std::string> sync_prefixes() const {
    std::lock_guard<std::mutex> l(mu_);
    return sync_prefixes_;
  }
  uint64_t gets() const {
    std::lock_guard<std::mutex> l(mu_);
    return gets_;
  }
  // Batches committed (failed commits included).
  uint64_t commits() const {
    std::lock_guard<std::mutex> l(mu_);
    return commits_;
  }
  // Refuses batches from now on, as a store without them does.
  void RefuseBatches() {
    std::lock_guard<std::mutex> l(mu_);
    refuse_batches_ = true;
  }
  bool Contains(const Key& k) {
    std::lock_guard<std::mutex> l(mu_);
    bool has = false;
    (void)map_.Has(k, &has);  // the map store fails on nothing
    return has;
  }
  std::string Value(const Key& k) {
    std::lock_guard<std::mutex> l(mu_);
    std::string v;
    (void)map_.Get(k, &v);  // a missing key leaves v empty, which is the answer
    return v;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    query::ResultsPtr r;
    (void)map_.Query(query::Query{}, &r);  // the map store fails on nothing
    std::vector<query::Entry> all;
    (void)r->Rest(&all);
    return all.size();
  }

  Error Close() override { return Error(); }
  Error Delete(const Key& key) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Error err = Injected(kDelete, key); err) return err;
    DeleteLocked(key);
    return Error();
  }
  void DeleteLocked(const Key& key) {
    if (auto it = watched_.find(key); it != watched_.end()) {
      auto put = put_seq_.find(it->second);
      if (put == put_seq_.end() || put->second > last_sync_seq_) {
        violations_.push_back("deleted " + key.String() + " before a sync of its new key");
      }
      if (sync_failed_) violations_.push_back("deleted " + key.String() + " after a failed sync");
    }
    (void)map_.Delete(key);  // the map store cannot fail
    seq_++;
    Check();
  }
  Error Get(const Key& key, std::string* value) override {
    std::lock_guard<std::mutex> l(mu_);
    gets_++;
    if (Error err = Injected(kGet, key); err) return err;
    return map_.Get(key, value);
  }
  Error GetSize(const Key& key, int64_t* size) override {
    std::lock_guard<std::mutex> l(mu_);
    return map_.GetSize(key, size);
  }
  Error Has(const Key& key, bool* exists) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Error err = Injected(kHas, key); err) return err;
    return map_.Has(key, exists);
  }
  Error Put(const Key& key, std::string_view value) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Error err = Injected(kPut, key); err) return err;
    if (Error err = map_.Put(key, value); err) return err;
    put_seq_[key] = ++seq_;
    return Error();
  }
  Error Query(const query::Query& q, query::ResultsPtr* results) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Error err = Injected(kQuery, Key()); err) return err;
    query::ResultsPtr r;
    if (Error err = map_.Query(q, &r); err) return err;
    std::vector<query::Entry> entries;
    Error err = r->Rest(&entries);
    if (Error close_err = r->Close(); !err) err = close_err;
    if (err) return err;
    std::vector<query::Result> all;
    for (query::Entry& e : entries) all.emplace_back(std::move(e));
    for (const Error& e : query_errors_) all.emplace_back(e);
    auto list = std::make_shared<std::vector<query::Result>>(std::move(all));
    auto pos = std::make_shared<size_t>(0);
    *results = query::ResultsFromIterator(q, [list, pos](query::Result* out) {
      if (*pos == list->size()) return false;
      *out = (*list)[(*pos)++];
      return true;
    });
    return Error();
  }
  Error Sync(const Key& prefix) override {
    std::lock_guard<std::mutex> l(mu_);
    syncs_++;
    sync_prefixes_.push_back(prefix.String());
    if (Error err = Injected(kSync, prefix); err) {
      // A failed sync is never trusted again: no delete may follow it.
      sync_failed_ = true;
      return err;
    }
    last_sync_seq_ = ++seq_;
    return Error();
  }
  // Batches apply their puts, then their deletes, at Commit, with the same
  // checks as single writes; kCommit failures apply nothing. A batch may
  // be committed once.
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override {
    std::lock_guard<std::mutex> l(mu_);
    if (refuse_batches_) return ErrBatchUnsupported;
    *batch = std::make_unique<ObservedBatch>(this);
    return Error();
  }

 private:
  struct Failure {
    Op op;
    std::string key;
    Error err;
    int times;
    int pass;
  };

  Error Injected(Op op, const Key& key) {
    for (Failure& f : failures_) {
      if (f.op != op || f.times == 0) continue;
      if (!f.key.empty() && f.key != key.String()) continue;
      if (f.pass > 0) {
        f.pass--;
        continue;
      }
      if (f.times > 0) f.times--;
      return f.err;
    }
    return Error();
  }
  void Check() {
    for (const auto& [old_key, new_key] : watched_) {
      bool a = false, b = false;
      (void)map_.Has(old_key, &a);  // the map store fails on nothing
      (void)map_.Has(new_key, &b);
      if (!a && !b) violations_.push_back("lost the value of " + old_key.String());
    }
  }

  class ObservedBatch : public nolt::Batch {
   public:
    explicit ObservedBatch(ObservedStore* s) : s_(s) {}
    // kPut and kDelete failures strike when the write is added.
    Error Put(const Key& key, std::string_view value) override {
      {
        std::lock_guard<std::mutex> l(s_->mu_);
        if (Error err = s_->Injected(kPut, key); err) return err;
      }
      puts_.emplace_back(key, std::string(value));
      return Error();
    }
    Error Delete(const Key& key) override {
      {
        std::lock_guard<std::mutex> l(s_->mu_);
        if (Error err = s_->Injected(kDelete, key); err) return err;
      }
      deletes_.push_back(key);
      return Error();
    }
    Error Commit() override {
      std::lock_guard<std::mutex> l(s_->mu_);
      s_->commits_++;
      if (Error err = s_->Injected(kCommit, Key()); err) return err;
      for (const auto& [k, v] : puts_) {
        (void)s_->map_.Put(k, v);  // the map store cannot fail
        s_->put_seq_[k] = ++s_->seq_;
      }
      for (const Key& k : deletes_) s_->DeleteLocked(k);
      return Error();
    }

   private:
    ObservedStore* s_;
    std::vector<std::pair<Key, std::string>> puts_;
    std::vector<Key> deletes_;
  };

  mutable std::mutex mu_;
  MapDatastore map_;
  std::vector<Failure> failures_;
  std::vector<Error> query_errors_;
  struct ByText {
    bool operator()(const Key& a, const Key& b) const { return a.String() < b.String(); }
  };
  std::map<Key, Key, ByText> watched_;
  std::map<Key, uint64_t, ByText> put_seq_;
  uint64_t seq_ = 0;
  uint64_t last_sync_seq_ = 0;
  bool sync_failed_ = false;
  uint64_t syncs_ = 0;
  uint64_t gets_ = 0;
  uint64_t commits_ = 0;
  bool refuse_batches_ = false;
  std::vector<std::string> sync_prefixes_;
  std::vector<std::string> violations_;
};

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_FIXTURE_H_
