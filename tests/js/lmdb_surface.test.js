'use strict';
// What loading the module defines for the database classes: the namespace,
// the classes and their prototypes, the enumeration objects, the
// factory-only constructors, and the refusal of objects of the wrong class.
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('node:worker_threads');
const { w8, L, b, openEnv, expectThrows, status, unwrapError, closed, collect } = require('./lib/lmdb');

const classes = [
  ['Environment', L.Environment, ['createNamedDb', 'freelist', 'info', 'openDb', 'setMapSize', 'stat', 'sync', 'tryClose']],
  ['Database', L.Database, ['beginRoTransaction', 'beginRwTransaction', 'close', 'openRoCursor', 'openRwCursor', 'stat']],
  ['NapiRoTransaction', w8.NapiRoTransaction, ['abort', 'commit', 'get', 'switchDatabase', 'tryGet']],
  ['NapiRwTransaction', L.NapiRwTransaction, ['abort', 'clear', 'commit', 'delete', 'get', 'put', 'switchDatabase', 'tryGet']],
  ['NapiRoCursor', w8.NapiRoCursor, ['current', 'dispose', 'get', 'next', 'nextDup', 'nextNoDup', 'previous', 'previousDup',
    'previousNoDup', 'seek', 'seekFirst', 'seekLast', 'seekRange']],
  ['NapiRwCursor', L.NapiRwCursor, ['commit', 'current', 'delete', 'dispose', 'get', 'next', 'nextDup', 'nextNoDup', 'previous',
    'previousDup', 'previousNoDup', 'put', 'seek', 'seekFirst', 'seekLast', 'seekRange']],
];

test('lmdb holds four classes and five enumerations; the read-only classes stand on the exports object', () => {
  assert.deepStrictEqual(Object.keys(L).sort(), ['CursorOperation', 'Database', 'DatabaseFlags', 'Environment',
    'EnvironmentFlags', 'ErrorKind', 'NapiRwCursor', 'NapiRwTransaction', 'WriteFlags']);
  assert.strictEqual('NapiRoTransaction' in L, false);
  assert.strictEqual('NapiRoCursor' in L, false);
  assert.strictEqual(typeof w8.NapiRoTransaction, 'function');
  assert.strictEqual(typeof w8.NapiRoCursor, 'function');
});

test('every class: its name, exactly its methods, fixed and not enumerable, no statics', () => {
  for (const [name, C, methods] of classes) {
    assert.strictEqual(C.name, name);
    assert.strictEqual(C.name.length, name.length);
    assert.deepStrictEqual(Object.getOwnPropertyNames(C.prototype), ['constructor', ...methods], name);
    for (const method of methods) {
      const descriptor = Object.getOwnPropertyDescriptor(C.prototype, method);
      assert.strictEqual(typeof descriptor.value, 'function', `${name}.${method}`);
      assert.deepStrictEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false],
        `${name}.${method}`);
    }
    const original = C.prototype[methods[0]];
    assert.throws(() => { 'use strict'; C.prototype[methods[0]] = 1; }, TypeError);
    assert.throws(() => { 'use strict'; delete C.prototype[methods[0]]; }, TypeError);
    assert.strictEqual(C.prototype[methods[0]], original);
    const seen = [];
    for (const key in Object.create(C.prototype)) seen.push(key);
    assert.deepStrictEqual(seen, [], name);
    assert.deepStrictEqual(Object.keys(C), [], name);
  }
});

