'use strict';
// NapiRoCursor and NapiRwCursor: stepping and seeking, the packed entries
// and iterator results, sorted duplicates, snapshots, writing through a
// cursor, and how a cursor ends.
const test = require('node:test');
const assert = require('node:assert');
const {
  w8, L, b, openEnv, own, closed, invalidFlags, engine, other, status, expectThrows, unpack, putAll, entries,
} = require('./lib/lmdb');

const { CursorOperation: Op, WriteFlags, DatabaseFlags } = L;
const entry = (result) => unpack(result.value);

function dupsDb(t, flags = 0) {
  const { env } = openEnv(t, { maxDbs: 1, flags });
  const db = env.createNamedDb('dups', DatabaseFlags.Dupsort);
  putAll(db, [['a', '1'], ['a', '2'], ['a', '3'], ['b', '4']]);
  return { env, db };
}

test('an empty database: the end, not-found and an unpositioned cursor', (t) => {
  const { env } = openEnv(t);
  const c = env.openDb(null, 0).openRoCursor();
  assert.ok(c instanceof w8.NapiRoCursor);
  const end = c.next();
  assert.deepStrictEqual(end, { done: true });
  assert.deepStrictEqual(Object.keys(end), ['done']);
  assert.deepStrictEqual(c.previous(), { done: true });
  expectThrows(() => c.seekFirst(), engine(-30798));
  expectThrows(() => c.seekLast(), engine(-30798));
  expectThrows(() => c.seek(b('k')), engine(-30798));
  c.dispose();
  const fresh = env.openDb(null, 0).openRoCursor();
  expectThrows(() => fresh.current(), other(22));
});

test('next walks every entry in key order, then stays at the end', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  putAll(db, [['b', '2'], ['a', '1'], ['c', '3']]);
  const c = db.openRoCursor();
  const walked = [];
  for (;;) {
    const r = c.next();
    if (r.done) break;
    assert.deepStrictEqual(Object.keys(r), ['done', 'value']);
    assert.strictEqual(r.done, false);
    walked.push(entry(r));
  }
  assert.deepStrictEqual(walked, [{ key: 'a', value: '1' }, { key: 'b', value: '2' }, { key: 'c', value: '3' }]);
  assert.deepStrictEqual(c.next(), { done: true });
  assert.strictEqual(c.seekLast(), undefined);
  assert.deepStrictEqual(unpack(c.current()), { key: 'c', value: '3' });
  assert.deepStrictEqual(entry(c.previous()), { key: 'b', value: '2' });
  assert.strictEqual(c.seekRange(b('bb')), undefined);
  assert.deepStrictEqual(unpack(c.current()), { key: 'c', value: '3' });
  expectThrows(() => c.seekRange(b('d')), engine(-30798));
  assert.strictEqual(c.seek(b('a')), undefined);
  assert.deepStrictEqual(unpack(c.current()), { key: 'a', value: '1' });
  expectThrows(() => c.seek(undefined), status('InvalidArg'));
  expectThrows(() => c.seekRange('a'), status('InvalidArg'));
});

test('packed entries: big-endian key length, key, value to the end', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  const long = Buffer.alloc(300, 0x6b);
  const txn = db.beginRwTransaction();
  txn.put(b('abc'), Buffer.alloc(0), 0);
  txn.put(b('abd'), Buffer.from([0xff]), 0);
  txn.put(long, b('v'), 0);
  txn.commit();
  const c = db.openRoCursor();
  assert.deepStrictEqual([...c.next().value], [0, 0, 0, 3, 0x61, 0x62, 0x63]);
  const second = c.next().value;
  assert.strictEqual(second.length, 8);
  assert.strictEqual(second[7], 0xff);
  const third = c.next().value;
  assert.deepStrictEqual([...third.subarray(0, 4)], [0, 0, 1, 0x2c]);
  assert.deepStrictEqual(third.subarray(4, 304), long);
  assert.strictEqual(third.subarray(304).toString(), 'v');
});

