/*
 * Builds text from a printf-like format and typed arguments, following Go's fmt conventions.
 * FormatArgs copies literal text and, for each '%', has ParseVerbSpec read the verb, VerbText turn
 * the next argument into text and Pad bring it to its width. Mistakes in a format do not fail: a
 * wrong type, a missing or a surplus argument shows up as a "%!" marker in the result. ErrorfArgs
 * formats the same way and then scans the format again to find the error to wrap. Everything works
 * on local data, without shared state.
 */
#include "base/format.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nolt {

// type_, when set, replaces the general name for strings and integers, so that the markers can
// show a more exact type.
const char* FmtArg::type_name() const {
  switch (kind_) {
    case Kind::kString:
      return type_ ? type_ : "string";
    case Kind::kInt:
      return type_ ? type_ : "int";
    case Kind::kUint:
      return type_ ? type_ : "uint";
    case Kind::kDouble:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kError:
      return "*errors.errorString";
    case Kind::kNil:
      return "<nil>";
  }
  return "?";
}

namespace {

// Close to Go's strconv.IsPrint for the ranges that matter in practice.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  // Spaces, direction marks, private use and similar code points come out as escapes in quoted
  // text. A code point not listed counts as printable, even an unassigned one.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
      r >= 0xF0000 || r == 0xFFFE || r == 0xFFFF || (r >= 0x600 && r <= 0x605) ||
      r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x110BD ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  return true;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // Goes from the highest digit to the lowest and keeps leading zeros: 0x1F with 2 digits shifts
  // by 4 and then 0, giving "1f". Bits above the requested digits are dropped.
  for (int k = digits - 1; k >= 0; k--) out->push_back(kHex[(v >> (4 * k)) & 0xF]);
}

void AppendRune(std::string* out, uint32_t r) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so the replacement
  // character is written instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC splits into 2, 2 and 0x2C and becomes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// One rune of a quoted literal; `quote` is the delimiter that needs a
// backslash (the other one does not).
void AppendQuotedRune(std::string* out, uint32_t r, char quote) {
  // These come first because the backslash is printable and would otherwise pass unescaped, while
  // the control characters would get the longer hex form.
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    case '\\': *out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<uint32_t>(quote)) {
    out->push_back('\\');
    out->push_back(quote);
  } else if (IsPrintRune(r)) {
    AppendRune(out, r);
  } else if (r < 0x80) {
    *out += "\\x";
    AppendHex(out, r, 2);
  } else if (r <= 0xFFFF) {
    *out += "\\u";
    AppendHex(out, r, 4);
  } else {
    *out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Width and precision count characters: an invalid byte counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    uint32_t r;
    const size_t len = DecodeRune(s, i, &r);
    // DecodeRune reports an invalid byte as length 0. Stepping by 1 is what lets the loop end on
    // such input.
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The first `runes` characters of s.
std::string_view RunePrefix(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t n = 0; n < runes && i < s.size(); n++) {
    uint32_t r;
    const size_t len = DecodeRune(s, i, &r);
    i += len == 0 ? 1 : len;
  }
  // i stands at the start of a character or at the end of s, so the cut does not split one: 2
  // runes of "héy" are its first 3 bytes.
  return s.substr(0, i);
}

void Pad(std::string* out, std::string_view body, int width, bool minus, bool zero) {
  const int len = static_cast<int>(RuneCount(body));
  // A width is a minimum: longer text is written whole. Past this point width - len is positive,
  // which the appends below need.
  if (width <= len) {
    out->append(body);
    return;
  }
  if (minus) {
    out->append(body);
    out->append(width - len, ' ');
  } else if (zero) {
    // Zero padding goes after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    // With width 6, "-42" becomes "-00042": first the sign, then three zeros, then the digits.
    out->append(body.substr(0, sign));
    out->append(width - len, '0');
    out->append(body.substr(sign));
  } else {
    out->append(width - len, ' ');
    out->append(body);
  }
}

