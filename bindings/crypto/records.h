// The native records behind Crypto, BufferEncryptor and X25519 objects.
// Each has its own type tag: Crypto and X25519 records are both a 32-byte
// key, and accepting one for the other would turn a private key into a
// master key. Records never change once attached; their destructors wipe the
// key material before the memory is freed.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstring>

#include "crypto/sealed_buffer.h"
#include "module/byte_vector.h"
#include "module/native_class.h"

namespace w8 {

struct CryptoState {
  static const NativeType kType;
  uint8_t key[kKeySize];

  explicit CryptoState(const uint8_t* master) { std::memcpy(key, master, kKeySize); }
  ~CryptoState() { sodium_memzero(key, sizeof key); }
  CryptoState(const CryptoState&) = delete;
  CryptoState& operator=(const CryptoState&) = delete;
};

struct BufferEncryptorState {
  static const NativeType kType;
  uint8_t key[kKeySize];
  ByteVector associatedData;  // a copy; the caller's Buffer is not kept

  BufferEncryptorState(const uint8_t (&master)[kKeySize], ByteView aad) : associatedData(aad) {
    std::memcpy(key, master, kKeySize);
  }
  ~BufferEncryptorState() { sodium_memzero(key, sizeof key); }
  BufferEncryptorState(const BufferEncryptorState&) = delete;
  BufferEncryptorState& operator=(const BufferEncryptorState&) = delete;
};

struct X25519State {
  static const NativeType kType;
  uint8_t privateKey[32];

  explicit X25519State(const uint8_t* key) { std::memcpy(privateKey, key, sizeof privateKey); }
  ~X25519State() { sodium_memzero(privateKey, sizeof privateKey); }
  X25519State(const X25519State&) = delete;
  X25519State& operator=(const X25519State&) = delete;
};

}  // namespace w8
