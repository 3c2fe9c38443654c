// What the crypto subsystem registers when the shared object is loaded, in
// this order, before the database bindings (registry.h): each class is one
// record with its constructor and methods.
#include "crypto/methods.h"
#include "crypto/records.h"
#include "module/native_class.h"
#include "module/registry.h"

namespace w8 {

const NativeType CryptoState::kType = {"Crypto", {0xbabd29ad449bacb3, 0x72aca12d47fd5c07}};
const NativeType BufferEncryptorState::kType = {"BufferEncryptor",
                                                {0x3357b02b9b281904, 0xc54871b7d079e8d9}};
const NativeType X25519State::kType = {"X25519", {0x2226a0ed8b26074a, 0x1e383db93540ccc2}};

namespace {
void registerCryptoRecords() {
  constexpr Subsystem kCrypto = Subsystem::Crypto;
  registerExport(kCrypto, "util", "getHash", createGetHashFunction);
  registerExport(kCrypto, "fs", "getDiskUsage", createGetDiskUsageFunction);
  registerClass(kCrypto, "X25519", "_crypto", "X25519",
                {constructorProperty(factoryOnlyConstructor),
                 methodProperty("decrypt", x25519Decrypt)});
  registerClass(kCrypto, "Crypto", std::nullopt, "Crypto",
                {constructorProperty(cryptoConstructor),
                 methodProperty("createBufferEncryptor", cryptoCreateBufferEncryptor),
                 methodProperty("createX25519", cryptoCreateX25519),
                 methodProperty("loadBinary", cryptoLoadBinary)});
  registerClass(kCrypto, "BufferEncryptor", std::nullopt, "BufferEncryptor",
                {constructorProperty(bufferEncryptorConstructor),
                 methodProperty("decryptBuffer", bufferEncryptorDecryptBuffer),
                 methodProperty("encryptBuffer", bufferEncryptorEncryptBuffer)});
}

const LoadTimeRegistration kRegistration(registerCryptoRecords);
}  // namespace

}  // namespace w8
