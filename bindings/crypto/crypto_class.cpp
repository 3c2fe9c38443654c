// The Crypto class: holds a 32-byte master key; makes BufferEncryptors and
// the module's one X25519 object. loadBinary is in load_binary.cpp.
#include "crypto/build_settings.h"
#include "crypto/methods.h"
#include "crypto/records.h"
#include "crypto/sealed_buffer.h"
#include "crypto/throw_crypto_error.h"
#include "module/call_frame.h"
#include "module/convert.h"

namespace w8 {

// Holds the master key behind a JavaScript object and derives the other crypto objects from it.
// The constructor attaches a CryptoState; the two create methods unwrap it and hand
// constructInstance a ready record, so no key bytes pass through JavaScript arguments on that
// path.
napi_value cryptoConstructor(napi_env env, napi_callback_info info) {
  if (constructionFlagSet()) return nullptr;
  CallFrame<1> call;
  StatusError error;
  ByteView key;
  if (!call.fetch(env, info, &error) ||
      !requireNewTarget(env, info, CryptoState::kType.jsName, &error) ||
      !toBytes(env, call.args[0], &key, &error)) {
    return throwStatusError(env, error);
  }
  // CryptoState receives a bare pointer without a length, so the size must be settled first. A
  // 16-byte key gives "Key length error (expected 32, found 16)".
  if (key.size != kKeySize) {
    fail(&error, napi_generic_failure,
         formatCryptoError(CryptoError{CryptoError::KeyLength, kKeySize, key.size}));
    return throwStatusError(env, error);
  }
  if (!attachToThis(env, call.self, new CryptoState(key.data), &error)) {
    return throwStatusError(env, error);
  }
  return call.self;
}

napi_value cryptoCreateBufferEncryptor(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  CryptoState* self = nullptr;
  ByteView associatedData;
  napi_value instance = nullptr;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, UnwrapRole::Shared, &self, &error) ||
      !toBytes(env, call.args[0], &associatedData, &error) ||
      !constructInstance(env, new BufferEncryptorState(self->key, associatedData), &instance,
                         &error)) {
    return throwStatusError(env, error);
  }
  return instance;
}

napi_value cryptoCreateX25519(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  CryptoState* self = nullptr;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, UnwrapRole::Shared, &self, &error)) {
    return throwStatusError(env, error);
  }
  const uint8_t(&nonce)[kNonceSize] =
      *reinterpret_cast<const uint8_t(*)[kNonceSize]>(settings::kEmbeddedX25519Key);
  ByteView sealed(settings::kEmbeddedX25519Key + kNonceSize,
                  sizeof settings::kEmbeddedX25519Key - kNonceSize);
  ByteVector privateKey;
  CryptoError cryptoError;
  if (!openSealed(self->key, nonce, sealed, &privateKey, &cryptoError)) {
    return throwCryptoError(env, cryptoError);
  }
  auto* record = new X25519State(privateKey.data());
  privateKey.wipe();
  napi_value instance = nullptr;
  if (!constructInstance(env, record, &instance, &error)) return throwStatusError(env, error);
  return instance;
}

}  // namespace w8
