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

test('memory of a collected record that another addon then wraps is never read as the record', async (t) => {
  const { b, openEnv, collect, expectThrows, unwrapError } = require('./lib/lmdb');
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  // Transaction records are as small as the other addon's, so its records
  // and our next ones take the memory of those collected here.
  const rounds = 200;
  for (let i = 0; i < rounds; i++) db.beginRoTransaction().abort();
  await collect();
  for (let i = 0; i < rounds; i++) {
    expectThrows(() => w8.NapiRoTransaction.prototype.tryGet.call(foreign.makeWrapped(), b('k')),
      unwrapError('shared', 'NapiRoTransaction'));
    const rw = db.beginRwTransaction();
    expectThrows(() => w8.NapiRoTransaction.prototype.tryGet.call(rw, b('k')), unwrapError('shared', 'NapiRoTransaction'));
    rw.put(b('k'), b(String(i)), 0);
    rw.commit();
  }
  assert.strictEqual(db.beginRoTransaction().tryGet(b('k')).toString(), String(rounds - 1));
});
