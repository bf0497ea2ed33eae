#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace nolt {
namespace {

const Error kSentinel = Error::New("datastore: key not found");

TEST(ErrorTest, IdentityThroughWrapAndJoin) {
  Error wrapped = Errorf("syncing datastore at %s: %w", "/blocks", kSentinel);
  EXPECT_EQ(wrapped.message(), "syncing datastore at /blocks: datastore: key not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  Error twice = Errorf("outer: %w", wrapped);
  EXPECT_TRUE(Is(twice, kSentinel));
  // Same text is not the same value.
  EXPECT_FALSE(Is(Error::New("datastore: key not found"), kSentinel));
  // %v prints the text but does not keep the cause.
  EXPECT_FALSE(Is(Errorf("x: %v", kSentinel), kSentinel));

  Error joined = Error::Join({Error::New("a"), Error(), twice});
  EXPECT_EQ(joined.message(), "a; outer: syncing datastore at /blocks: datastore: key not found");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  EXPECT_EQ(Error::Join({kSentinel}), kSentinel);
}

TEST(ErrorTest, NestingAndEdges) {
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  Error inner = Error::Join({a, b});
  Error outer = Error::Join({inner, Errorf("wrapped: %w", c)});
  EXPECT_EQ(outer.message(), "a; b; wrapped: c");
  for (const Error& e : {a, b, c, inner}) EXPECT_TRUE(Is(outer, e)) << e.message();
  EXPECT_TRUE(Is(Errorf("x: %w", inner), b));
  // A joined error has members, not a single cause.
  EXPECT_TRUE(inner.Unwrap().ok());
  EXPECT_EQ(inner.Members().size(), 2u);
  // Wrapping success keeps only the text.
  Error w = Error::Wrap(Error(), "text");
  EXPECT_EQ(w.message(), "text");
  EXPECT_TRUE(w.Unwrap().ok());
  EXPECT_FALSE(Is(w, Error()));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), a));
  // Copies are the same value.
  Error copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_TRUE(Is(copy, a));
}

}  // namespace
}  // namespace nolt
