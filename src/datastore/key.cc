/*
 * Builds, compares and takes apart slash-separated datastore keys. Text of unknown shape goes
 * through NewKey, which roots and cleans it, while text expected to be well formed goes through
 * RawKey, which checks only its two ends. Methods that derive a key hand their new text to one of
 * these two. NextElement is the shared splitter behind the clean check, Less and List.
 */
#include "datastore/key.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/filepath.h"
#include "base/format.h"

namespace nolt {

namespace {

// Next element of `text` starting at `pos` (which points just past a "/").
// Returns the element and moves `pos` past the following "/" or to npos.
std::string_view NextElement(std::string_view text, size_t& pos) {
  const size_t slash = text.find('/', pos);
  std::string_view elem =
      slash == std::string_view::npos ? text.substr(pos) : text.substr(pos, slash - pos);
  // A trailing slash leaves pos at the end of the text, not at npos, so "/a/" yields "a" and then
  // one empty element.
  pos = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  return elem;
}

// True when a rooted path is already in clean form, so that building a key
// from well-formed text costs one scan and no allocation beyond the copy.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // The root must be accepted here, because the loop would see its single empty element and reject
  // it.
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t pos = 1;
  while (pos != std::string_view::npos) {
    std::string_view e = NextElement(p, pos);
    if (e.empty() || e == "." || e == "..") return false;
  }
  return true;
}

// Cleans a rooted text; already clean text (the usual case) is only scanned.
std::string CleanRooted(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  return CleanPath(path);
}

}  // namespace

Key NewKey(std::string_view s) {
  if (s.empty()) return Key(std::string("/"));
  if (s[0] != '/') {
    std::string t;
    t.reserve(s.size() + 1);
    t.push_back('/');
    t.append(s);
    return Key(CleanRooted(t));
  }
  return Key(CleanRooted(s));
}

bool IsCleanKeyText(std::string_view s) { return IsCleanPath(s); }

Key RawKey(std::string&& s) {
  if (s.empty()) return Key(std::string("/"));
  // Only the ends are checked, so "/a//b" passes and keeps its empty element.
  if (s[0] != '/' || (s.size() > 1 && s.back() == '/')) {
    Fatal("invalid datastore key: " + s);
  }
  return Key(std::move(s));
}

Key RawKey(std::string_view s) { return RawKey(std::string(s)); }

// Empty elements vanish in the cleaning ("a", "", "b" gives "/a/b"), an element holding "/" splits
// into several, and an empty list gives "/".
Key KeyWithNamespaces(const std::vector<std::string>& elements) {
  std::string joined;
  for (size_t i = 0; i < elements.size(); i++) {
    if (i > 0) joined.push_back('/');
    joined.append(elements[i]);
  }
  return NewKey(joined);
}

Key RandomKey() {
  // Each thread seeds its own generator once, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = rng();
    for (int j = 0; j < 8; j++) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // These two masks must follow the fill: a random 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string s = "/";
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return NewKey(s);
}

std::string NamespaceType(std::string_view element) {
  const size_t colon = element.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(element.substr(0, colon));
}

std::string NamespaceValue(std::string_view element) {
  const size_t colon = element.rfind(':');
  if (colon == std::string_view::npos) return std::string(element);
  return std::string(element.substr(colon + 1));
}

// "/a/b" sorts before "/a-b" because "a" is less than "a-b", although as bytes "-" comes before
// "/".
bool Key::Less(const Key& other) const {
  std::string_view a = text_, b = other.text_;
  // Both texts split at every "/" with the first piece dropped; a text with
  // no "/" has no elements.
  size_t pa = a.find('/'), pb = b.find('/');
  // npos must stay as it is, since adding one would wrap it to 0 and turn "no elements" into a
  // scan from the start.
  if (pa != std::string_view::npos) pa++;
  if (pb != std::string_view::npos) pb++;
  while (pa != std::string_view::npos) {
    if (pb == std::string_view::npos) return false;
    std::string_view ea = NextElement(a, pa);
    std::string_view eb = NextElement(b, pb);
    const int c = ea.compare(eb);
    if (c < 0) return true;
    if (c > 0) return false;
  }
  // This key ran out first, so it is less only if the other still has elements; equal keys give
  // false, as a strict order needs.
  return pb != std::string_view::npos;
}

std::vector<std::string> Key::List() const {
  std::vector<std::string> out;
  size_t pos = text_.find('/');
  if (pos == std::string::npos) return out;
  pos++;
  while (pos != std::string_view::npos) out.emplace_back(NextElement(text_, pos));
  return out;
}

std::string_view Key::BaseNamespace() const {
  const size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return text_;
  return std::string_view(text_).substr(slash + 1);
}

// The root counts as top level too, having one slash; the zero key does not.
bool Key::IsTopLevel() const { return std::count(text_.begin(), text_.end(), '/') == 1; }

bool Key::IsAncestorOf(const Key& other) const {
  const std::string& a = text_;
  const std::string& b = other.text_;
  // This also keeps the index b[a.size()] below in range.
  if (a.size() >= b.size()) return false;
  // The root already ends in the slash that the last test looks for after the prefix, so it needs
  // its own case.
  if (a == "/") return true;
  return b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

std::string Key::Type() const { return NamespaceType(BaseNamespace()); }

std::string Key::Name() const { return NamespaceValue(BaseNamespace()); }

Key Key::Parent() const {
  if (std::count(text_.begin(), text_.end(), '/') <= 1) return Key(std::string("/"));
  return NewKey(std::string_view(text_).substr(0, text_.rfind('/')));
}

Key Key::Child(const Key& other) const {
  // Plain joining with the root would give "//a", or "/a/", which RawKey refuses by stopping the
  // process.
  if (text_ == "/") return other;
  if (other.text_ == "/") return *this;
  std::string s;
  s.reserve(text_.size() + other.text_.size());
  s.append(text_);
  s.append(other.text_);
  return RawKey(std::move(s));
}

Key Key::ChildString(std::string_view s) const {
  std::string t = text_;
  t.push_back('/');
  t.append(s);
  return NewKey(t);
}

Key Key::Instance(std::string_view s) const {
  std::string t = text_;
  t.push_back(':');
  t.append(s);
  return NewKey(t);
}

// "/x/Actor:John" gives "/x/Actor". Without a type, "/x/y" becomes "/x/" and is cleaned to "/x".
Key Key::Path() const { return NewKey(Parent().text_ + "/" + Type()); }

Key Key::Reverse() const {
  std::vector<std::string> l = List();
  std::reverse(l.begin(), l.end());
  return KeyWithNamespaces(l);
}

std::string Key::MarshalJSON() const {
  // Keys may hold arbitrary bytes; invalid UTF-8 is written as U+FFFD instead of throwing, so such
  // a key does not survive a round trip.
  return nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The key is assigned only after parsing and the type check succeed, so a failed call leaves it
// unchanged.
Error Key::UnmarshalJSON(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!j.is_string()) {
    return Error::New(Format("json: cannot unmarshal %s into a datastore key", j.type_name()));
  }
  *this = NewKey(j.get<std::string>());
  return Error();
}

}  // namespace nolt
