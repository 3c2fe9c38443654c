// Opening data sealed to an X25519 key. An envelope is
//   ciphertext || tag (16) || nonce (24) || sender's ephemeral public key (32)
// where the first part is a sealed buffer (empty associated data) under
//   key = HMAC-SHA256(key = X25519(private key, public key), message = 0x01),
// that is HKDF-SHA256 expand (one block, empty info) with the shared secret
// itself as the pseudorandom key: there is no extract step. Existing
// senders derive the key this way, so it stays.
//
// An all-zero shared secret (a low-order public key) is used, not refused:
// the envelope is anonymous, so such a key gives a sender nothing it could
// not get by sealing to the public key honestly.
#pragma once

#include <cstdint>

#include "crypto/crypto_error.h"
#include "crypto/sealed_buffer.h"

namespace w8 {

inline constexpr std::size_t kX25519KeySize = 32;
// The shortest input whose parts all fit: nonce and public key.
inline constexpr std::size_t kEnvelopeTrailerSize = kNonceSize + kX25519KeySize;

// X25519 (RFC 7748) of a private key and a public u-coordinate; the scalar
// is clamped and the public key's top bit ignored. Constant time.
void x25519SharedSecret(const uint8_t (&privateKey)[kX25519KeySize],
                        const uint8_t (&publicKey)[kX25519KeySize],
                        uint8_t (&sharedSecret)[kX25519KeySize]);

// Opens an envelope of at least kEnvelopeTrailerSize bytes; Decryption if it
// does not open.
bool openEnvelope(const uint8_t (&privateKey)[kX25519KeySize], ByteView envelope,
                  ByteVector* plaintext, CryptoError* error);

}  // namespace w8
