/*
 * Checks the version text, fetched with null output pointers, against the three numbers fetched
 * separately.
 */
#include <gtest/gtest.h>

#include "lmdb.h"

TEST(Version, TextAndNumbers) {
  EXPECT_STREQ(mdb_version(nullptr, nullptr, nullptr), "LMDB 0.9.90: (May 1, 2017)");
  int major = -1, minor = -1, patch = -1;
  mdb_version(&major, &minor, &patch);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 9);
  EXPECT_EQ(patch, 90);
}
