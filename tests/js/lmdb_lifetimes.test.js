'use strict';
// Shared ownership of one open environment: whichever object lets go last,
// by a method or by being collected, closes it, exactly once, and never under
// a live transaction or cursor. Run with --expose-gc.
const test = require('node:test');
const assert = require('node:assert');
const { L, b, tempDir, closed, own, expectThrows, collect, mapped } = require('./lib/lmdb');

const options = { mapSize: 1 << 20, flags: L.EnvironmentFlags.NoTls };

// The objects made from one environment, reachable only through the holder.
function makeObjects(dir, kinds) {
  const env = new L.Environment(dir, options);
  const db = env.openDb(null, 0);
  const made = { env, db };
  for (const kind of kinds) {
    if (kind === 'roTxn') made.roTxn = db.beginRoTransaction();
    if (kind === 'roCursor') made.roCursor = db.openRoCursor();
    if (kind === 'rwCursor') made.rwCursor = db.openRwCursor();
  }
  return made;
}

test('the last holder closes the environment, whatever it is and however it ends', async (t) => {
  // [kind of the last holder, how it lets go]
  const cases = [
    ['db', (o) => o.db.close()],
    ['db', (o) => { delete o.db; }],
    ['roTxn', (o) => o.roTxn.abort()],
    ['roTxn', (o) => o.roTxn.commit()],
    ['roTxn', (o) => { delete o.roTxn; }],
    ['roCursor', (o) => o.roCursor.dispose()],
    ['rwCursor', (o) => o.rwCursor.dispose()],
    ['rwCursor', (o) => o.rwCursor.commit()],
    ['rwCursor', (o) => { delete o.rwCursor; }],
  ];
  for (const [kind, end] of cases) {
    const dir = tempDir(t);
    const held = makeObjects(dir, kind === 'db' ? [] : [kind]);
    if (kind !== 'db') held.db.close();
    delete held.env;
    await collect();
    assert.ok(mapped(dir), `${kind} keeps the environment open`);
    end(held);
    await collect();
    assert.ok(!mapped(dir), `${kind}: ${end}`);
    // Nothing was left behind: a new environment on the directory writes.
    const env = new L.Environment(dir, options);
    const txn = env.openDb(null, 0).beginRwTransaction();
    txn.put(b('after'), b('1'), 0);
    txn.commit();
  }
});

test('objects dropped in any order close the environment once, with the last of them', async (t) => {
  const kinds = ['env', 'db', 'roTxn', 'rwCursor'];
  const orders = [kinds, [...kinds].reverse(), ['rwCursor', 'env', 'roTxn', 'db'], ['db', 'rwCursor', 'env', 'roTxn']];
  for (const order of orders) {
    const dir = tempDir(t);
    const held = makeObjects(dir, ['roTxn', 'rwCursor']);
    for (const [i, kind] of order.entries()) {
      delete held[kind];
      await collect();
      assert.strictEqual(mapped(dir), i < order.length - 1, `${order} after ${kind}`);
    }
  }
});

test('a collected open write transaction is aborted, which frees the writer lock', async (t) => {
  const dir = tempDir(t);
  const env = new L.Environment(dir, options);
  const db = env.openDb(null, 0);
  (() => {
    const txn = db.beginRwTransaction();
    txn.put(b('k'), b('v'), 0);
  })();
  await collect();
  const txn = db.beginRwTransaction();
  assert.strictEqual(txn.tryGet(b('k')), null);
  txn.commit();
  expectThrows(() => txn.commit(), closed.transaction);
  expectThrows(() => txn.abort(), closed.transaction);
});

test('collecting an ended object only frees its record', async (t) => {
  const dir = tempDir(t);
  const env = new L.Environment(dir, options);
  const db = env.openDb(null, 0);
  (() => {
    const cursor = db.openRwCursor();
    cursor.put(b('k'), b('v'), 0);
    cursor.commit();
    db.beginRoTransaction().abort();
    db.openRoCursor().dispose();
    env.openDb(null, 0).close();
  })();
  await collect();
  const references = own("Environment can't be closed, 2 references to environment are still active", -30775);
  expectThrows(() => env.tryClose(), references);
  assert.strictEqual(db.beginRoTransaction().get(b('k')).toString(), 'v');
});

test('a closed Environment object that is collected leaves the others open', async (t) => {
  const dir = tempDir(t);
  let env = new L.Environment(dir, options);
  const held = { db: env.openDb(null, 0) };
  expectThrows(() => env.tryClose(), own("Environment can't be closed, 2 references to environment are still active", -30775));
  env = null;
  await collect();
  assert.ok(mapped(dir));
  const txn = held.db.beginRwTransaction();
  txn.put(b('k'), b('v'), 0);
  txn.commit();
  held.db.close();
  assert.ok(!mapped(dir));
});
