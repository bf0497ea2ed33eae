/*
 * Adds more keys than a KeySample keeps: seen() counts all of them, while keys() stops at
 * kSampleKeys.
 */
#include "migration/scan/key_sample.h"

#include <gtest/gtest.h>

#include <string>

namespace nolt::migration {
namespace {

TEST(KeySampleTest, SampleStaysBounded) {
  KeySample s;
  for (int i = 0; i < 10000; i++) s.Add(NewKey("/blocks/K" + std::to_string(i)));
  EXPECT_EQ(s.seen(), 10000u);
  EXPECT_EQ(s.keys().size(), kSampleKeys);
}

}  // namespace
}  // namespace nolt::migration
