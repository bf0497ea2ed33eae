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

}  // namespace
}  // namespace nolt
