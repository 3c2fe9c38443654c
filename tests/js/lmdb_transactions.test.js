'use strict';
// NapiRoTransaction and NapiRwTransaction: reads, writes, flags, sizes,
// duplicates, switching databases, ending, and the order of their checks.
const test = require('node:test');
const assert = require('node:assert');
const {
  w8, L, b, openEnv, closed, invalidFlags, engine, other, status, expectThrows, putAll, entries,
} = require('./lib/lmdb');

const { WriteFlags, DatabaseFlags } = L;

test('get, tryGet and the error of a missing key', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  const txn = db.beginRwTransaction();
  txn.put(b('k'), b('value'), 0);
  txn.put(b('empty'), Buffer.alloc(0), 0);
  assert.strictEqual(txn.get(b('k')).toString(), 'value');
  txn.commit();
  const rt = db.beginRoTransaction();
  const missing = engine(-30798, 'MDB_NOTFOUND: No matching key/data pair found');
  expectThrows(() => rt.get(b('missing')), missing);
  assert.strictEqual(rt.tryGet(b('missing')), null);
  const empty = rt.tryGet(b('empty'));
  assert.ok(Buffer.isBuffer(empty) && empty.length === 0);
  assert.ok(Buffer.isBuffer(rt.get(b('empty'))));
  // A key that is not a Buffer: a status error only.
  const error = expectThrows(() => rt.get('k'), status('InvalidArg'));
  assert.strictEqual(error.lmdbErrorCode, undefined);
  expectThrows(() => rt.tryGet(undefined), status('InvalidArg'));
  rt.abort();
});

test('a returned value is a copy that outlives writes, commit and the environment', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  putAll(db, [['k', 'first']]);
  const txn = db.beginRwTransaction();
  const before = txn.get(b('k'));
  txn.put(b('k'), b('second'), 0);
  const during = txn.get(b('k'));
  txn.commit();
  db.close();
  env.tryClose();
  assert.strictEqual(before.toString(), 'first');
  assert.strictEqual(during.toString(), 'second');
});

test('put flags: refused bits, the engine\'s refusals, and a transaction that stays usable', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  const txn = db.beginRwTransaction();
  txn.put(b('k'), b('v1'), 0);
  for (const flags of [WriteFlags.Reserve, WriteFlags.Multiple, 0x1, 0x80, -1]) {
    expectThrows(() => txn.put(b('x'), b('v'), flags), invalidFlags('write'), `flags ${flags}`);
  }
  expectThrows(() => txn.put(b('x'), b('v'), WriteFlags.Current), other(22));
  expectThrows(() => txn.put(b('x'), b('v')), status('NumberExpected'));
  expectThrows(() => txn.put(b('x'), 'v', 0), status('InvalidArg'));
  expectThrows(() => txn.put(b('k'), b('v2'), WriteFlags.NoOverwrite), engine(-30799));
  assert.strictEqual(txn.tryGet(b('x')), null, 'nothing written by a refused put');
  txn.put(b('k2'), b('v'), WriteFlags.NoOverwrite);
  txn.commit();
  assert.deepStrictEqual(entries(db), [['k', 'v1'], ['k2', 'v']]);
});

test('key sizes: 1 to 511 bytes', (t) => {
  const { env } = openEnv(t);
  const txn = env.openDb(null, 0).beginRwTransaction();
  for (const [size, refused] of [[0, true], [1, false], [511, false], [512, true]]) {
    const key = Buffer.alloc(size, 0x61);
    if (refused) {
      expectThrows(() => txn.put(key, b('v'), 0), engine(-30781), `${size} bytes`);
    } else {
      txn.put(key, b('v'), 0);
      assert.strictEqual(txn.get(key).toString(), 'v');
    }
  }
  txn.commit();
});