std::string IntText(const FmtArg& a, int base, bool upper, bool plus) {
  char buf[80];
  std::string s;
  if (a.kind() == FmtArg::Kind::kInt) {
    int64_t v = a.i();
    // Negating the lowest int64_t directly would overflow. Adding 1 first gives -(v + 1) = 2^63 -
    // 1, and the 1 is added back in unsigned arithmetic to reach 2^63.
    uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    s.assign(buf, r.ptr);
    if (v < 0) s.insert(s.begin(), '-');
    else if (plus) s.insert(s.begin(), '+');
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, a.u(), base);
    s.assign(buf, r.ptr);
    if (plus) s.insert(s.begin(), '+');
  }
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Go's %v for float64: the shortest digits that read back exactly, in
// exponent form when the exponent is below -4 or at least 21.
std::string FloatShortest(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  // Zero is handled apart so that a negative zero keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  // 1e20 has exponent 20 and is written out in full, 1e21 becomes "1e+21"; 0.0001 stays as it is,
  // 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, e);
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Reports a verb that does not suit its argument, inside the text itself: %d with the string hi
// gives "%!d(string=hi)", and with nil "%!d(<nil>)".
std::string BadVerb(char verb, const FmtArg& a) {
  std::string out = "%!";
  out.push_back(verb);
  out += "(";
  if (a.kind() == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name();
    out += "=";
    std::string v;
    switch (a.kind()) {
      case FmtArg::Kind::kString:
        v = a.str();
        break;
      case FmtArg::Kind::kInt:
      case FmtArg::Kind::kUint:
        v = IntText(a, 10, false, false);
        break;
      case FmtArg::Kind::kDouble:
        v = FloatShortest(a.d());
        break;
      case FmtArg::Kind::kBool:
        v = a.u() ? "true" : "false";
        break;
      case FmtArg::Kind::kError:
        v = a.err().message();
        break;
      case FmtArg::Kind::kNil:
        break;
    }
    out += v;
  }
  out += ")";
  return out;
}

std::string DefaultText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return a.str();
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint:
      return IntText(a, 10, false, false);
    case FmtArg::Kind::kDouble:
      return FloatShortest(a.d());
    case FmtArg::Kind::kBool:
      return a.u() ? "true" : "false";
    case FmtArg::Kind::kError:
      return a.err().message();
    case FmtArg::Kind::kNil:
      return "<nil>";
  }
  return "";
}

std::string FloatVerb(double d, char verb, int prec) {
  if (verb == 'v' || (verb == 'g' && prec < 0)) return FloatShortest(d);
  char spec[16];
  // The C format is put together first: verb f with precision 2 gives "%.2f", and without a
  // precision "%.6f". A double has at most 309 digits before the point, so six decimals fit into
  // buf.
  std::snprintf(spec, sizeof spec, "%%.%d%c", prec < 0 ? 6 : prec, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, spec, d);
  return buf;
}

// A verb with its flags, width and precision, as written after a '%'.
struct VerbSpec {
  bool minus = false, zero = false, plus = false, sharp = false;
  int width = 0;
  int prec = -1;  // -1: none given
  char verb = 0;
};

// Reads the flags, width, precision and verb at format[*i] (just after a
// '%') and moves *i past them; false when the format ends before a verb.
bool ParseVerbSpec(std::string_view format, size_t* pos, VerbSpec* spec) {
  size_t i = *pos;
  // Flags may come in any order and repeat; a space is accepted without effect. A '0' is a flag
  // only before the width begins: "%05d" sets zero and width 5, while in "%10d" the 0 belongs to
  // the width.
  for (; i < format.size(); i++) {
    const char f = format[i];
    if (f == '-') spec->minus = true;
    else if (f == '0') spec->zero = true;
    else if (f == '+') spec->plus = true;
    else if (f == '#') spec->sharp = true;
    else if (f == ' ') continue;
    else break;
  }
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    spec->width = spec->width * 10 + (format[i] - '0');
    i++;
  }
  if (i < format.size() && format[i] == '.') {
    i++;
    // A point without digits means precision 0, which differs from -1: "%.s" prints nothing of a
    // string, "%s" all of it.
    spec->prec = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec->prec = spec->prec * 10 + (format[i] - '0');
      i++;
    }
  }
  if (i >= format.size()) {
    *pos = i;
    return false;
  }
  spec->verb = format[i++];
  *pos = i;
  return true;
}

using K = FmtArg::Kind;

bool IsInteger(const FmtArg& a) { return a.kind() == K::kInt || a.kind() == K::kUint; }

// An integer argument as a code point, out-of-range values as U+FFFD.
uint32_t RuneOf(const FmtArg& a) {
  // A negative integer turns into a huge unsigned value here, so the one upper bound below catches
  // it too.
  const uint64_t v = a.kind() == K::kInt ? static_cast<uint64_t>(a.i()) : a.u();
  return v > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(v);
}

// %s, %v and %w.
std::string ValueVerb(const VerbSpec& spec, const FmtArg& a) {
  const char verb = spec.verb;
  if (a.kind() == K::kDouble && verb == 'v') return FloatVerb(a.d(), 'v', spec.prec);
  // The order of these tests matters: whatever suits neither %w nor %s has to leave before
  // DefaultText, which accepts every kind. %s of the int 5 gives "%!s(int=5)", while %v of it
  // gives "5".
  if (verb == 'w' && a.kind() != K::kError) return BadVerb('w', a);
  if (verb == 's' && a.kind() != K::kString && a.kind() != K::kError && a.kind() != K::kNil) {
    return BadVerb('s', a);
  }
  if (a.kind() == K::kNil && verb == 's') return "%!s(<nil>)";
  std::string body = DefaultText(a);
  if (spec.prec >= 0 && a.kind() == K::kString) {
    body = std::string(RunePrefix(body, static_cast<size_t>(spec.prec)));
  }
  return body;
}

