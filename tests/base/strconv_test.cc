/*
 * Checks the number and boolean parsers against exact error texts and the limits of their ranges.
 * Each parser returns an Error and writes its result through a pointer, so the tests preset the
 * variable to see both that success writes it and that failure leaves it alone.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nolt {
namespace {

TEST(StrconvTest, Numbers) {
  struct Case {
    const char* in;
    const char* err;  // "" when it parses
    int64_t want;
  } cases[] = {
      {"0", "", 0},
      {"+7", "", 7},
      {"-7", "", -7},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range", 0},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range", 0},
      {"", "parsing \"\": invalid syntax", 0},
      {"-", "parsing \"-\": invalid syntax", 0},
      {" 1", "parsing \" 1\": invalid syntax", 0},
      {"1x", "parsing \"1x\": invalid syntax", 0},
      {"+-1", "parsing \"+-1\": invalid syntax", 0},
  };
  for (const Case& c : cases) {
    int64_t v = 42;
    Error err = ParseInt(c.in, &v);
    EXPECT_EQ(err.message(), c.err) << c.in;
    // On failure the preset 42 must survive, so a caller can load a default first and parse over
    // it.
    EXPECT_EQ(v, err ? 42 : c.want) << c.in;
  }
  uint64_t u = 0;
  EXPECT_FALSE(ParseUint("18446744073709551615", UINT64_MAX, &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616", UINT64_MAX, &u).message(),
            "parsing \"18446744073709551616\": value out of range");
  // The limit is inclusive: with 10 as the maximum, 11 is out of range and 10 parses.
  EXPECT_EQ(ParseUint("11", 10, &u).message(), "parsing \"11\": value out of range");
  EXPECT_FALSE(ParseUint("10", 10, &u));
  EXPECT_EQ(u, 10u);
  // Unlike ParseInt, the unsigned parser accepts no sign, not even a plus.
  EXPECT_EQ(ParseUint("+1", UINT64_MAX, &u).message(), "parsing \"+1\": invalid syntax");
}

TEST(StrconvTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_FALSE(ParseBool(t, &b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_FALSE(ParseBool(f, &b)) << f;
    EXPECT_FALSE(b) << f;
  }
  // Only the listed spellings count, so mixed case such as "tRUE" fails, as does a leading space.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    bool b = true;
    EXPECT_EQ(ParseBool(bad, &b).message(),
              std::string("parsing \"") + bad + "\": invalid syntax for a boolean");
    EXPECT_TRUE(b) << bad;
  }
}

}  // namespace
}  // namespace nolt
