'use strict';
// Crypto and BufferEncryptor: sealing and opening, the errors of each
// method, and the refusal of objects of the wrong class.
const test = require('node:test');
const assert = require('node:assert');
const { randomBytes } = require('node:crypto');
const { w8, settings, testKeys } = require('./lib/w8');

const { Crypto, BufferEncryptor } = w8;
const key = randomBytes(32);
const ad = Buffer.from('associated data');
const decryptionError = { code: 'chacha20poly1305', message: 'Decryption error' };

test('the draft XChaCha20-Poly1305 vector opens, with the nonce after ciphertext and tag', () => {
  const vectorKey = Buffer.from([...Array(32).keys()].map((i) => 0x80 + i));
  const aad = Buffer.from('50515253c0c1c2c3c4c5c6c7', 'hex');
  const nonce = Buffer.from([...Array(24).keys()].map((i) => 0x40 + i));
  const ciphertext = Buffer.from(
    'bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39' +
    'ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3ff' +
    'f921f9664c97637da9768812f615c68b13b52e', 'hex');
  const tag = Buffer.from('c0875924c1c7987947deafd8780acf49', 'hex');
  const plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const opened = new BufferEncryptor(new Crypto(vectorKey), aad).decryptBuffer(Buffer.concat([ciphertext, tag, nonce]));
  assert.strictEqual(opened.toString(), plaintext);

  // Empty plaintext, zero key and nonce, no associated data: the tag alone.
  const empty = Buffer.concat([Buffer.from('8f3b945a51906dc8600de9f8962d00e6', 'hex'), Buffer.alloc(24)]);
  assert.deepStrictEqual(new BufferEncryptor(new Crypto(Buffer.alloc(32)), Buffer.alloc(0)).decryptBuffer(empty), Buffer.alloc(0));
});

test('round trips of 0, 1 and 1 MiB bytes; every seal draws a fresh nonce', () => {
  const encryptor = new BufferEncryptor(new Crypto(key), ad);
  for (const size of [0, 1, 1 << 20]) {
    const plaintext = randomBytes(size);
    const sealed = encryptor.encryptBuffer(plaintext);
    assert.strictEqual(sealed.length, size + 40);
    assert.deepStrictEqual(encryptor.decryptBuffer(sealed), plaintext);
  }
  const a = encryptor.encryptBuffer(Buffer.from('same'));
  const b = encryptor.encryptBuffer(Buffer.from('same'));
  assert.notDeepStrictEqual(a.subarray(-24), b.subarray(-24));
  assert.strictEqual(encryptor.decryptBuffer(b).toString(), 'same');
});

test('tampering with any region or with the associated data fails to open', () => {
  const encryptor = new BufferEncryptor(new Crypto(key), ad);
  const sealed = encryptor.encryptBuffer(randomBytes(100));
  for (const offset of [0, 99, 100, 115, 116, 139]) {
    const damaged = Buffer.from(sealed);
    damaged[offset] ^= 1;
    assert.throws(() => encryptor.decryptBuffer(damaged), decryptionError, `offset ${offset}`);
  }
  const otherAd = Buffer.from(ad);
  otherAd[0] ^= 1;
  assert.throws(() => new BufferEncryptor(new Crypto(key), otherAd).decryptBuffer(sealed), decryptionError);
});

test('constructor and factory agree; another key or associated data does not open', () => {
  const crypto = new Crypto(key);
  const built = new BufferEncryptor(crypto, ad);
  const made = crypto.createBufferEncryptor(ad);
  assert.ok(made instanceof BufferEncryptor);
  assert.strictEqual(made.decryptBuffer(built.encryptBuffer(Buffer.from('one'))).toString(), 'one');
  assert.strictEqual(built.decryptBuffer(made.encryptBuffer(Buffer.from('two'))).toString(), 'two');
  const sealed = built.encryptBuffer(Buffer.from('x'));
  for (const other of [crypto.createBufferEncryptor(Buffer.from('other')), new Crypto(randomBytes(32)).createBufferEncryptor(ad)]) {
    let error;
    assert.throws(() => other.decryptBuffer(sealed), (e) => { error = e; return true; });
    assert.ok(error instanceof Error);
    assert.deepStrictEqual({ code: error.code, message: error.message }, decryptionError);
    assert.ok(!('lmdbErrorCode' in error) && !('bindingsErrorCode' in error));
  }
});

