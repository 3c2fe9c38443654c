'use strict';
// X25519.decrypt: envelopes sealed to the embedded key (the published test
// key: RFC 7748's "Bob"), made by fixed vectors and by Node's own crypto.
const test = require('node:test');
const assert = require('node:assert');
const nodeCrypto = require('node:crypto');
const { w8, settings, testKeys } = require('./lib/w8');

const skip = !settings.testKeyEmbedded && 'the module embeds a key other than the test key';
const decryptionError = { code: 'chacha20poly1305', message: 'Decryption error' };
const nonce = Buffer.from([...Array(24).keys()].map((i) => 0x40 + i));
const alicePublic = Buffer.from('8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a', 'hex');
const envHello = Buffer.from(
  '71e6a8b7a4bdefa28f118605791abe1a249cae09e8' + nonce.toString('hex') + alicePublic.toString('hex'), 'hex');
const envEmpty = Buffer.concat([Buffer.from('7bb6941824dd250a92b203acbec5aec7', 'hex'), nonce, alicePublic]);

function x25519() {
  return new w8.Crypto(testKeys.master).createX25519();
}

// An envelope made as a sender makes it: ephemeral key pair, shared secret
// with the module's public key, key = derive(secret), sealed part, then E.
function envelope(plaintext, derive = (ss) => nodeCrypto.createHmac('sha256', ss).update(Buffer.from([1])).digest()) {
  const jwk = { kty: 'OKP', crv: 'X25519', x: testKeys.publicKey.toString('base64url') };
  const recipient = nodeCrypto.createPublicKey({ key: jwk, format: 'jwk' });
  const { privateKey, publicKey } = nodeCrypto.generateKeyPairSync('x25519');
  const ss = nodeCrypto.diffieHellman({ privateKey, publicKey: recipient });
  const sealed = new w8.BufferEncryptor(new w8.Crypto(derive(ss)), Buffer.alloc(0)).encryptBuffer(plaintext);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return Buffer.concat([sealed, raw]);
}

test('fixed envelopes open, and each createX25519 makes a new object', { skip }, () => {
  const a = x25519();
  const b = x25519();
  assert.notStrictEqual(a, b);
  for (const x of [a, b]) {
    assert.ok(x instanceof w8._crypto.X25519);
    assert.strictEqual(x.decrypt(envHello).toString(), 'hello');
    assert.deepStrictEqual(x.decrypt(envEmpty), Buffer.alloc(0));
  }
});

test('envelopes made with Node\'s X25519 and HMAC open', { skip }, () => {
  const plaintext = nodeCrypto.randomBytes(1000);
  assert.deepStrictEqual(x25519().decrypt(envelope(plaintext)), plaintext);
});

test('keys derived any other way do not open', { skip }, () => {
  const wrong = [
    (ss) => Buffer.from(nodeCrypto.hkdfSync('sha256', ss, Buffer.alloc(0), Buffer.alloc(0), 32)),
    (ss) => nodeCrypto.createHmac('sha256', ss).update(Buffer.from('x\x01')).digest(),
    (ss) => ss,
  ];
  for (const derive of wrong) assert.throws(() => x25519().decrypt(envelope(Buffer.from('secret'), derive)), decryptionError);
});

test('length limits: 55 bytes or fewer is a length error, 56 to 71 do not open', { skip }, () => {
  const x = x25519();
  for (const size of [0, 31, 32, 55]) {
    assert.throws(() => x.decrypt(Buffer.alloc(size)), (e) =>
      e.code === 'chacha20poly1305' && e.message === `Invalid length: found ${size}, expected > 55`);
  }
  for (const size of [56, 71]) assert.throws(() => x.decrypt(Buffer.alloc(size)), decryptionError);
});

test('every region of the envelope is authenticated except the public key\'s top bit', { skip }, () => {
  const x = x25519();
  for (const offset of [0, 5, 21, 45]) {
    const damaged = Buffer.from(envHello);
    damaged[offset] ^= 1;
    assert.throws(() => x.decrypt(damaged), decryptionError, `offset ${offset}`);
  }
  const topBit = Buffer.from(envHello);
  topBit[76] ^= 0x80;
  assert.strictEqual(x.decrypt(topBit).toString(), 'hello');
});

test('a low-order public key gives the all-zero secret, which is used', { skip }, () => {
  const sealed = Buffer.from('76db9a3071e2c69a1946e10feeae1716c9868e', 'hex');
  const zero = Buffer.alloc(32);
  const one = Buffer.concat([Buffer.from([1]), Buffer.alloc(31)]);
  for (const publicKey of [zero, one]) {
    assert.strictEqual(x25519().decrypt(Buffer.concat([sealed, nonce, publicKey])).toString(), 'low');
  }
});

test('decrypt refuses objects that are not X25519 and arguments that are not Buffers', { skip }, () => {
  const unwrap = { code: 'InvalidArg', message: 'Failed to unwrap shared reference of `X25519` type from napi value' };
  assert.throws(() => new w8._crypto.X25519().decrypt(envHello), unwrap);
  assert.throws(() => w8._crypto.X25519.prototype.decrypt.call(new w8.Crypto(testKeys.master), envHello), unwrap);
  assert.throws(() => w8._crypto.X25519.prototype.decrypt.call({}, envHello), unwrap);
  assert.throws(() => x25519().decrypt('s'), (e) => typeof e.code === 'string' && e.code !== 'chacha20poly1305');
});
