'use strict';
// Values and entries handed out by get, tryGet and the cursors: small ones
// share one ArrayBuffer per run of results, as Node's pooled Buffers do, so
// each must still hold exactly its own bytes whatever is read after it, and
// a shared ArrayBuffer that JavaScript takes away (by transferring it) must
// never be written again.
const test = require('node:test');
const assert = require('node:assert');
const { L, b, openEnv, putAll, unpack } = require('./lib/lmdb');

// Value sizes around the limits of the shared ArrayBuffer (8 KiB, half of it
// for one result), enough of them to fill several.
const SIZES = [0, 1, 7, 8, 9, 100, 1000, 4087, 4091, 4092, 4095, 4096, 8192, 9000];
const COUNT = 200;
const keyOf = (i) => b(`key-${String(i).padStart(4, '0')}`);
const valueOf = (i) => Buffer.alloc(SIZES[i % SIZES.length], (i * 7 + 1) & 0xff);

function filled(t) {
  const { env } = openEnv(t, { mapSize: 16 << 20 });
  const db = env.openDb(null, 0);
  const txn = db.beginRwTransaction();
  for (let i = 0; i < COUNT; ++i) txn.put(keyOf(i), valueOf(i), 0);
  txn.commit();
  return db;
}

// Every way a value or entry comes back, for key i.
function readAll(db) {
  const out = { tryGet: [], get: [], next: [], current: [], cursorGet: [] };
  const txn = db.beginRoTransaction();
  for (let i = 0; i < COUNT; ++i) {
    out.tryGet.push(txn.tryGet(keyOf(i)));
    out.get.push(txn.get(keyOf(i)));
  }
  txn.abort();
  const c = db.openRoCursor();
  for (let r = c.next(); !r.done; r = c.next()) {
    assert.deepStrictEqual(Object.keys(r), ['done', 'value']);
    out.next.push(r.value);
    out.current.push(c.current());
    out.cursorGet.push(c.get(null, null, L.CursorOperation.GetCurrent));
  }
  c.dispose();
  return out;
}

function expectValues(out, note) {
  for (let i = 0; i < COUNT; ++i) {
    const key = keyOf(i).toString();
    const value = valueOf(i);
    for (const v of [out.tryGet[i], out.get[i]]) {
      assert.ok(Buffer.isBuffer(v) && Object.getPrototypeOf(v) === Buffer.prototype, note);
      assert.ok(v.equals(value), `${note}: value ${i} of ${value.length} bytes`);
    }
    for (const e of [out.next[i], out.current[i], out.cursorGet[i]]) {
      assert.ok(Buffer.isBuffer(e), note);
      assert.strictEqual(e.length, 4 + key.length + value.length, note);
      assert.strictEqual(unpack(e).key, key, note);
      assert.ok(e.subarray(4 + key.length).equals(value), `${note}: entry ${i}`);
    }
  }
}

test('every result holds exactly its own bytes, however many are read after it', (t) => {
  const db = filled(t);
  const first = readAll(db);
  expectValues(first, 'after reading all');
  // Writing into results changes neither the stored data nor other results.
  for (const list of Object.values(first)) for (const v of list) v.fill(0xee);
  const second = readAll(db);
  expectValues(second, 'read again');
  for (const list of Object.values(first)) for (const v of list) assert.ok(v.every((x) => x === 0xee));
});

test('a shared ArrayBuffer transferred away is never written again', (t) => {
  const { env } = openEnv(t, { mapSize: 4 << 20 });
  const db = env.openDb(null, 0);
  putAll(db, [['small', 'x'.repeat(100)], ['other', 'y'.repeat(100)], ['big', 'z'.repeat(6000)]]);
  const txn = db.beginRoTransaction();
  const small = txn.get(b('small'));
  const moved = structuredClone(small.buffer, { transfer: [small.buffer] });
  assert.strictEqual(small.length, 0);
  const snapshot = Buffer.from(moved);
  const c = db.openRwCursor();
  for (let round = 0; round < 200; ++round) {
    assert.strictEqual(txn.get(b('other')).toString(), 'y'.repeat(100));
    c.seekFirst();
    assert.strictEqual(unpack(c.current()).key, 'big');
  }
  assert.ok(Buffer.from(moved).equals(snapshot));
  // A large value has an ArrayBuffer of its own: moving it takes nothing else.
  const big = txn.get(b('big'));
  const neighbour = txn.get(b('other'));
  structuredClone(big.buffer, { transfer: [big.buffer] });
  assert.strictEqual(neighbour.toString(), 'y'.repeat(100));
  c.dispose();
  txn.abort();
});