test('get: the key comes back only when the operation wrote it', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  putAll(db, [['abc', 'v1'], ['abd', 'v2']]);
  const c = db.openRoCursor();
  const set = c.get(b('abc'), null, Op.Set);
  assert.deepStrictEqual([...set.subarray(0, 4)], [0, 0, 0, 0]);
  assert.strictEqual(set.subarray(4).toString(), 'v1');
  assert.deepStrictEqual([...c.get(b('abc'), undefined, Op.SetKey)], [0, 0, 0, 3, ...b('abcv1')]);
  assert.deepStrictEqual(unpack(c.get(b('abb'), null, Op.SetRange)), { key: 'abc', value: 'v1' });
  assert.deepStrictEqual(unpack(c.get(undefined, undefined, Op.First)), { key: 'abc', value: 'v1' });
  assert.deepStrictEqual(unpack(c.get(null, null, Op.Last)), { key: 'abd', value: 'v2' });
  assert.deepStrictEqual(unpack(c.get(null, null, Op.GetCurrent)), { key: 'abd', value: 'v2' });
  expectThrows(() => c.get(b('zzz'), null, Op.Set), engine(-30798));
  expectThrows(() => c.get('x', null, Op.Set), status('InvalidArg'));
  expectThrows(() => c.get(null, 5, Op.Set), status('InvalidArg'));
});

test('the operation argument: int32 conversion, and 0 to 17 only', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  putAll(db, [['a', '1'], ['b', '2']]);
  const c = db.openRoCursor();
  // 8.9 truncates to Next, which on a new cursor is the first entry.
  assert.deepStrictEqual(unpack(c.get(undefined, undefined, 8.9)), { key: 'a', value: '1' });
  for (const op of [18, -1, 2 ** 31 - 1]) {
    expectThrows(() => c.get(undefined, undefined, op),
      status('InvalidArg', `value \`${op}\` does not match any variant of enum \`CursorOperation\``));
  }
  expectThrows(() => c.get(undefined, undefined, '8'), status('NumberExpected',
    /^Failed to convert napi value into enum `CursorOperation`\. NumberExpected, /));
  expectThrows(() => c.get(undefined, undefined), status('NumberExpected'));
  assert.deepStrictEqual(unpack(c.current()), { key: 'a', value: '1' }, 'a refused operation leaves the cursor');
  assert.deepStrictEqual(unpack(c.get(undefined, undefined, Op.Next)), { key: 'b', value: '2' });
});

test('sorted duplicates: stepping within and across keys', (t) => {
  const { db } = dupsDb(t);
  assert.deepStrictEqual(entries(db), [['a', '1'], ['a', '2'], ['a', '3'], ['b', '4']]);
  const c = db.openRoCursor();
  c.seek(b('a'));
  assert.deepStrictEqual(unpack(c.current()), { key: 'a', value: '1' });
  assert.deepStrictEqual(entry(c.nextDup()), { key: 'a', value: '2' });
  assert.deepStrictEqual(entry(c.nextDup()), { key: 'a', value: '3' });
  assert.deepStrictEqual(c.nextDup(), { done: true });
  assert.deepStrictEqual(entry(c.next()), { key: 'b', value: '4' });
  assert.deepStrictEqual(entry(c.previousNoDup()), { key: 'a', value: '3' });
  c.seek(b('a'));
  assert.deepStrictEqual(entry(c.nextNoDup()), { key: 'b', value: '4' });
  assert.deepStrictEqual(c.nextNoDup(), { done: true });
  c.seek(b('a'));
  assert.deepStrictEqual(c.previousDup(), { done: true });
  assert.strictEqual(unpack(c.current()).key, 'a');
  assert.deepStrictEqual(unpack(c.get(b('a'), b('2'), Op.GetBoth)), { key: '', value: '2' });
  assert.deepStrictEqual(unpack(c.get(null, null, Op.LastDup)), { key: '', value: '3' });
});

test('a read-only cursor keeps its snapshot while a writer commits', (t) => {
  const { env } = openEnv(t, { flags: L.EnvironmentFlags.NoTls });
  const db = env.openDb(null, 0);
  putAll(db, [['k', 'old']]);
  const c = db.openRoCursor();
  putAll(db, [['k', 'new'], ['k2', 'added']]);
  c.seek(b('k'));
  assert.deepStrictEqual(unpack(c.current()), { key: 'k', value: 'old' });
  assert.deepStrictEqual(c.next(), { done: true });
  c.dispose();
  assert.deepStrictEqual(entries(db), [['k', 'new'], ['k2', 'added']]);
});

test('reader slots: a second read-only cursor on this thread needs NoTls', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  const first = db.openRoCursor();
  expectThrows(() => db.openRoCursor(), engine(-30783));
  expectThrows(() => db.beginRoTransaction(), engine(-30783));
  first.dispose();
  db.openRoCursor().dispose();
  const { env: noTls } = openEnv(t, { flags: L.EnvironmentFlags.NoTls });
  const shared = noTls.openDb(null, 0);
  putAll(shared, [['k', 'v']]);
  const one = shared.openRoCursor();
  const two = shared.openRoCursor();
  assert.deepStrictEqual(entry(one.next()), entry(two.next()));
});

