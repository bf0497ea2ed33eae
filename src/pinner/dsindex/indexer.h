// Indexer: a persistent many-to-many index over a datastore, below one key
// path. An entry is the key path/enc(key)/enc(value) with an empty value,
// where enc is base64url multibase (letter "u", no padding), whose output
// never holds "/", so each part is one key element. When listing, each
// part is decoded by its own multibase prefix.
//
// As safe for concurrent use as its datastore.
#ifndef NOLT_PINNER_DSINDEX_INDEXER_H_
#define NOLT_PINNER_DSINDEX_INDEXER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "datastore/key.h"

namespace nolt::dsindex {

// "key is empty", "value is empty"
extern const Error ErrEmptyKey;
extern const Error ErrEmptyValue;

// Called with each entry's decoded key and value; false stops the listing.
using ForEachFunc = std::function<bool(const std::string& key, const std::string& value)>;

class Indexer {
 public:
  Indexer(std::shared_ptr<Datastore> ds, Key path) : ds_(std::move(ds)), path_(std::move(path)) {}

  Error Add(const ContextPtr& ctx, std::string_view key, std::string_view value);
  Error Delete(const ContextPtr& ctx, std::string_view key, std::string_view value);
  // Over all entries when `key` is empty, else over those of `key`.
  Error ForEach(const ContextPtr& ctx, std::string_view key, const ForEachFunc& fn);

  const Key& path() const { return path_; }

 private:
  Key EntryKey(std::string_view key, std::string_view value) const;

  const std::shared_ptr<Datastore> ds_;
  const Key path_;
};

// The letter "u" and the unpadded base64url text of `data`.
std::string Encode(std::string_view data);

// Makes `target` hold the entries of `reference`: entries whose value is
// missing from the reference, or maps to another key there, are deleted,
// missing ones added. An empty reference leaves the target alone.
// `*changed` tells whether anything was added or deleted.
Error SyncIndex(const ContextPtr& ctx, Indexer& reference, Indexer& target, bool* changed);

}  // namespace nolt::dsindex

#endif  // NOLT_PINNER_DSINDEX_INDEXER_H_
