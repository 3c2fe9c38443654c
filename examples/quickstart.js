'use strict';
// Quick start: loads the module, seals and opens a buffer, prints a digest.
const w8 = require('..');
console.log('w8_lib loaded:', Object.keys(w8).length, 'exports');

const { randomBytes } = require('node:crypto');
const crypto = new w8.Crypto(randomBytes(32));
const encryptor = crypto.createBufferEncryptor(Buffer.from('quickstart'));
const sealed = encryptor.encryptBuffer(Buffer.from('hello, sealed world'));
console.log('sealed', sealed.length, 'bytes; opened:', encryptor.decryptBuffer(sealed).toString());
console.log('digest of "hello":', w8.util.getHash('hello'));
