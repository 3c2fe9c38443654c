'use strict';
// Objects that another addon wraps, and calls of the constructors without
// `new`: the module never attaches its records to them and never reads
// another addon's record as one of its own.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { w8, modulePath } = require('./lib/w8');

const foreign = require(path.join(path.dirname(modulePath), 'foreign_wrap_addon.node'));
const key = Buffer.alloc(32, 7);

test('constructors called without new throw and wrap nothing', () => {
  for (const [Class, args] of [[w8.Crypto, [key]], [w8.BufferEncryptor, [new w8.Crypto(key), Buffer.alloc(0)]]]) {
    const target = {};
    assert.throws(() => Class.call(target, ...args),
      { code: 'InvalidArg', message: `Class constructor ${Class.name} cannot be invoked without 'new'` });
    assert.throws(() => w8.BufferEncryptor.prototype.encryptBuffer.call(target, Buffer.alloc(1)),
      { code: 'InvalidArg', message: 'Failed to unwrap shared reference of `BufferEncryptor` type from napi value' });
  }
});

test('an object wrapped by another addon is never taken for a Crypto', () => {
  const wrapped = foreign.makeWrapped();
  assert.throws(() => w8.Crypto.call(wrapped, key));
  assert.throws(() => new w8.BufferEncryptor(wrapped, Buffer.from('ad')),
    { code: 'InvalidArg', message: 'Failed to recover `Crypto` type from napi value' });
  assert.throws(() => w8.Crypto.prototype.createBufferEncryptor.call(wrapped, Buffer.alloc(0)),
    { code: 'InvalidArg', message: 'Failed to unwrap shared reference of `Crypto` type from napi value' });
});