// %x and %X: integers in base 16, strings and errors byte by byte.
std::string HexVerb(const VerbSpec& spec, const FmtArg& a) {
  const bool upper = spec.verb == 'X';
  if (IsInteger(a)) {
    std::string body = IntText(a, 16, upper, spec.plus);
    // The prefix goes behind a minus sign: -255 is "-ff" and becomes "-0xff".
    if (spec.sharp) body.insert(body[0] == '-' ? 1 : 0, upper ? "0X" : "0x");
    return body;
  }
  if (a.kind() != K::kString && a.kind() != K::kError) return BadVerb(spec.verb, a);
  const std::string& s = a.kind() == K::kString ? a.str() : a.err().message();
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* hex = upper ? kUpper : kLower;
  std::string body;
  // The bytes must be unsigned: a signed one from 0x80 up would give a negative index after the
  // shift. "é" is C3 A9 and prints as "c3a9".
  for (unsigned char b : s) {
    body.push_back(hex[b >> 4]);
    body.push_back(hex[b & 0xF]);
  }
  return body;
}

// %q: strings and errors quoted, integers as a quoted character literal
// (as Go prints %q of a rune).
std::string QuoteVerb(const FmtArg& a) {
  if (a.kind() == K::kString) return Quote(a.str());
  if (a.kind() == K::kError) return Quote(a.err().message());
  if (!IsInteger(a)) return BadVerb('q', a);
  std::string body = "'";
  // With the single quote as delimiter, 39 prints as '\'' while a double quote stays bare.
  AppendQuotedRune(&body, RuneOf(a), '\'');
  body += "'";
  return body;
}

// The text of one verb for its argument, before padding.
std::string VerbText(const VerbSpec& spec, const FmtArg& a) {
  switch (spec.verb) {
    case 's':
    case 'v':
    case 'w':
      return ValueVerb(spec, a);
    case 'd':
      return IsInteger(a) ? IntText(a, 10, false, spec.plus) : BadVerb('d', a);
    case 'x':
    case 'X':
      return HexVerb(spec, a);
    case 'q':
      return QuoteVerb(a);
    case 'c': {
      if (!IsInteger(a)) return BadVerb('c', a);
      std::string body;
      AppendRune(&body, RuneOf(a));
      return body;
    }
    case 't':
      if (a.kind() == K::kBool) return a.u() ? "true" : "false";
      return BadVerb('t', a);
    case 'f':
    case 'e':
    case 'g':
      if (a.kind() == K::kDouble) return FloatVerb(a.d(), spec.verb, spec.prec);
      return BadVerb(spec.verb, a);
    default:
      return BadVerb(spec.verb, a);
  }
}

// "%!(EXTRA type=value, ...)" for the arguments no verb used.
void AppendExtra(std::string* out, std::span<const FmtArg> extra) {
  *out += "%!(EXTRA ";
  for (size_t k = 0; k < extra.size(); k++) {
    if (k > 0) *out += ", ";
    const FmtArg& a = extra[k];
    // Nil has no type to show, so it stands without "type=", as in BadVerb.
    if (a.kind() == FmtArg::Kind::kNil) {
      *out += "<nil>";
    } else {
      *out += a.type_name();
      *out += "=";
      *out += DefaultText(a);
    }
  }
  *out += ")";
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    // A byte that is not valid UTF-8 is shown by its value, and decoding resumes at the very next
    // byte. A stray FF byte gives \xff, whereas the valid character U+00FF is printed as itself.
    if (n == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    i += n;
    AppendQuotedRune(&out, r, '"');
  }
  out.push_back('"');
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      const size_t next = format.find('%', i);
      const size_t end = next == std::string_view::npos ? format.size() : next;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    i++;
    VerbSpec spec;
    // A format ending right after '%' or its flags, such as "50%", gets this marker in place of
    // the verb.
    if (!ParseVerbSpec(format, &i, &spec)) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = spec.verb;
    // "%%" takes no argument, so argi stays where it is; ErrorfArgs has to count the same way.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The verb is named in the marker, as in "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not suit it, so the later verbs keep their
    // own arguments.
    const std::string body = VerbText(spec, args[argi++]);
    // The minus flag wins over zero, because zeros after a number would change its value: "%-05d"
    // of 42 is "42" and three spaces.
    Pad(&out, body, spec.width, spec.minus,
        spec.zero && !spec.minus && verb != 's' && verb != 'q');
  }
  if (argi < args.size()) AppendExtra(&out, args.subspan(argi));
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string text = FormatArgs(format, args);
  // Find the argument that the first %w consumed.
  size_t argi = 0;
  // This scan must take the same verbs and arguments as FormatArgs, or argi would point at another
  // argument. In "open %s: %w" the %s moves argi to 1, and args[1] is wrapped.
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') continue;
    i++;
    // These are the characters ParseVerbSpec takes as flags, width and precision; one added there
    // has to be added here.
    while (i < format.size() && std::string_view("-+# 0123456789.").find(format[i]) !=
                                    std::string_view::npos) {
      i++;
    }
    if (i >= format.size()) break;
    if (format[i] == '%') continue;
    // A %w whose argument is no error counts like any other verb, and the search goes on. Only the
    // first match is wrapped; later errors appear in the text alone.
    if (format[i] == 'w' && argi < args.size() && args[argi].kind() == FmtArg::Kind::kError) {
      return Error::Wrap(args[argi].err(), text);
    }
    argi++;
  }
  // Without a matching %w the result carries the text but no cause.
  return Error::New(text);
}

}  // namespace nolt
