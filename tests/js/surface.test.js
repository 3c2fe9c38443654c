'use strict';
// What JavaScript sees after start-up: namespaces, classes, prototypes and
// their attributes, and the per-thread construction machinery.
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('node:worker_threads');
const { w8, modulePath, settings, testKeys } = require('./lib/w8');

test('functions and classes stand in their namespaces', () => {
  assert.strictEqual(typeof w8.util.getHash, 'function');
  assert.strictEqual(typeof w8.fs.getDiskUsage, 'function');
  assert.strictEqual(w8.util.getHash.name, 'getHash');
  assert.strictEqual(w8.fs.getDiskUsage.name, 'getDiskUsage');
  for (const cls of [w8.Crypto, w8.BufferEncryptor, w8._crypto.X25519]) assert.strictEqual(typeof cls, 'function');
  assert.deepStrictEqual([w8.Crypto.name, w8.BufferEncryptor.name, w8._crypto.X25519.name],
    ['Crypto', 'BufferEncryptor', 'X25519']);
  assert.strictEqual(w8._crypto.Crypto, undefined);
  assert.strictEqual(w8.X25519, undefined);
  assert.strictEqual(w8.Crypto.X25519, undefined);
  assert.deepStrictEqual(Object.keys(w8._crypto), ['X25519']);
  assert.deepStrictEqual(Object.keys(w8.util), ['getHash']);
  assert.deepStrictEqual(Object.keys(w8.fs), ['getDiskUsage']);
});

// The keys' order is observable: namespaces first, then the classes on the
// exports object; in lmdb the enumerations, then the classes.
test('the exports object and lmdb list their keys in a fixed order', () => {
  assert.deepStrictEqual(Object.keys(w8),
    ['fs', 'lmdb', 'util', '_crypto', 'Crypto', 'BufferEncryptor', 'NapiRoTransaction', 'NapiRoCursor']);
  assert.deepStrictEqual(Object.keys(w8.lmdb), ['EnvironmentFlags', 'CursorOperation', 'WriteFlags', 'ErrorKind',
    'DatabaseFlags', 'Environment', 'Database', 'NapiRwTransaction', 'NapiRwCursor']);
});

test('prototypes hold the methods in order, fixed, with no static members', () => {
  const expected = new Map([
    [w8.Crypto, ['constructor', 'createBufferEncryptor', 'createX25519', 'loadBinary']],
    [w8.BufferEncryptor, ['constructor', 'decryptBuffer', 'encryptBuffer']],
    [w8._crypto.X25519, ['constructor', 'decrypt']],
  ]);
  for (const [cls, names] of expected) {
    assert.deepStrictEqual(Object.getOwnPropertyNames(cls.prototype), names);
    assert.deepStrictEqual(Object.keys(cls.prototype), []);
    // No static members: only what every host function has.
    const statics = Object.getOwnPropertyNames(cls).filter((n) => !['arguments', 'caller'].includes(n));
    assert.deepStrictEqual(statics.sort(), ['length', 'name', 'prototype']);
    for (const name of names.slice(1)) {
      const descriptor = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.deepStrictEqual({ ...descriptor, value: undefined },
        { value: undefined, writable: false, enumerable: false, configurable: false });
      assert.strictEqual(descriptor.value.name, name);
      assert.throws(() => { 'use strict'; cls.prototype[name] = 1; }, TypeError);
      assert.throws(() => { 'use strict'; delete cls.prototype[name]; }, TypeError);
    }
  }
});

test('X25519 is built only by its factory', () => {
  const made = new w8._crypto.X25519();
  assert.ok(made instanceof w8._crypto.X25519);
  assert.throws(() => made.decrypt(Buffer.alloc(80)), {
    code: 'InvalidArg',
    message: 'Failed to unwrap shared reference of `X25519` type from napi value',
  });
});

test('constructors work after factories have run the construction flag', { skip: !settings.testKeyEmbedded }, () => {
  const crypto = new w8.Crypto(testKeys.master);
  crypto.createBufferEncryptor(Buffer.from('ad'));
  crypto.createX25519();
  const again = new w8.Crypto(testKeys.master);
  const encryptor = new w8.BufferEncryptor(again, Buffer.from('ad'));
  assert.deepStrictEqual(encryptor.decryptBuffer(encryptor.encryptBuffer(Buffer.from('x'))), Buffer.from('x'));
  assert.ok(again.createX25519() instanceof w8._crypto.X25519);
});

test('a worker thread has its own classes and construction flag', { skip: !settings.testKeyEmbedded }, async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const w8 = require(workerData.modulePath);
    const crypto = new w8.Crypto(Buffer.from(workerData.master));
    const x = crypto.createX25519();
    const sealed = crypto.createBufferEncryptor(Buffer.from('worker')).encryptBuffer(Buffer.from('from a worker'));
    parentPort.postMessage({ isX25519: x instanceof w8._crypto.X25519, sealed });
  `;
  const worker = new Worker(source, { eval: true, workerData: { modulePath, master: testKeys.master } });
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await new Promise((resolve) => worker.once('exit', resolve));
  assert.strictEqual(message.isX25519, true);
  const encryptor = new w8.Crypto(testKeys.master).createBufferEncryptor(Buffer.from('worker'));
  assert.strictEqual(encryptor.decryptBuffer(Buffer.from(message.sealed)).toString(), 'from a worker');
  // The main thread's factories still find their own classes.
  assert.ok(new w8.Crypto(testKeys.master).createX25519() instanceof w8._crypto.X25519);
});
