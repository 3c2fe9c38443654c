#include "crypto/sealed_buffer.h"

#include <sodium.h>

#include <cstring>

namespace w8 {
namespace {
// A working copy of a key, wiped when it goes out of scope.
struct KeyCopy {
  uint8_t bytes[kKeySize];
  explicit KeyCopy(const uint8_t (&key)[kKeySize]) { std::memcpy(bytes, key, kKeySize); }
  ~KeyCopy() { sodium_memzero(bytes, sizeof bytes); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
};

// libsodium is initialised when the module is loaded, before any thread can
// be inside one of its calls: sodium_init swaps the cipher and MAC
// implementations for faster ones, and a call on another thread that began
// with one implementation's state and went on with the other's would compute
// a wrong tag. Nonces come from its generator (the kernel's getrandom); if
// initialisation failed nothing is sealed, rather than sealing under a nonce
// from a weaker source.
const bool kSodiumReady = sodium_init() >= 0;

bool randomNonce(uint8_t (&nonce)[kNonceSize]) {
  if (!kSodiumReady) return false;
  randombytes_buf(nonce, sizeof nonce);
  return true;
}

bool decryptionFailed(CryptoError* error) {
  *error = CryptoError{CryptoError::Decryption};
  return false;
}
}  // namespace

bool sealWithNonce(const uint8_t (&key)[kKeySize], const uint8_t (&nonce)[kNonceSize],
                   ByteView associatedData, ByteView plaintext, ByteVector* sealed,
                   CryptoError* error) {
  ByteVector out;
  out.reserve(plaintext.size + kSealOverhead);
  out.append(plaintext);
  out.resize(plaintext.size + kTagSize);
  KeyCopy keyCopy(key);
  // Encrypts in place; libsodium wipes the one-time Poly1305 key itself.
  int result =
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size,
                                                          nullptr, out.data(), plaintext.size,
                                                          associatedData.data, associatedData.size,
                                                          nullptr, nonce, keyCopy.bytes);
  if (result != 0) {
    *error = CryptoError{CryptoError::Encryption};
    return false;
  }
  out.append(ByteView(nonce, kNonceSize));
  *sealed = std::move(out);
  return true;
}

bool sealWithAad(const uint8_t (&key)[kKeySize], ByteView associatedData, ByteView plaintext,
                 ByteVector* sealed, CryptoError* error) {
  uint8_t nonce[kNonceSize];
  if (!randomNonce(nonce)) {
    *error = CryptoError{CryptoError::Encryption};
    return false;
  }
  return sealWithNonce(key, nonce, associatedData, plaintext, sealed, error);
}

bool openSealedWithAad(const uint8_t (&key)[kKeySize], ByteView nonce, ByteView sealed,
                       ByteView associatedData, ByteVector* plaintext, CryptoError* error) {
  if (nonce.size != kNonceSize) {
    *error = CryptoError{CryptoError::IvLength, kNonceSize, nonce.size};
    return false;
  }
  uint8_t nonceCopy[kNonceSize];
  std::memcpy(nonceCopy, nonce.data, kNonceSize);
  KeyCopy keyCopy(key);
  ByteVector copy(sealed);
  if (copy.size() < kTagSize) return decryptionFailed(error);
  std::size_t textSize = copy.size() - kTagSize;
  // Checks the tag (in constant time) before it decrypts, in place.
  int result =
      crypto_aead_xchacha20poly1305_ietf_decrypt_detached(copy.data(), nullptr, copy.data(),
                                                          textSize, copy.data() + textSize,
                                                          associatedData.data, associatedData.size,
                                                          nonceCopy, keyCopy.bytes);
  if (result != 0) return decryptionFailed(error);
  copy.truncate(textSize);
  *plaintext = std::move(copy);
  return true;
}

bool openSealed(const uint8_t (&key)[kKeySize], const uint8_t (&nonce)[kNonceSize], ByteView sealed,
                ByteVector* plaintext, CryptoError* error) {
  return openSealedWithAad(key, ByteView(nonce, kNonceSize), sealed, ByteView(), plaintext, error);
}

}  // namespace w8
