'use strict';
// The module under test, loaded as a user loads it (the package entry).
// W8_MODULE_PATH points the tests at another build of the module, such as
// the AddressSanitizer build; the build's test settings sit beside it.
const path = require('node:path');
const fs = require('node:fs');

const root = path.resolve(__dirname, '../../..');
const modulePath = process.env.W8_MODULE_PATH
  ? path.resolve(process.env.W8_MODULE_PATH)
  : path.join(root, 'build', 'w8_lib.node');
const w8 = process.env.W8_MODULE_PATH ? require(modulePath) : require(root);

const raw = JSON.parse(fs.readFileSync(path.join(path.dirname(modulePath), 'w8_test_settings.json'), 'utf8'));
const settings = {
  digestPrefix: String.fromCharCode(...raw.digestPrefixCodes),
  defaultSalt: String.fromCharCode(...raw.digestDefaultSaltCodes),
  // The published test key is embedded: its master key and private key are known.
  testKeyEmbedded: raw.embeddedKeyIsTestKey,
};

// The test master key and the X25519 key pair it opens (RFC 7748 6.1 "Bob").
const testKeys = {
  master: Buffer.from([...Array(32).keys()]),
  publicKey: Buffer.from('de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f', 'hex'),
};

module.exports = { w8, modulePath, settings, testKeys };
