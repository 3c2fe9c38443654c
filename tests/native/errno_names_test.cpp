/*
 * Pins errnoText to the symbolic name plus the Linux kernel's wording, which can differ from what
 * strerror gives.
 */
#include "crypto/errno_names.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrnoNames, KernelTextsNotTheCLibrarys) {
  EXPECT_EQ(w8::errnoText(1), "EPERM: Operation not permitted");
  EXPECT_EQ(w8::errnoText(2), "ENOENT: No such file or directory");
  EXPECT_EQ(w8::errnoText(11), "EAGAIN: Try again");
  EXPECT_EQ(w8::errnoText(36), "ENAMETOOLONG: File name too long");
  EXPECT_EQ(w8::errnoText(40), "ELOOP: Too many symbolic links encountered");
  EXPECT_EQ(w8::errnoText(75), "EOVERFLOW: Value too large for defined data type");
  EXPECT_EQ(w8::errnoText(133), "EHWPOISON: Memory page has hardware error");
}

TEST(ErrnoNames, UnnamedValuesAreUnknown) {
  for (int value : {0, 41, 58, 134, -1, 100000}) {
    EXPECT_EQ(w8::errnoText(value), "UnknownErrno: Unknown errno") << value;
  }
  // The numbers run from 1 to 133, and 41 and 58 are unused gaps: 133 - 2 = 131.
  EXPECT_EQ(w8::errnoNameCount(), 131);
}

}  // namespace
