// Key: the name of a value in a datastore, a slash-separated path such as
// "/blocks/CIQA". A thin value type over the key's text: copies are cheap
// string copies, and joining two clean keys is one concatenation and one
// check, never a full cleaning.
//
// Clean keys (NewKey) start with "/", have no empty, "." or ".." elements
// and no trailing "/" (except the root "/"). Raw keys (RawKey) keep their
// text after a cheap check; a text that fails it is a programming error.
// The default-constructed key has the empty text (the "zero key").
//
// Immutable value; safe for concurrent use.
#ifndef NOLT_DATASTORE_KEY_H_
#define NOLT_DATASTORE_KEY_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nolt {

class Key {
 public:
  // The zero key (empty text). Only a default value; see the mount
  // datastore for the one place it has a meaning.
  Key() = default;

  const std::string& String() const { return text_; }
  // A copy of the text as bytes.
  std::string Bytes() const { return text_; }
  bool empty() const { return text_.empty(); }

  bool Equal(const Key& other) const { return text_ == other.text_; }
  // Element-wise order: elements compared as byte strings, a proper prefix
  // of elements sorts first. Not the byte order of the texts.
  bool Less(const Key& other) const;

  // The elements in order; "/" has one empty element.
  std::vector<std::string> List() const;
  std::vector<std::string> Namespaces() const { return List(); }
  // The last element ("/" gives the empty text).
  std::string_view BaseNamespace() const;
  bool IsTopLevel() const;
  // Strictly above `other`, comparing texts only (/a is above /a/b, not
  // above /ab nor itself; "/" is above every longer key).
  bool IsAncestorOf(const Key& other) const;
  bool IsDescendantOf(const Key& other) const { return other.IsAncestorOf(*this); }
  // Type and value of the last element ("Actor:John" gives Actor, John).
  std::string Type() const;
  std::string Name() const;

  // The key without its last element; "/" for a top-level key or "/".
  Key Parent() const;
  // This key followed by `other`, checked as a raw key (no cleaning).
  Key Child(const Key& other) const;
  // NewKey of this key, "/" and `s`.
  Key ChildString(std::string_view s) const;
  // NewKey of this key, ":" and `s`.
  Key Instance(std::string_view s) const;
  // NewKey of the parent, "/" and Type().
  Key Path() const;
  // The elements in reverse order, cleaned.
  Key Reverse() const;

  // The text as a JSON string.
  std::string MarshalJSON() const;
  // Reads a JSON string and keeps its cleaned key; parse errors returned.
  Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const Key& a, const Key& b) { return a.text_ == b.text_; }

 private:
  friend Key NewKey(std::string_view s);
  friend Key RawKey(std::string_view s);
  friend Key RawKey(std::string&& s);
  explicit Key(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// The cleaned key of `s`. Never fails.
Key NewKey(std::string_view s);
// Whether `s` is clean key text already, so that NewKey(s).String() == s.
bool IsCleanKeyText(std::string_view s);
// The key with exactly this text: empty gives "/"; otherwise the text must
// start with "/" and, if longer than one byte, must not end with "/".
// Anything else stops the process ("invalid datastore key: ...").
Key RawKey(std::string_view s);
Key RawKey(std::string&& s);
inline Key RawKey(const char* s) { return RawKey(std::string_view(s)); }
// NewKey of the elements joined with "/".
Key KeyWithNamespaces(const std::vector<std::string>& elements);
// NewKey of a fresh version-4 UUID as 32 lower-case hex digits.
Key RandomKey();

// Element functions: "a:b:c" has type "a:b" and value "c"; an element
// without ":" has the empty type and is its own value.
std::string NamespaceType(std::string_view element);
std::string NamespaceValue(std::string_view element);

}  // namespace nolt

template <>
struct std::hash<nolt::Key> {
  size_t operator()(const nolt::Key& k) const noexcept {
    return std::hash<std::string>()(k.String());
  }
};

#endif  // NOLT_DATASTORE_KEY_H_