test('a Buffer whose length does not fit 32 bits is refused, never cut', (t) => {
  let huge;
  try { huge = Buffer.allocUnsafeSlow(2 ** 32); } catch { t.skip('no 4 GiB Buffer on this host'); return; }
  const { env } = openEnv(t, { maxDbs: 1 });
  const db = env.createNamedDb('n', 0);
  const txn = db.beginRwTransaction();
  const tooLong = engine(-30781);
  expectThrows(() => txn.put(b('k'), huge, 0), tooLong);
  expectThrows(() => txn.put(huge, b('v'), 0), tooLong);
  expectThrows(() => txn.get(huge), tooLong);
  expectThrows(() => txn.delete(b('k'), huge), tooLong);
  const c = db.openRoCursor();
  expectThrows(() => c.seek(huge), tooLong);
  expectThrows(() => c.get(null, huge, L.CursorOperation.GetBoth), tooLong);
  c.dispose();
  assert.strictEqual(txn.tryGet(b('k')), null);
  txn.commit();
  const cursor = db.openRwCursor();
  expectThrows(() => cursor.put(b('k'), huge, 0), tooLong);
  cursor.commit();
  assert.strictEqual(db.stat().entries, 0);
});

test('delete: a missing key, one duplicate, or all of them', (t) => {
  const { env } = openEnv(t, { maxDbs: 2 });
  const dups = env.createNamedDb('dups', DatabaseFlags.Dupsort);
  putAll(dups, [['a', '1'], ['a', '2'], ['a', '3'], ['b', '4']]);
  const txn = dups.beginRwTransaction();
  expectThrows(() => txn.delete(b('missing')), engine(-30798));
  expectThrows(() => txn.delete(b('a'), b('9')), engine(-30798));
  txn.delete(b('a'), b('2'));
  txn.commit();
  assert.deepStrictEqual(entries(dups), [['a', '1'], ['a', '3'], ['b', '4']]);
  const again = dups.beginRwTransaction();
  again.delete(b('a'), null);
  again.delete(b('b'));
  expectThrows(() => again.delete(b('b'), 'x'), status('InvalidArg'));
  again.commit();
  assert.deepStrictEqual(entries(dups), []);
});

test('fixed-size duplicates of one byte read back, in the transaction and after commit', (t) => {
  const { env } = openEnv(t, { maxDbs: 2 });
  const db = env.createNamedDb('d', DatabaseFlags.Dupsort | DatabaseFlags.Dupfixed);
  const txn = db.beginRwTransaction();
  txn.put(b('k'), Buffer.from([9]), 0);
  txn.put(b('k'), Buffer.from([1]), 0);
  assert.deepStrictEqual(txn.get(b('k')), Buffer.from([1]));
  txn.commit();
  const more = db.beginRwTransaction();
  more.put(b('k'), Buffer.from([5]), 0);
  more.commit();
  assert.deepStrictEqual(entries(db), [['k', '\x01'], ['k', '\x05'], ['k', '\x09']]);
});

test('clear empties the database and keeps it open; on the main database it drops the named ones\' records', (t) => {
  const { env } = openEnv(t, { maxDbs: 2 });
  const named = env.createNamedDb('n', 0);
  putAll(named, [['a', '1'], ['b', '2']]);
  const txn = named.beginRwTransaction();
  txn.clear();
  txn.put(b('c'), b('3'), 0);
  txn.commit();
  assert.deepStrictEqual(entries(named), [['c', '3']]);
  const main = env.openDb(null, 0);
  putAll(main, [['m', '1']]);
  assert.strictEqual(main.stat().entries, 2, 'the named database\'s record and m');
  const clearMain = main.beginRwTransaction();
  clearMain.clear();
  clearMain.commit();
  assert.strictEqual(main.stat().entries, 0);
});

