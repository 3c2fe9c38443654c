// The X25519 class (in _crypto): opens envelopes sealed to the module's
// private key. Instances come only from Crypto.createX25519.
#include "crypto/methods.h"
#include "crypto/records.h"
#include "crypto/throw_crypto_error.h"
#include "crypto/x25519.h"
#include "module/call_frame.h"
#include "module/convert.h"

namespace w8 {

napi_value x25519Decrypt(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  X25519State* self = nullptr;
  ByteView envelope;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, UnwrapRole::Shared, &self, &error) ||
      !toBytes(env, call.args[0], &envelope, &error)) {
    return throwStatusError(env, error);
  }
  if (envelope.size < kEnvelopeTrailerSize) {
    return throwCodedError(env, invalidLengthError(envelope.size, kEnvelopeTrailerSize - 1));
  }
  ByteVector plaintext;
  CryptoError cryptoError;
  if (!openEnvelope(self->privateKey, envelope, &plaintext, &cryptoError)) {
    return throwCryptoError(env, cryptoError);
  }
  return returnBuffer(env, std::move(plaintext));
}

}  // namespace w8