test('enumeration objects hold the engine\'s numbers, in order', () => {
  const tables = {
    EnvironmentFlags: { FixedMap: 0x1, NoSubDir: 0x4000, RdOnly: 0x20000, WriteMap: 0x80000, NoMetaSync: 0x40000,
      NoSync: 0x10000, MapAsync: 0x100000, NoTls: 0x200000, NoClock: 0x400000, NoOrdAhead: 0x800000, NoMemInit: 0x1000000 },
    CursorOperation: { First: 0, FirstDup: 1, GetBoth: 2, GetBothRange: 3, GetCurrent: 4, GetMultiple: 5, Last: 6,
      LastDup: 7, Next: 8, NextDup: 9, NextMultiple: 10, NextNodup: 11, Prev: 12, PrevDup: 13, PrevNodup: 14, Set: 15,
      SetKey: 16, SetRange: 17 },
    WriteFlags: { NoOverwrite: 0x10, NoDupData: 0x20, Current: 0x40, Reserve: 0x10000, Append: 0x20000,
      AppednDup: 0x40000, Multiple: 0x80000 },
    DatabaseFlags: { Reversekey: 0x2, Dupsort: 0x4, Integerkey: 0x8, Dupfixed: 0x10, Integerdup: 0x20,
      Reversedup: 0x40, Create: 0x40000 },
    ErrorKind: { Success: 0, KeyExist: -30799, NotFound: -30798, PageNotFound: -30797, Corrupted: -30796,
      Panic: -30795, VersionMismatch: -30794, Invalid: -30793, MapFull: -30792, DbsFull: -30791, ReadersFull: -30790,
      TlsFull: -30789, TxnFull: -30788, CursorFull: -30787, PageFull: -30786, MapResized: -30785, Incompatible: -30784,
      BadRslot: -30783, BadTxn: -30782, BadValSize: -30781, BadDbi: -30780, InvalidFlags: -30779,
      TransactionClosed: -30778, DatabaseClosed: -30777, CursorClosed: -30776, ReferencesNotClosed: -30775, Other: -1 },
  };
  for (const [name, table] of Object.entries(tables)) {
    assert.deepStrictEqual(L[name], table, name);
    assert.deepStrictEqual(Object.keys(L[name]), Object.keys(table), name);
  }
  assert.strictEqual(Object.keys(L.ErrorKind).length, 27);
  assert.strictEqual(Object.values(L.EnvironmentFlags).reduce((a, v) => a | v), 0x01ff4001);
  // Plain objects: changing a member changes nothing native.
  const saved = L.WriteFlags.NoOverwrite;
  L.WriteFlags.NoOverwrite = 0;
  assert.strictEqual(L.WriteFlags.NoOverwrite, 0);
  L.WriteFlags.NoOverwrite = saved;
});

test('factory-only classes built with new carry no record', () => {
  for (const [name, C, methods] of classes.slice(1)) {
    const object = new C();
    assert.ok(object instanceof C);
    const exclusive = ['close', 'switchDatabase', 'commit', 'abort', 'put', 'delete', 'clear', 'dispose'];
    for (const method of methods) {
      const shared = name.endsWith('Cursor') ? !['put', 'delete', 'commit', 'dispose'].includes(method)
        : !exclusive.includes(method);
      const args = method === 'put' ? [b('k'), b('v'), 0] : method === 'delete' ? [b('k'), 0] : [b('k')];
      expectThrows(() => object[method](...args), unwrapError(shared ? 'shared' : 'exclusive', name), `${name}.${method}`);
    }
  }
});

test('a method called on an object of another class reads nothing and names its own class', (t) => {
  const { env } = openEnv(t);
  const crypto = new w8.Crypto(Buffer.alloc(32, 1));
  const cases = [
    [() => L.Database.prototype.stat.call(env), unwrapError('shared', 'Database')],
    [() => L.Database.prototype.close.call(crypto), unwrapError('exclusive', 'Database')],
    [() => L.NapiRwTransaction.prototype.get.call({}, b('k')), unwrapError('shared', 'NapiRwTransaction')],
    [() => w8.NapiRoCursor.prototype.next.call(crypto), unwrapError('shared', 'NapiRoCursor')],
    [() => L.Environment.prototype.stat.call(Object.create(L.Environment.prototype)), unwrapError('shared', 'Environment')],
    [() => L.Environment.prototype.tryClose.call(7), unwrapError('exclusive', 'Environment')],
  ];
  for (const [call, shape] of cases) expectThrows(call, shape);
  assert.strictEqual(env.tryClose(), undefined);
});