test('switchDatabase directs reads and writes; another environment\'s Database is refused', (t) => {
  const { env } = openEnv(t, { maxDbs: 2 });
  const a = env.createNamedDb('a', 0);
  const bDb = env.createNamedDb('b', 0);
  const txn = a.beginRwTransaction();
  txn.put(b('1'), b('in a'), 0);
  txn.switchDatabase(bDb);
  txn.put(b('1'), b('in b'), 0);
  txn.put(b('2'), b('in b'), 0);
  assert.strictEqual(txn.get(b('1')).toString(), 'in b');
  txn.switchDatabase(a);
  assert.strictEqual(txn.get(b('1')).toString(), 'in a');
  // Same dbi numbers, other files: refused, and the transaction keeps its database.
  const { env: otherEnv } = openEnv(t, { maxDbs: 2 });
  const foreign = otherEnv.createNamedDb('a', 0);
  expectThrows(() => txn.switchDatabase(foreign),
    engine(-30780, 'MDB_BAD_DBI: The specified DBI handle was closed/changed unexpectedly'));
  assert.strictEqual(txn.get(b('1')).toString(), 'in a');
  expectThrows(() => txn.switchDatabase(otherEnv), status('InvalidArg', 'Failed to recover `Database` type from napi value'));
  expectThrows(() => txn.switchDatabase(undefined), status('InvalidArg', 'Failed to recover `Database` type from napi value'));
  txn.commit();
  assert.strictEqual(a.stat().entries, 1);
  assert.strictEqual(bDb.stat().entries, 2);
});

test('closed transactions and Databases: the order of the checks', (t) => {
  const { env } = openEnv(t, { maxDbs: 1, flags: L.EnvironmentFlags.NoTls });
  const db = env.createNamedDb('n', 0);
  const gone = env.openDb('n', 0);
  gone.close();
  for (const call of [() => gone.close(), () => gone.stat(), () => gone.openRoCursor(), () => gone.openRwCursor(),
    () => gone.beginRoTransaction(), () => gone.beginRwTransaction()]) {
    expectThrows(call, closed.database, call.toString());
  }
  const txn = db.beginRwTransaction();
  expectThrows(() => txn.switchDatabase(gone), closed.database);
  txn.put(b('k'), b('v'), 0);
  txn.commit();
  const calls = [
    () => txn.get(b('k')), () => txn.tryGet(b('k')), () => txn.put(b('k'), b('v'), 0x1), () => txn.delete(b('k')),
    () => txn.clear(), () => txn.commit(), () => txn.abort(), () => txn.switchDatabase(gone),
  ];
  for (const call of calls) expectThrows(call, closed.transaction, call.toString());
  // Arguments are converted before the closed test.
  expectThrows(() => txn.get('str'), status('InvalidArg'));
  expectThrows(() => txn.put(b('k'), b('v')), status('NumberExpected'));
  expectThrows(() => txn.switchDatabase({}), status('InvalidArg'));
  const ro = db.beginRoTransaction();
  assert.strictEqual(ro.get(b('k')).toString(), 'v');
  ro.commit();
  expectThrows(() => ro.abort(), closed.transaction);
});

test('Database.close leaves its transactions working', (t) => {
  const { env } = openEnv(t, { flags: L.EnvironmentFlags.NoTls });
  const db = env.openDb(null, 0);
  const rw = db.beginRwTransaction();
  db.close();
  rw.put(b('k'), b('v'), 0);
  assert.strictEqual(rw.get(b('k')).toString(), 'v');
  rw.commit();
  const again = env.openDb(null, 0);
  const ro = again.beginRoTransaction();
  again.close();
  assert.strictEqual(ro.get(b('k')).toString(), 'v');
  ro.commit();
  env.tryClose();
});

test('a read-only transaction has no write methods; a read-only environment refuses writers', (t) => {
  const { dir, env } = openEnv(t);
  const db = env.openDb(null, 0);
  const rt = db.beginRoTransaction();
  assert.ok(rt instanceof w8.NapiRoTransaction);
  for (const method of ['put', 'delete', 'clear']) assert.strictEqual(method in rt, false, method);
  rt.abort();
  db.close();
  env.tryClose();
  const reader = new L.Environment(dir, { mapSize: 1 << 20, flags: L.EnvironmentFlags.RdOnly });
  const readOnly = reader.openDb(null, 0);
  expectThrows(() => readOnly.beginRwTransaction(), other(13));
  expectThrows(() => readOnly.openRwCursor(), other(13));
});
