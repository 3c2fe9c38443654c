/*
 * Compares MD5 digests with published vectors, then with one another when the same text is fed in
 * pieces of different sizes. The helper makes a fresh hash state for each digest.
 */
#include "crypto/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string md5Hex(const std::string& text, std::size_t piece = std::string::npos) {
  w8::Md5 md5;
  // With the default piece, npos, the first update takes the whole text and the step carries at
  // past its end. An empty text gets no update at all, just finish.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    md5.update(w8::ByteView(std::string_view(text).substr(at, piece)));
  }
  uint8_t digest[16];
  md5.finish(digest);
  return w8::toHex(digest);
}

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, expected] : vectors) EXPECT_EQ(md5Hex(input), expected) << input;
}

TEST(Md5, PiecesThatStraddleBlocksGiveTheSameDigest) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  std::string whole = md5Hex(text);
  // The 300 bytes are four blocks of 64 and 44 over, so these sizes leave partial blocks to carry
  // between updates.
  for (std::size_t piece : {1, 7, 55, 56, 63, 64, 65, 129}) EXPECT_EQ(md5Hex(text, piece), whole) << piece;
  // Lengths around the padding boundary (55/56/64 bytes) against one another.
  EXPECT_NE(md5Hex(text.substr(0, 55)), md5Hex(text.substr(0, 56)));
  EXPECT_EQ(md5Hex(text.substr(0, 64), 32), md5Hex(text.substr(0, 64)));
}

}  // namespace
