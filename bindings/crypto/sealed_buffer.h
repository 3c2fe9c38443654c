// Sealed buffers: ciphertext (P bytes) || Poly1305 tag (16) || nonce (24),
// made with XChaCha20-Poly1305 (the IETF construction) under a 32-byte key.
// The first P + 16 bytes are exactly the standard AEAD output; the nonce is
// appended after them. The associated data is not stored: the opener must
// supply the bytes the sealer used.
//
// The openers copy the sealed bytes before authenticating them: the input is
// a view of a caller's Buffer, which another thread may change (a
// SharedArrayBuffer), and only bytes that were authenticated are decrypted.
// Working copies of keys are wiped before returning.
#pragma once

#include <cstdint>

#include "crypto/crypto_error.h"
#include "module/byte_vector.h"

namespace w8 {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kTagSize + kNonceSize;

// Seals under a fresh random nonce. Fails (Encryption) only if the random
// generator or the cipher reports a failure, which they do not in practice.
bool sealWithAad(const uint8_t (&key)[kKeySize], ByteView associatedData, ByteView plaintext,
                 ByteVector* sealed, CryptoError* error);

// The same with a given nonce; for known-answer tests only.
bool sealWithNonce(const uint8_t (&key)[kKeySize], const uint8_t (&nonce)[kNonceSize],
                   ByteView associatedData, ByteView plaintext, ByteVector* sealed,
                   CryptoError* error);

// Opens ciphertext || tag (no nonce) with the nonce slice and associated data.
// IvLength{24, n} for a nonce slice of n != 24 bytes; Decryption for fewer
// than 16 sealed bytes or a tag that does not verify (no plaintext is then
// exposed).
bool openSealedWithAad(const uint8_t (&key)[kKeySize], ByteView nonce, ByteView sealed,
                       ByteView associatedData, ByteVector* plaintext, CryptoError* error);

// openSealedWithAad with a 24-byte nonce and empty associated data.
bool openSealed(const uint8_t (&key)[kKeySize], const uint8_t (&nonce)[kNonceSize], ByteView sealed,
                ByteVector* plaintext, CryptoError* error);

}  // namespace w8
