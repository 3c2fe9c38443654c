/*
 * Turns a CryptoError into the text that callers throw. toCodedError pairs a short message with a
 * source code, formatCryptoError builds one longer sentence, and both take the HKDF-style texts
 * from the same constants so the two forms agree. The functions keep no state and depend only on
 * their arguments.
 */
#include "crypto/crypto_error.h"

namespace w8 {
namespace {
constexpr const char* kExpandLengthText = "invalid number of blocks, too large output";
constexpr const char* kPrkLengthText = "invalid pseudorandom key length, too short";

// Shared by both forms, which differ only in punctuation: with 32 and 16 it yields ", expected 32,
// found 16" or " (expected 32, found 16)".
std::string lengths(const char* between, const CryptoError& error, const char* after) {
  return std::string(between) + std::to_string(error.expected) + ", found " +
         std::to_string(error.found) + after;
}
}  // namespace

CodedError toCodedError(const CryptoError& error) {
  switch (error.kind) {
    case CryptoError::KeyLength:
      return {"Key length error" + lengths(", expected ", error, ""), "w8_lib"};
    case CryptoError::IvLength:
      return {"Iv length error" + lengths(", expected ", error, ""), "w8_lib"};
    case CryptoError::Encryption:
      return {"Encryption error", "chacha20poly1305"};
    case CryptoError::Decryption:
      return {"Decryption error", "chacha20poly1305"};
    case CryptoError::ExpandLength:
      return {kExpandLengthText, "x25519"};
    case CryptoError::PrkLength:
      return {kPrkLengthText, "x25519"};
  }
  // The switch has no default, so a compiler can warn about a Kind left out; a value outside the
  // enum reads as a decryption error.
  return {"Decryption error", "chacha20poly1305"};
}

// mustExceed is a strict bound: a length equal to it is still too short.
CodedError invalidLengthError(std::size_t found, std::size_t mustExceed) {
  return {"Invalid length: found " + std::to_string(found) + ", expected > " +
              std::to_string(mustExceed),
          "chacha20poly1305"};
}

std::string formatCryptoError(const CryptoError& error) {
  switch (error.kind) {
    case CryptoError::KeyLength:
      return "Key length error" + lengths(" (expected ", error, ")");
    case CryptoError::IvLength:
      return "Iv length error" + lengths(" (expected ", error, ")");
    case CryptoError::Encryption:
      return std::string("Error encrypting file: ") + kCipherFailureText;
    case CryptoError::Decryption:
      return std::string("Error decrypting file: ") + kCipherFailureText;
    case CryptoError::ExpandLength:
      return std::string("Error derivating key: ") + kExpandLengthText;
    case CryptoError::PrkLength:
      return std::string("Error creating key derivation function: ") + kPrkLengthText;
  }
  return std::string("Error decrypting file: ") + kCipherFailureText;
}

}  // namespace w8
