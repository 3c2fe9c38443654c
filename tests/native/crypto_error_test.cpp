/*
 * Runs each kind of CryptoError through the two conversions that turn it into text. toCodedError
 * gives a message with a short code naming its source, and formatCryptoError gives one longer
 * sentence. The two word the lengths differently, so each row spells out both.
 */
#include "crypto/crypto_error.h"

#include <gtest/gtest.h>

namespace {

using w8::CryptoError;

TEST(CryptoError, BothTextsOfEveryVariant) {
  const std::string cipher = w8::kCipherFailureText;
  struct Case {
    CryptoError error;
    const char* coded;
    const char* code;
    // A std::string, unlike the fields above, because two rows append the shared cipher text at
    // run time.
    std::string formatted;
  } cases[] = {
      {{CryptoError::KeyLength, 32, 31}, "Key length error, expected 32, found 31", "w8_lib",
       "Key length error (expected 32, found 31)"},
      {{CryptoError::IvLength, 24, 12}, "Iv length error, expected 24, found 12", "w8_lib",
       "Iv length error (expected 24, found 12)"},
      {{CryptoError::Encryption}, "Encryption error", "chacha20poly1305",
       "Error encrypting file: " + cipher},
      {{CryptoError::Decryption}, "Decryption error", "chacha20poly1305",
       "Error decrypting file: " + cipher},
      {{CryptoError::ExpandLength}, "invalid number of blocks, too large output", "x25519",
       "Error derivating key: invalid number of blocks, too large output"},
      {{CryptoError::PrkLength}, "invalid pseudorandom key length, too short", "x25519",
       "Error creating key derivation function: invalid pseudorandom key length, too short"},
  };
  for (const Case& c : cases) {
    w8::CodedError coded = w8::toCodedError(c.error);
    EXPECT_EQ(coded.message, c.coded);
    EXPECT_EQ(coded.code, c.code);
    EXPECT_EQ(w8::formatCryptoError(c.error), c.formatted);
  }
}

}  // namespace
