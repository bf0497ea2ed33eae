/*
 * Converts JSON text to the tree form in which every number is a double, writes such a tree back
 * as compact text, and picks single entries out of it. Parsing first scans the raw text for its
 * nesting depth, then runs the library's reader, then converts the numbers, so text nested too
 * deep is refused before a tree exists. The reader's exceptions are caught there and leave as
 * Error values. Writing walks the tree recursively and appends to one shared output string. No
 * function keeps state between calls.
 */
#include "config/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>

namespace nolt::config {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  // Where char is signed, bytes from 0x80 up would be negative; the cast keeps the comparisons and
  // masks below correct.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t r, min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes. A smaller result is an overlong
    // form, such as C0 80 for 0, and is refused at the end.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid; this test also keeps the loop below in
  // bounds.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Besides overlong forms, this refuses surrogates and values past the last Unicode code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

void EncodeString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = DecodeRune(s, i, &rune);
    if (len == 0) {
      *out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the very next one. A text ending in the
      // cut sequence E2 82 therefore yields two replacement escapes.
      i++;
    } else if (rune == 0x2028 || rune == 0x2029) {
      *out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

// Numbers are written from their shortest round-trip digits: in fixed form
// (padded with zeros, not with the exact binary expansion) unless they are
// below 1e-6 or from 1e21 on.
void EncodeNumber(double f, std::string* out) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(f)) {
    *out += "null";
    return;
  }
  // The shortest scientific form of a double takes at most 24 characters, so the conversion cannot
  // run out of room and its error code needs no test.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const double abs = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must be written in fixed form. Large values keep
  // the plus sign, as in "1e+21".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string text(sci);
    // A negative exponent loses its leading zero ("1e-07" is written "1e-7").
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    *out += text;
    return;
  }
  // The sign is written first so that the digits can be handled alone; negative zero thus comes
  // out as "-0".
  if (sci.front() == '-') {
    out->push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (f == 0) {
    out->push_back('0');
  } else if (exp >= 0) {
    // The exponent gives the number of digits before the point. 1500 is 1.5e+03: digits "15",
    // int_len 4, so two zeros are added. 123.45 is 1.2345e+02: int_len 3 splits "12345" after
    // "123".
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      *out += digits;
      out->append(int_len - digits.size(), '0');
    } else {
      *out += digits.substr(0, int_len);
      out->push_back('.');
      *out += digits.substr(int_len);
    }
  } else {
    *out += "0.";
    // 0.0015 is 1.5e-03, so two zeros go between the point and the digits "15".
    out->append(static_cast<size_t>(-exp - 1), '0');
    *out += digits;
  }
}

// Recurses once per nesting level, so the depth of the tree decides how much stack this takes.
void Encode(const Value& v, std::string* out) {
  if (v.is_object()) {
    out->push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out->push_back(',');
      first = false;
      EncodeString(it.key(), out);
      out->push_back(':');
      Encode(it.value(), out);
    }
    out->push_back('}');
  } else if (v.is_array()) {
    out->push_back('[');
    bool first = true;
    for (const Value& elem : v) {
      if (!first) out->push_back(',');
      first = false;
      Encode(elem, out);
    }
    out->push_back(']');
  } else if (v.is_string()) {
    EncodeString(v.get_ref<const std::string&>(), out);
  } else if (v.is_boolean()) {
    *out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    // An integer placed in a tree directly also passes through double here, so beyond 2^53 it may
    // lose its last digits.
    EncodeNumber(v.get<double>(), out);
  } else {
    *out += "null";
  }
}

}  // namespace

std::string JsonReaderMessage(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    // The prefix ends at the first "] "; a message without it is returned whole.
    size_t end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

// Works in a loop rather than by recursion, so the scan itself uses constant stack whatever the
// text holds.
bool ExceedsJsonDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Level 1000 still passes; opening level 1001 is refused.
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      // The first value ends when its outermost bracket closes.
      if (--depth <= 0) return false;
    }
  }
  // Text with unclosed brackets can also end up here; reporting bad syntax is left to the reader.
  return false;
}

const Value* Lookup(const Value& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  if (it == node.end()) return nullptr;
  // The pointer leads into the node itself, so it must not be used after that entry is removed or
  // the node is destroyed.
  return &*it;
}

const std::string* LookupString(const Value& node, std::string_view key) {
  const Value* v = Lookup(node, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

bool LookupBool(const Value& node, std::string_view key, bool* out) {
  const Value* v = Lookup(node, key);
  if (v == nullptr || !v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

Error ParseValue(std::string_view text, Value* out) {
  if (ExceedsJsonDepth(text)) return Error::New("exceeded max depth");
  try {
    // Stream extraction reads one value and leaves the rest unread.
    std::istringstream in{std::string(text)};
    // The result is assigned only after both reading and conversion have succeeded, so a failure
    // leaves *out as it was.
    Value parsed;
    in >> parsed;
    *out = ToValue(parsed);
    return Error();
  } catch (const std::exception& e) {
    return Error::New(JsonReaderMessage(e));
  }
}

std::string EncodeValue(const Value& v) {
  std::string out;
  Encode(v, &out);
  return out;
}

}  // namespace nolt::config
