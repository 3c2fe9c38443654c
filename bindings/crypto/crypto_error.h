// Failures of the crypto component, and the two texts each one reads as:
// the coded form (message + error-source code, thrown with that code by
// decryptBuffer, createX25519 and X25519.decrypt) and the formatted form
// (the message of a GenericFailure status error: the Crypto constructor and
// loadBinary).
#pragma once

#include <cstddef>
#include <string>

namespace w8 {

struct CryptoError {
  enum Kind { KeyLength, IvLength, Encryption, Decryption, ExpandLength, PrkLength };
  Kind kind = Decryption;
  std::size_t expected = 0;  // KeyLength and IvLength only
  std::size_t found = 0;
};

// Thrown as Error(message) with `code` = code.
struct CodedError {
  std::string message;
  std::string code;
};

// The one text that stands for every failure of the cipher; it carries no
// detail, so a wrong key, a damaged tag and a short input read the same.
inline constexpr const char* kCipherFailureText = "cipher operation failed";

CodedError toCodedError(const CryptoError& error);

// "Invalid length: found N, expected > M" with the cipher's code, for inputs
// too short to hold their trailing fields.
CodedError invalidLengthError(std::size_t found, std::size_t mustExceed);
std::string formatCryptoError(const CryptoError& error);

}  // namespace w8