test('a disposed cursor is closed; its Database closing is not its concern', (t) => {
  const { env } = openEnv(t, { flags: L.EnvironmentFlags.NoTls });
  const db = env.openDb(null, 0);
  putAll(db, [['a', '1'], ['b', '2']]);
  const early = db.openRoCursor();
  db.close();
  expectThrows(() => db.openRoCursor(), closed.database);
  assert.deepStrictEqual(entry(early.next()), { key: 'a', value: '1' });
  assert.deepStrictEqual(entry(early.next()), { key: 'b', value: '2' });
  assert.strictEqual(early.dispose(), undefined);
  for (const call of [() => early.next(), () => early.current(), () => early.seekFirst(), () => early.seek(b('a')),
    () => early.previousDup(), () => early.get(null, null, Op.First), () => early.dispose()]) {
    expectThrows(call, closed.cursor, call.toString());
  }
  expectThrows(() => early.get('x', null, Op.Set), status('InvalidArg'));
  expectThrows(() => early.seek(7), status('InvalidArg'));
});

test('cursor put and delete: flags, sizes and a cursor that stays usable', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  putAll(db, [['k', 'v1']]);
  const c = db.openRwCursor();
  assert.ok(c instanceof L.NapiRwCursor);
  for (const flags of [0x10000, 0x80000, 0x1]) {
    expectThrows(() => c.put(b('x'), b('v'), flags), invalidFlags('write'), `put flags ${flags}`);
  }
  expectThrows(() => c.delete(0x10000), invalidFlags('write'));
  for (const key of [Buffer.alloc(0), Buffer.alloc(512, 0x61)]) {
    expectThrows(() => c.put(key, b('v'), 0), engine(-30781), `${key.length}-byte key`);
  }
  expectThrows(() => c.put(b('k'), b('v2'), WriteFlags.NoOverwrite), engine(-30799));
  expectThrows(() => c.put(b('k'), b('v2')), status('NumberExpected'));
  expectThrows(() => c.put(b('k'), null, 0), status('InvalidArg'));
  expectThrows(() => c.delete(), status('NumberExpected'));
  c.put(b('j'), b('v0'), 0);
  assert.deepStrictEqual(unpack(c.current()), { key: 'j', value: 'v0' }, 'its own writes are visible at once');
  assert.strictEqual(c.commit(), undefined);
  assert.deepStrictEqual(entries(db), [['j', 'v0'], ['k', 'v1']]);

  // Every accepted bit at once reaches the engine, whatever it answers.
  const probe = db.openRwCursor();
  try { probe.put(b('x'), b('v'), 0x60070); } catch (e) { assert.notStrictEqual(e.message, 'Invalid write flags'); }
  probe.dispose();
  const d = db.openRwCursor();
  expectThrows(() => d.delete(0), other(22));
  d.seekFirst();
  assert.strictEqual(d.delete(0), undefined);
  d.commit();
  assert.deepStrictEqual(entries(db), [['k', 'v1']]);
});

test('cursor delete in sorted duplicates: one value, or all with NoDupData', (t) => {
  const { db } = dupsDb(t);
  const one = db.openRwCursor();
  one.seek(b('a'));
  one.delete(0);
  one.commit();
  assert.deepStrictEqual(entries(db), [['a', '2'], ['a', '3'], ['b', '4']]);
  const all = db.openRwCursor();
  all.seek(b('a'));
  all.delete(WriteFlags.NoDupData);
  all.commit();
  assert.deepStrictEqual(entries(db), [['b', '4']]);
});

test('commit keeps the writes, dispose drops them; either closes the cursor', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  const references = own("Environment can't be closed, 3 references to environment are still active", -30775);
  const kept = db.openRwCursor();
  kept.put(b('kept'), b('1'), 0);
  expectThrows(() => env.tryClose(), references);
  kept.commit();
  const dropped = db.openRwCursor();
  dropped.put(b('dropped'), b('1'), 0);
  dropped.dispose();
  assert.deepStrictEqual(entries(db), [['kept', '1']]);
  for (const c of [kept, dropped]) {
    expectThrows(() => c.put(b('x'), b('y'), 0x1), closed.transaction);
    expectThrows(() => c.delete(0x10000), closed.transaction);
    expectThrows(() => c.commit(), closed.transaction);
    expectThrows(() => c.dispose(), closed.cursor);
    expectThrows(() => c.next(), closed.cursor);
  }
  expectThrows(() => kept.put('x', b('y'), 0), status('InvalidArg'));
  db.close();
  assert.strictEqual(env.tryClose(), undefined);
});
