/*
 * Compares the output of a printf-style Format with fixed texts and follows Go in its verbs, its
 * quoting and the way mistakes show up in the result. Expected texts sit in tables whose loops use
 * EXPECT, so one mismatch does not hide later ones. The last test turns from text to structure: it
 * builds errors with Errorf and checks through Is and Unwrap that a cause given to %w stays
 * reachable.
 */
#include "base/format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nolt {
namespace {

// Has no base class and is registered nowhere; a const String() member is all that Format gets to
// work with under %s and %q.
struct Stringer {
  std::string String() const { return "/blocks/KEY"; }
};

TEST(FormatTest, Verbs) {
  const Error err = Error::New("boom");
  // Both strings are filled while the table is built, so the Format calls all run before the first
  // comparison, and a failure shows the two texts but not the format string.
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {Format("%s|%v", "a", "b"), "a|b"},
      {Format("%s %v", err, err), "boom boom"},
      {Format("%s", Stringer{}), "/blocks/KEY"},
      {Format("%d %d %d", 0, -42, std::numeric_limits<int64_t>::min()),
       "0 -42 -9223372036854775808"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Format("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {Format("%x", "hi"), "6869"},
      {Format("%v %t", true, false), "true false"},
      {Format("%v %v %v", 1.5, 1e21, 0.0001), "1.5 1e+21 0.0001"},
      {Format("%.2f %e", 3.14159, 1.0), "3.14 1.000000e+00"},
      {Format("%c%c", 'A', 0x263A), "A\xe2\x98\xba"},
      {Format("%5s|%-5s|%.2s", "ab", "ab", "abc"), "   ab|ab   |ab"},
      // Width and precision count characters, not bytes.
      {Format("%3s|%.1s", "\xc3\xa9", "\xc3\xa9\xc3\xa9"), "  \xc3\xa9|\xc3\xa9"},
      {Format("100%%"), "100%"},
      // Mistakes show in the text, as in Go.
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%s", 5u), "%!s(uint=5)"},
      {Format("%s", 1.5), "%!s(float64=1.5)"},
      {Format("%s", true), "%!s(bool=true)"},
      {Format("%s", Error()), "%!s(<nil>)"},
      {Format("%v", Error()), "<nil>"},
      {Format("%w", Error()), "%!w(<nil>)"},
      {Format("%w", "x"), "%!w(string=x)"},
      {Format("%d %s", 1), "1 %!s(MISSING)"},
      {Format("%s", "a", 2, "b"), "a%!(EXTRA int=2, string=b)"},
      {Format("%z", 1), "%!z(int=1)"},
      {Format("abc%"), "abc%!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteLikeAGoStringLiteral) {
  // The input with control bytes passes an explicit length of 4 because it starts with a zero
  // byte; built from a plain char pointer it would end there and be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"'", "\"'\""},
      {"\xc3\xa9\xe2\x98\xba", "\"\xc3\xa9\xe2\x98\xba\""},      // printable stays
      {"\xc2\xa0\xc2\x85", "\"\\u00a0\\u0085\""},                // spaces other than ' '
      {"\xe2\x80\xa8", "\"\\u2028\""},                           // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                           // byte-order mark
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                   // tag character
      {"\xff", "\"\\xff\""},                                     // invalid byte
      {"\xc3", "\"\\xc3\""},                                     // cut sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                   // surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                            // overlong
      {"/blocks/CIQ", "\"/blocks/CIQ\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want);
    EXPECT_EQ(Format("%q", in), want);
  }
  // An Error is quoted through its message and a Stringer through its String() result, with the
  // same escapes as a plain string.
  EXPECT_EQ(Format("%q", Error::New("a\n")), "\"a\\n\"");
  EXPECT_EQ(Format("%q", Stringer{}), "\"/blocks/KEY\"");
  // The apostrophes belong to the format text, so the double quotes added by %q appear inside
  // them.
  EXPECT_EQ(Format("when putting '%q': %v", "/a b", Error::New("x")),
            "when putting '\"/a b\"': x");
  // An integer under %q is a quoted character.
  EXPECT_EQ(Format("%q %q %q %q", 'x', '\n', '\'', 0x263A), "'x' '\\n' '\\'' '\xe2\x98\xba'");
}

TEST(FormatTest, ErrorfKeepsTheCause) {
  const Error cause = Error::New("datastore: key not found");
  Error e = Errorf("%d%% of %s: %w", 5, "x", cause);
  EXPECT_EQ(e.message(), "5% of x: datastore: key not found");
  EXPECT_TRUE(Is(e, cause));
  // One Unwrap step reaches the cause, so Errorf adds a single layer around it.
  EXPECT_EQ(e.Unwrap(), cause);
  // %w after a width and a literal %%: still the right argument.
  Error w = Errorf("%%%5s: %w", "a", cause);
  // %% takes no argument and %5s takes "a", which leaves the second argument for %w. Pairing by
  // counting percent signs would pick the wrong one.
  EXPECT_TRUE(Is(w, cause));
  // No %w, or %w given something else: a new error without cause.
  EXPECT_FALSE(Is(Errorf("%s", cause), cause));
  // An error without a cause unwraps to the empty Error, whose ok() is true; the result of Errorf
  // itself is still an error.
  EXPECT_TRUE(Errorf("%w", "text").Unwrap().ok());
  EXPECT_EQ(Errorf("plain").message(), "plain");
}

}  // namespace
}  // namespace nolt