test('objects keep copies of the key and the associated data', () => {
  const k = Buffer.from(key);
  const a = Buffer.from(ad);
  const crypto = new Crypto(k);
  const encryptor = new BufferEncryptor(crypto, a);
  const made = crypto.createBufferEncryptor(a);
  const sealed = encryptor.encryptBuffer(Buffer.from('kept'));
  k.fill(0);
  a.fill(0);
  assert.strictEqual(encryptor.decryptBuffer(sealed).toString(), 'kept');
  assert.strictEqual(made.decryptBuffer(sealed).toString(), 'kept');
  assert.strictEqual(new BufferEncryptor(new Crypto(key), ad).decryptBuffer(encryptor.encryptBuffer(Buffer.from('n'))).toString(), 'n');
});

test('length errors of the constructor and of decryptBuffer', () => {
  for (const size of [0, 16, 31, 33]) {
    assert.throws(() => new Crypto(Buffer.alloc(size)), {
      code: 'GenericFailure',
      message: `Key length error (expected 32, found ${size})`,
    });
  }
  const encryptor = new BufferEncryptor(new Crypto(key), ad);
  for (const size of [0, 24]) {
    assert.throws(() => encryptor.decryptBuffer(Buffer.alloc(size)), {
      code: 'chacha20poly1305',
      message: `Invalid length: found ${size}, expected > 24`,
    });
  }
  for (const size of [25, 39, 40]) assert.throws(() => encryptor.decryptBuffer(Buffer.alloc(size)), decryptionError);
});

test('arguments of the wrong type are status errors', () => {
  const notGeneric = (e) => typeof e.code === 'string' && e.code !== 'GenericFailure' && e.code.length > 0;
  assert.throws(() => new Crypto('a'.repeat(32)), notGeneric);
  assert.throws(() => new Crypto(), notGeneric);
  const crypto = new Crypto(key);
  assert.throws(() => new BufferEncryptor(crypto), notGeneric);
  assert.throws(() => crypto.createBufferEncryptor(5), notGeneric);
  const encryptor = crypto.createBufferEncryptor(ad);
  assert.throws(() => encryptor.encryptBuffer('text'), notGeneric);
  assert.throws(() => encryptor.decryptBuffer({}), notGeneric);
  // Extra arguments are ignored.
  assert.strictEqual(encryptor.decryptBuffer(encryptor.encryptBuffer(Buffer.from('x'), 'extra')).toString(), 'x');
});

test('objects of another class are refused, never read as the expected record', () => {
  const crypto = new Crypto(key);
  const encryptor = crypto.createBufferEncryptor(ad);
  const recover = { code: 'InvalidArg', message: 'Failed to recover `Crypto` type from napi value' };
  const notCrypto = [{}, encryptor, 5, null, undefined, Buffer.alloc(32)];
  if (settings.testKeyEmbedded) notCrypto.push(new Crypto(testKeys.master).createX25519());
  for (const value of notCrypto) {
    assert.throws(() => new BufferEncryptor(value, ad), recover);
    // The Crypto is recovered before the associated data is converted.
    assert.throws(() => new BufferEncryptor(value, 'str'), recover);
  }
  const unwrapEncryptor = { code: 'InvalidArg', message: 'Failed to unwrap shared reference of `BufferEncryptor` type from napi value' };
  assert.throws(() => BufferEncryptor.prototype.encryptBuffer.call(crypto, Buffer.alloc(1)), unwrapEncryptor);
  assert.throws(() => BufferEncryptor.prototype.decryptBuffer.call({}, Buffer.alloc(50)), unwrapEncryptor);
  const unwrapCrypto = { code: 'InvalidArg', message: 'Failed to unwrap shared reference of `Crypto` type from napi value' };
  for (const self of [encryptor, {}, 'string']) {
    assert.throws(() => Crypto.prototype.createBufferEncryptor.call(self, ad), unwrapCrypto);
    assert.throws(() => Crypto.prototype.createX25519.call(self), unwrapCrypto);
    assert.throws(() => Crypto.prototype.loadBinary.call(self, '/nonexistent'), unwrapCrypto);
  }
});

test('a constructor called on an object that already holds a record is refused', () => {
  const crypto = new Crypto(key);
  assert.throws(() => Crypto.call(crypto, randomBytes(32)),
    { code: 'InvalidArg', message: "Class constructor Crypto cannot be invoked without 'new'" });
  // The original record is untouched.
  const encryptor = crypto.createBufferEncryptor(ad);
  assert.strictEqual(new BufferEncryptor(new Crypto(key), ad).decryptBuffer(encryptor.encryptBuffer(Buffer.from('y'))).toString(), 'y');
});

test('createX25519 under another master key does not open the embedded key', () => {
  assert.throws(() => new Crypto(randomBytes(32)).createX25519(), decryptionError);
});
