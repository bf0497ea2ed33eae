/*
 * Stores key/value pairs wholly inside datastore key names and reads them back by listing and
 * decoding those names. EntryKey and the path splitting in ForEach rely on the same layout, so
 * they must change together. SyncIndex is built on Add, Delete and ForEach, and compares two
 * indexes in memory before it writes to the target.
 */
#include "pinner/dsindex/indexer.h"

#include <unordered_map>

#include "base/format.h"
#include "blockkeys/multibase.h"

namespace nolt::dsindex {

const Error ErrEmptyKey = Error::New("key is empty");
const Error ErrEmptyValue = Error::New("value is empty");

std::string Encode(std::string_view data) {
  return multibase::Encode(multibase::Encoding::kBase64URL, data);
}

// With path "/idx", key "a" and value "b" give "/idx/uYQ/uYg".
Key Indexer::EntryKey(std::string_view key, std::string_view value) const {
  return RawKey(path_.String() + "/" + Encode(key) + "/" + Encode(value));
}

Error Indexer::Add(const ContextPtr&, std::string_view key, std::string_view value) {
  // An empty key could not be listed by itself later, since ForEach takes one to mean all entries.
  if (key.empty()) return ErrEmptyKey;
  if (value.empty()) return ErrEmptyValue;
  return ds_->Put(EntryKey(key, value), "");
}

Error Indexer::Delete(const ContextPtr&, std::string_view key, std::string_view value) {
  if (key.empty()) return ErrEmptyKey;
  if (value.empty()) return ErrEmptyValue;
  return ds_->Delete(EntryKey(key, value));
}

namespace {

// The last element of a slash path, "/" for the root (as path.Base).
std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Everything before the last element, "/" when nothing is left (as path.Dir
// for the cleaned keys that a query returns).
std::string_view Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

Error Indexer::ForEach(const ContextPtr& ctx, std::string_view key, const ForEachFunc& fn) {
  query::Query q;
  q.prefix = key.empty() ? path_.String() : path_.String() + "/" + Encode(key);
  q.keys_only = true;
  query::ResultsPtr results;
  if (Error err = ds_->Query(q, &results)) return err;
  // Stays empty when fn stops the listing, so an early stop counts as success. On an error, fn may
  // already have seen some entries.
  Error out;
  query::Result r;
  while (results->NextSync(&r)) {
    if (r.error) {
      out = r.error;
      break;
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    // The entry's key as the index's own view shows it (below its path).
    std::string_view rel = r.key;
    if (path_.String() != "/" && rel.starts_with(path_.String())) rel.remove_prefix(path_.String().size());
    if (rel.empty()) rel = "/";
    std::string ikey, value;
    // For "/idx/uYQ/uYg" under "/idx", rel is "/uYQ/uYg": Dir leaves "/uYQ", whose Base decodes to
    // "a", and Base of rel decodes to "b".
    if (Error err = multibase::Decode(Base(Dir(rel)), &ikey)) {
      out = Errorf("cannot decode index: %v", err);
      break;
    }
    if (Error err = multibase::Decode(Base(rel), &value)) {
      out = Errorf("cannot decode key: %v", err);
      break;
    }
    if (!fn(ikey, value)) break;
  }
  (void)results->Close();  // the listing's failures came through as results
  return out;
}

Error SyncIndex(const ContextPtr& ctx, Indexer& reference, Indexer& target, bool* changed) {
  *changed = false;
  std::unordered_map<std::string, std::string> refs;  // value -> key
  if (Error err = reference.ForEach(ctx, "", [&](const std::string& k, const std::string& v) {
        refs[v] = k;
        return true;
      })) {
    return err;
  }
  if (refs.empty()) return Error();

  // Deletions are collected first, so the target is not changed while it is being listed.
  std::unordered_map<std::string, std::string> dels;  // value -> key
  if (Error err = target.ForEach(ctx, "", [&](const std::string& k, const std::string& v) {
        auto it = refs.find(v);
        if (it != refs.end() && it->second == k) {
          // Already in place; what remains in refs after the listing is what still has to be
          // added.
          refs.erase(it);
        } else {
          dels[v] = k;
        }
        return true;
      })) {
    return err;
  }
  // A value that moved passes through both loops: if v belongs to a in the reference but to b in
  // the target, b/v is deleted here and a/v added below. A failure midway leaves the earlier
  // writes in place.
  for (const auto& [v, k] : dels) {
    if (Error err = target.Delete(ctx, k, v)) return err;
    *changed = true;
  }
  for (const auto& [v, k] : refs) {
    if (Error err = target.Add(ctx, k, v)) return err;
    *changed = true;
  }
  return Error();
}

}  // namespace nolt::dsindex
