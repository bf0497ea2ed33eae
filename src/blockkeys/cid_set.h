// Set: a set of CIDs held in memory. Two CIDs are the same member exactly
// when their binary forms are equal, so a version-0 CID and a version-1 CID
// of the same multihash are two members. Not safe for concurrent use; its
// users guard it.
#ifndef NOLT_BLOCKKEYS_CID_SET_H_
#define NOLT_BLOCKKEYS_CID_SET_H_

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "blockkeys/cid.h"

namespace nolt::cid {

class Set {
 public:
  Set() = default;

  void Add(const Cid& c) { set_.insert(c); }
  bool Has(const Cid& c) const { return set_.contains(c); }
  void Remove(const Cid& c) { set_.erase(c); }
  size_t Len() const { return set_.size(); }
  // All members, in no defined order.
  std::vector<Cid> Keys() const { return std::vector<Cid>(set_.begin(), set_.end()); }
  // Inserts `c` if absent; true exactly when it inserted.
  bool Visit(const Cid& c) { return set_.insert(c).second; }
  // Calls `fn` with each member in no defined order; the first error it
  // returns stops the iteration and is returned.
  Error ForEach(const std::function<Error(const Cid&)>& fn) const {
    for (const Cid& c : set_) {
      if (Error err = fn(c)) return err;
    }
    return Error();
  }

 private:
  std::unordered_set<Cid> set_;
};

}  // namespace nolt::cid

#endif  // NOLT_BLOCKKEYS_CID_SET_H_