test('records of the read-only and read-write variants are told apart', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  const rw = db.beginRwTransaction();
  expectThrows(() => L.NapiRwCursor.prototype.put.call(rw, b('k'), b('v'), 0), unwrapError('exclusive', 'NapiRwCursor'));
  expectThrows(() => w8.NapiRoTransaction.prototype.commit.call(rw), unwrapError('exclusive', 'NapiRoTransaction'));
  rw.put(b('k'), b('v'), 0);
  rw.commit();
  const ro = db.beginRoTransaction();
  expectThrows(() => L.NapiRwTransaction.prototype.put.call(ro, b('k'), b('w'), 0), unwrapError('exclusive', 'NapiRwTransaction'));
  const cursor = db.openRwCursor();
  ro.abort();
  expectThrows(() => w8.NapiRoCursor.prototype.dispose.call(cursor), unwrapError('exclusive', 'NapiRoCursor'));
  cursor.dispose();
  assert.strictEqual(db.beginRoTransaction().get(b('k')).toString(), 'v');
});

test('each object reads its own record, however the calls on objects of one class and of the other variant interleave', async (t) => {
  const { env } = openEnv(t, { flags: L.EnvironmentFlags.NoTls });
  const db = env.openDb(null, 0);
  // Six snapshots, each seeing its own value of k: more objects of one class
  // than the module remembers.
  const snapshots = [];
  for (let i = 0; i < 6; i++) {
    const rw = db.beginRwTransaction();
    rw.put(b('k'), b(`v${i}`), 0);
    rw.commit();
    snapshots.push(db.beginRoTransaction());
  }
  const order = [0, 1, 0, 1, 2, 3, 4, 5, 0, 5, 4, 3, 2, 1, 0, 0, 3];
  for (const i of order) {
    assert.strictEqual(snapshots[i].tryGet(b('k')).toString(), `v${i}`);
    expectThrows(() => L.NapiRwTransaction.prototype.tryGet.call(snapshots[i], b('k')),
      unwrapError('shared', 'NapiRwTransaction'));
  }
  snapshots[1].abort();
  expectThrows(() => snapshots[1].tryGet(b('k')), closed.transaction);
  assert.strictEqual(snapshots[2].tryGet(b('k')).toString(), 'v2');
  for (const txn of snapshots) if (txn !== snapshots[1]) txn.abort();
  snapshots.length = 0;
  await collect();
  // New objects after the old ones are gone.
  const latest = db.beginRoTransaction();
  assert.strictEqual(latest.tryGet(b('k')).toString(), 'v5');
  latest.abort();
  expectThrows(() => latest.tryGet(b('k')), closed.transaction);
});

test('Environment called without new wraps nothing', () => {
  expectThrows(() => L.Environment('/tmp', { mapSize: 1 << 20 }),
    status('InvalidArg', "Class constructor Environment cannot be invoked without 'new'"));
  expectThrows(() => L.Environment.call({}, '/tmp', { mapSize: 1 << 20 }), status('InvalidArg'));
  expectThrows(() => L.Environment.prototype.stat.call(globalThis), unwrapError('shared', 'Environment'));
});

test('a worker\'s objects belong to its own classes, and its constructors never see this thread\'s flag', async (t) => {
  const { dir } = openEnv(t);
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { L } = require(${JSON.stringify(require.resolve('./lib/lmdb'))});
    const e = new L.Environment(workerData, { mapSize: 1 << 20, flags: L.EnvironmentFlags.NoTls });
    const isDatabase = e.openDb(null, 0) instanceof L.Database;
    let built = 0;
    for (let i = 0; i < 100; i++) {
      const other = new L.Environment(workerData, { mapSize: 1 << 20, flags: L.EnvironmentFlags.NoTls });
      other.stat();
      other.tryClose();
      built++;
    }
    parentPort.postMessage({ isDatabase, built });`;
  const worker = new Worker(source, { eval: true, workerData: dir, stdout: true });
  worker.stdout.resume();
  t.after(() => worker.terminate());
  const done = new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  // This thread's factories run while the worker constructs its own objects.
  const env = new L.Environment(dir, { mapSize: 1 << 20, flags: L.EnvironmentFlags.NoTls });
  for (let i = 0; i < 100; i++) env.openDb(null, 0).close();
  assert.deepStrictEqual(await done, { isDatabase: true, built: 100 });
  const db = env.openDb(null, 0);
  assert.ok(db instanceof L.Database);
  db.close();
  env.tryClose();
});
