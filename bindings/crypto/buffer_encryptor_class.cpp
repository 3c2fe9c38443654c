// The BufferEncryptor class: seals and opens buffers under a copy of a
// Crypto's key and its own copy of the associated data.
#include "crypto/methods.h"
#include "crypto/records.h"
#include "crypto/sealed_buffer.h"
#include "crypto/throw_crypto_error.h"
#include "module/call_frame.h"
#include "module/convert.h"

namespace w8 {

napi_value bufferEncryptorConstructor(napi_env env, napi_callback_info info) {
  if (constructionFlagSet()) return nullptr;
  CallFrame<2> call;
  StatusError error;
  CryptoState* crypto = nullptr;
  ByteView associatedData;
  // The Crypto is recovered before the associated data is converted.
  if (!call.fetch(env, info, &error) ||
      !requireNewTarget(env, info, BufferEncryptorState::kType.jsName, &error) ||
      !unwrap(env, call.args[0], UnwrapRole::Recover, &crypto, &error) ||
      !toBytes(env, call.args[1], &associatedData, &error) ||
      !attachToThis(env, call.self, new BufferEncryptorState(crypto->key, associatedData),
                    &error)) {
    return throwStatusError(env, error);
  }
  return call.self;
}

napi_value bufferEncryptorEncryptBuffer(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  BufferEncryptorState* self = nullptr;
  ByteView plaintext;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, UnwrapRole::Shared, &self, &error) ||
      !toBytes(env, call.args[0], &plaintext, &error)) {
    return throwStatusError(env, error);
  }
  ByteVector sealed;
  CryptoError cryptoError;
  if (!sealWithAad(self->key, self->associatedData.view(), plaintext, &sealed, &cryptoError)) {
    return throwCryptoError(env, cryptoError);
  }
  return returnBuffer(env, std::move(sealed));
}

napi_value bufferEncryptorDecryptBuffer(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  BufferEncryptorState* self = nullptr;
  ByteView input;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, UnwrapRole::Shared, &self, &error) ||
      !toBytes(env, call.args[0], &input, &error)) {
    return throwStatusError(env, error);
  }
  if (input.size <= kNonceSize) {
    return throwCodedError(env, invalidLengthError(input.size, kNonceSize));
  }
  ByteVector plaintext;
  CryptoError cryptoError;
  if (!openSealedWithAad(self->key, input.last(kNonceSize), input.first(input.size - kNonceSize),
                         self->associatedData.view(), &plaintext, &cryptoError)) {
    return throwCryptoError(env, cryptoError);
  }
  return returnBuffer(env, std::move(plaintext));
}

}  // namespace w8
