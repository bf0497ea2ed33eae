// Cursor: an ordered walk over the keys of one key range [start, limit),
// either over the database (optionally at a snapshot) or over a
// transaction's view (its snapshot with its pending writes laid over it).
// A walk goes in one direction: First then Next, or Last then Prev.
// Standing on no entry means either the end of the range or a failure
// (a damaged table, a read error): status() tells which, and a walk must
// ask it whenever a move leaves the cursor on no entry. Tables are read
// with their checksums verified.
// Used by one thread at a time, with the store's close lock held for
// reading; a cursor left open is released by the store's Close, after
// which it reports no entries.
#ifndef NOLT_STORES_LEVELDS_CURSOR_H_
#define NOLT_STORES_LEVELDS_CURSOR_H_

#include <leveldb/db.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "stores/levelds/shared.h"

namespace nolt::levelds {

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Each returns whether the cursor now stands on an entry.
  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  // Valid while the cursor stands on an entry.
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  // The failure met so far, or success. Once failed, the cursor stands on
  // no entry.
  virtual Error status() const = 0;
};

// Pending writes of a transaction in key order; no value means deleted.
using PendingWrites = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An empty `limit` means no end. `snapshot` may be null (latest state).
std::unique_ptr<Cursor> NewDbCursor(std::shared_ptr<Shared> shared,
                                    const leveldb::Snapshot* snapshot, std::string start,
                                    std::string limit);
// `pending` holds only keys inside the base cursor's range.
std::unique_ptr<Cursor> NewMergeCursor(std::unique_ptr<Cursor> base, PendingWrites pending);

// The first key after every key that begins with `prefix`: the prefix with
// its last byte below 255 raised by one and the rest dropped; empty when
// there is none.
std::string PrefixLimit(std::string_view prefix);

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_CURSOR_H_
