/*
 * Checks the description side of a query: its text form, whether filters accept an entry, and how
 * orders sort entries. Entries are built by hand, and no store or stream takes part.
 */
#include "datastore/query/query.h"

#include <gtest/gtest.h>

namespace nolt::query {
namespace {

TEST(QueryTest, TextForm) {
  auto keyq = [](bool keys_only) {
    Query q;
    q.keys_only = keys_only;
    return q;
  };
  Query full;
  full.prefix = "/blocks";
  full.return_expirations = true;
  full.filters = {std::make_shared<FilterKeyCompare>(op::GreaterThan, "/a"),
                  std::make_shared<FilterKeyPrefix>("/b\"")};
  full.orders = {std::make_shared<OrderByKey>()};
  full.offset = 3;
  full.limit = 7;
  Query prefixed = keyq(true);
  prefixed.prefix = "/blocks";
  struct Case {
    Query q;
    const char* want;
  } cases[] = {
      {keyq(false), "SELECT keys,vals"},
      {keyq(true), "SELECT keys"},
      {prefixed, "SELECT keys FROM \"/blocks\""},
      {full,
       "SELECT keys,vals,exps FROM \"/blocks\" FILTER [KEY > \"/a\", PREFIX(\"/b\\\"\")] "
       "ORDER [KEY] OFFSET 3 LIMIT 7"},
  };
  // Parts left at their defaults are missing from the text, and a quote inside a string gets a
  // backslash, as the second filter shows.
  for (const Case& c : cases) EXPECT_EQ(c.q.String(), c.want);
}

TEST(QueryTest, CompareFilters) {
  Entry e("/m", "m");
  struct Case {
    std::string_view op;
    std::string operand;
    bool want;
  } cases[] = {
      {op::Equal, "/m", true},          {op::Equal, "/n", false},
      {op::NotEqual, "/n", true},       {op::GreaterThan, "/l", true},
      {op::GreaterThan, "/m", false},   {op::GreaterThanOrEqual, "/m", true},
      {op::LessThan, "/n", true},       {op::LessThan, "/m", false},
      {op::LessThanOrEqual, "/m", true}, {op::LessThanOrEqual, "/l", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterKeyCompare(c.op, c.operand).Accept(e), c.want) << c.op << c.operand;
    // The value filter compares "m" with the operand without its slash.
    EXPECT_EQ(FilterValueCompare(c.op, c.operand.substr(1)).Accept(e), c.want) << c.op;
  }
  // This filter compares plain text, so /a accepts /ab, whereas a query's own prefix stops at path
  // elements.
  EXPECT_TRUE(FilterKeyPrefix("/a").Accept(Entry("/ab", "")));
  EXPECT_FALSE(FilterKeyPrefix("/a/").Accept(Entry("/ab", "")));
}

// An unknown operator ends the process with status 2, so these calls must run in the child process
// that EXPECT_EXIT starts.
TEST(QueryDeathTest, UnknownOperators) {
  Entry e("/m", "m");
  EXPECT_EXIT(FilterKeyCompare("<>", "/a").Accept(e), testing::ExitedWithCode(2), "unknown op '<>'");
  EXPECT_EXIT(FilterValueCompare("~", "a").Accept(e), testing::ExitedWithCode(2),
              "unknown operation: ~");
}

TEST(QueryTest, OrdersAndSort) {
  std::vector<Entry> entries = {Entry("/a/b", "2"), Entry("/a-c", "1"), Entry("/b", "1")};
  // The byte for - is 0x2D and the one for / is 0x2F, so /a-c comes before /a/b.
  Sort({std::make_shared<OrderByKey>()}, entries);
  EXPECT_EQ(entries[0].key, "/a-c");  // plain byte order, not element order
  EXPECT_EQ(entries[1].key, "/a/b");

  Sort({std::make_shared<OrderByValueDescending>()}, entries);
  EXPECT_EQ(entries[0].key, "/a/b");
  EXPECT_EQ(entries[1].key, "/a-c");  // value tie broken by key
  EXPECT_EQ(entries[2].key, "/b");

  // A later order decides where earlier ones tie: /a-c and /b both hold 1, and the descending key
  // puts /b first.
  Sort({std::make_shared<OrderByValue>(), std::make_shared<OrderByKeyDescending>()}, entries);
  EXPECT_EQ(entries[0].key, "/b");
  EXPECT_EQ(entries[1].key, "/a-c");
  EXPECT_EQ(entries[2].key, "/a/b");
}

}  // namespace
}  // namespace nolt::query
