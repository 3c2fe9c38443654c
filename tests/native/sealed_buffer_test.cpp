/*
 * Tests sealing and opening with XChaCha20-Poly1305, and the X25519 shared secret. A sealed buffer
 * is the ciphertext, the 16-byte tag and then the 24-byte nonce. The openers take the nonce as a
 * separate argument, so a test that opens what it sealed first has to split the nonce off.
 */
#include "crypto/sealed_buffer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/x25519.h"
#include "test_bytes.h"

namespace {

using w8::ByteVector;
using w8::ByteView;
using w8::CryptoError;
using w8test::fromHex;
using w8test::toHex;
using w8test::view;

// The AEAD_XChaCha20_Poly1305 vector of the XChaCha draft's appendix.
struct DraftVector {
  uint8_t key[32];
  uint8_t nonce[24];
  std::vector<uint8_t> aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The last row is the 16-byte tag; the rows before it are ciphertext, as long as the plaintext.
  std::string sealedHex =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  DraftVector() {
    // The key bytes run from 0x80 to 0x9f and the nonce bytes from 0x40 to 0x57.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
    for (int i = 0; i < 24; ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
  }
};

TEST(SealedBuffer, DraftVectorSealsAndOpens) {
  DraftVector v;
  ByteVector sealed;
  CryptoError error;
  ASSERT_TRUE(w8::sealWithNonce(v.key, v.nonce, view(v.aad), ByteView(v.plaintext), &sealed, &error));
  // sealWithNonce appends the nonce that it was given, which the published vector does not
  // include.
  EXPECT_EQ(toHex(sealed), v.sealedHex + toHex(v.nonce, 24));

  std::vector<uint8_t> body = fromHex(v.sealedHex);
  ByteVector opened;
  ASSERT_TRUE(w8::openSealedWithAad(v.key, ByteView(v.nonce, 24), view(body), view(v.aad), &opened, &error));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data()), opened.size()), v.plaintext);
}

TEST(SealedBuffer, EmptyPlaintextIsJustTheTag) {
  uint8_t key[32] = {};
  uint8_t nonce[24] = {};
  std::vector<uint8_t> tag = fromHex("8f3b945a51906dc8600de9f8962d00e6");
  ByteVector opened;
  CryptoError error;
  ASSERT_TRUE(w8::openSealed(key, nonce, view(tag), &opened, &error));
  EXPECT_EQ(opened.size(), 0u);

  ByteVector sealed;
  ASSERT_TRUE(w8::sealWithAad(key, ByteView(), ByteView(), &sealed, &error));
  // No ciphertext, 16 bytes of tag and 24 of nonce make 40. No nonce is passed in, so sealWithAad
  // supplies its own.
  EXPECT_EQ(sealed.size(), 40u);
}

// sodium_init swaps the MAC implementation that an open on another thread may
// be halfway through (its tag then comes out wrong), so it must have run when
// the code was loaded, not on the first seal. ctest runs this test in a
// process of its own, before anything has sealed.
TEST(SealedBuffer, LibsodiumIsInitialisedWhenLoaded) {
  EXPECT_EQ(sodium_init(), 1);  // 1: it had run already
}

TEST(SealedBuffer, OpenersRefuseWrongNoncesShortInputAndOtherAad) {
  uint8_t key[32] = {1};
  // Long enough to hold a tag, so the input's length is not what fails in the nonce checks.
  std::vector<uint8_t> sealedBytes(40, 0);
  ByteVector out;
  CryptoError error;
  for (std::size_t length : {23u, 25u, 0u}) {
    std::vector<uint8_t> nonce(length, 0);
    EXPECT_FALSE(w8::openSealedWithAad(key, view(nonce), view(sealedBytes), ByteView(), &out, &error));
    // The bytes are no valid seal either, yet the nonce length is what gets reported, with the
    // length found.
    EXPECT_EQ(error.kind, CryptoError::IvLength);
    EXPECT_EQ(error.expected, 24u);
    EXPECT_EQ(error.found, length);
  }
  uint8_t nonce[24] = {};
  // Anything below 16 bytes cannot hold a tag. That counts as a failed decryption and not as a
  // length error.
  for (std::size_t length = 0; length < 16; ++length) {
    std::vector<uint8_t> shortInput(length, 0);
    EXPECT_FALSE(w8::openSealed(key, nonce, view(shortInput), &out, &error));
    EXPECT_EQ(error.kind, CryptoError::Decryption);
  }
  ByteVector sealed;
  ASSERT_TRUE(w8::sealWithNonce(key, nonce, ByteView(std::string_view("x")), ByteView(std::string_view("data")), &sealed, &error));
  // The 4 bytes of "data" seal to 4 + 16 + 24 = 44; without the nonce 20 remain.
  ByteView body = sealed.view().first(sealed.size() - 24);
  // openSealed takes no associated data, so a buffer sealed with "x" fails its tag check. The same
  // bytes open below once "x" is passed.
  EXPECT_FALSE(w8::openSealed(key, nonce, body, &out, &error));
  EXPECT_EQ(error.kind, CryptoError::Decryption);
  EXPECT_TRUE(w8::openSealedWithAad(key, ByteView(nonce, 24), body, ByteView(std::string_view("x")), &out, &error));
}

// The scalars are given raw, and X25519 itself fixes certain of their bits. The second point ends
// in 0x93, whose top bit is set; the function has to ignore that bit to reach the expected
// product.
TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char *scalar, *point, *product;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Bob's private key with Alice's public key.
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    uint8_t scalar[32], point[32], product[32];
    w8test::fill(scalar, fromHex(c.scalar));
    w8test::fill(point, fromHex(c.point));
    w8::x25519SharedSecret(scalar, point, product);
    EXPECT_EQ(toHex(product, 32), c.product);
  }
}

// The points are u = 0 and u = 1, both of low order. X25519 makes each scalar a multiple of 8,
// which takes such points to the neutral element, encoded as zero whatever the scalar.
TEST(X25519, LowOrderPointsGiveTheZeroSecret) {
  uint8_t scalar[32], product[32];
  w8test::fill(scalar, fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000"}) {
    uint8_t u[32];
    w8test::fill(u, fromHex(point));
    // Filled with another value first, so that the zeros must have been written by the call.
    std::fill(std::begin(product), std::end(product), 0xaa);
    w8::x25519SharedSecret(scalar, u, product);
    EXPECT_EQ(toHex(product, 32), std::string(64, '0'));
  }
}

}  // namespace
