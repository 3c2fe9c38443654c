'use strict';
// The Environment class: its options and the "Grow ratio is" line,
// construction failures, statistics, opening databases, map size, sync and
// the closing rules.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const {
  L, b, tempDir, openEnv, own, closed, invalidFlags, engine, other, status, expectThrows, putAll, entries, runChild,
} = require('./lib/lmdb');

const pageSize = Number(require('node:child_process').execFileSync('getconf', ['PAGESIZE'], { encoding: 'utf8' }));

test('the constructor writes one "Grow ratio is" line, before the flags are tested', (t) => {
  const base = tempDir(t);
  // [options, expected line]; each case gets a directory of its own.
  const cases = [
    [{ mapSize: 1048576 }, 'Grow ratio is 2\n'],
    [{ mapSize: 1048576, growRatio: 1.5 }, 'Grow ratio is 1.5\n'],
    [{ mapSize: 1048576, growRatio: null }, 'Grow ratio is 2\n'],
    [{ mapSize: 1048576, growRatio: 0.1 }, 'Grow ratio is 0.1\n'],
    [{ mapSize: 1048576, growRatio: 1e21 }, 'Grow ratio is 1000000000000000000000\n'],
    // Past 2^53 the exact value has other digits than the shortest one.
    [{ mapSize: 1048576, growRatio: 1e23 }, 'Grow ratio is 100000000000000000000000\n'],
    [{ mapSize: 1048576, growRatio: 123456789012345680000 }, 'Grow ratio is 123456789012345680000\n'],
    [{ mapSize: 1048576, growRatio: Number.MAX_VALUE }, `Grow ratio is 17976931348623157${'0'.repeat(292)}\n`],
    [{ mapSize: 1048576, growRatio: 1.25 }, 'Grow ratio is 1.25\n'],
    [{ mapSize: 1048576, growRatio: 0.5 }, 'Grow ratio is 0.5\n'],
    [{ mapSize: 1048576, growRatio: 1.0000000000000002 }, 'Grow ratio is 1.0000000000000002\n'],
    [{ mapSize: 1048576, growRatio: 5e-324 }, `Grow ratio is 0.${'0'.repeat(323)}5\n`],
    [{ mapSize: 1048576, growRatio: -2.5e-7 }, 'Grow ratio is -0.00000025\n'],
    [{ mapSize: 1048576, growRatio: NaN }, 'Grow ratio is NaN\n'],
    [{ mapSize: 1048576, growRatio: Infinity }, 'Grow ratio is inf\n'],
    [{ mapSize: 1048576, growRatio: -Infinity }, 'Grow ratio is -inf\n'],
    [{ mapSize: 1048576, flags: 2 }, 'Grow ratio is 2\n'],
    [{}, ''],
  ];
  const script = `
    const [base, cases] = JSON.parse(process.argv[1], (k, v) => v === 'NaN' ? NaN : v === 'inf' ? Infinity : v === '-inf' ? -Infinity : v);
    const outcomes = cases.map(([options], i) => {
      const dir = require('node:path').join(base, String(i));
      require('node:fs').mkdirSync(dir);
      try { new L.Environment(dir, options).tryClose(); return 'opened'; } catch (e) { return e.code + ': ' + e.message; }
    });
    process.stderr.write(JSON.stringify(outcomes));`;
  const encoded = JSON.stringify([base, cases], (k, v) =>
    Number.isNaN(v) ? 'NaN' : v === Infinity ? 'inf' : v === -Infinity ? '-inf' : v);
  const { status: exit, stdout, stderr } = runChild(script, { args: [encoded] });
  assert.strictEqual(exit, 0, stderr);
  assert.strictEqual(stdout, cases.map(([, line]) => line).join(''));
  const outcomes = JSON.parse(stderr);
  assert.strictEqual(outcomes.at(-2), 'w8_lib: Invalid environment flags');
  assert.strictEqual(outcomes.at(-1), 'InvalidArg: Missing field `mapSize`');
  assert.deepStrictEqual(fs.readdirSync(path.join(base, '0')).sort(), ['data.mdb', 'lock.mdb']);
  assert.deepStrictEqual(fs.readdirSync(path.join(base, String(cases.length - 2))), [], 'refused flags create nothing');
});

test('construction failures open nothing', (t) => {
  const dir = tempDir(t);
  const cases = [
    [[dir, {}], status('InvalidArg', 'Missing field `mapSize`')],
    [[dir, { mapSize: 1 << 20, flags: 2 }], invalidFlags('environment')],
    [[dir, { mapSize: 1 << 20, flags: 0x02000000 }], invalidFlags('environment')],
    [[dir, { mapSize: 1 << 20, maxReaders: 0 }], other(22)],
    [['/nonexistent/dir', { mapSize: 1 << 20 }], other(2)],
    [[dir + '\0x', { mapSize: 1 << 20 }], engine(-30793, 'MDB_INVALID: File is not an LMDB file')],
    [[42, { mapSize: 1 << 20 }], status('StringExpected')],
    [[dir, { mapSize: '1' }], status('NumberExpected')],
    [[dir, { mapSize: 1 << 20, maxReaders: '1' }], status('NumberExpected')],
    [[dir, { mapSize: 1 << 20, maxDbs: {} }], status('NumberExpected')],
    [[dir, { mapSize: 1 << 20, maxFilesize: true }], status('NumberExpected')],
    [[dir, { mapSize: 1 << 20, growRatio: '2' }], status('NumberExpected')],
    [[dir, { mapSize: 1 << 20, flags: '0' }], status('NumberExpected')],
  ];
  for (const [args, shape] of cases) {
    expectThrows(() => new L.Environment(...args), shape, JSON.stringify(args));
    assert.deepStrictEqual(fs.readdirSync(dir), [], JSON.stringify(args));
  }
  // The options are read in order: a missing mapSize is reported before a
  // malformed later option, and a malformed earlier one before it.
  expectThrows(() => new L.Environment(dir, { growRatio: 'x' }), status('InvalidArg', 'Missing field `mapSize`'));
  expectThrows(() => new L.Environment(dir, { maxDbs: 'x' }), status('NumberExpected'));
  // An exception thrown while reading an option is the one the caller sees.
  const boom = new Error('boom');
  assert.throws(() => new L.Environment(dir, { get mapSize() { throw boom; } }), (e) => e === boom);
  assert.throws(() => new L.Environment(dir));
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  // Nothing stayed half-open: a valid construction succeeds.
  const env = new L.Environment(dir, { mapSize: 1 << 20, maxReaders: 1 });
  assert.strictEqual(env.info().maxReaders, 1);
  env.tryClose();
});

test('a new environment: statistics, information and the free-page count', (t) => {
  const { env } = openEnv(t, { mapSize: 2 ** 32 + 1048576 });
  const stat = env.stat();
  assert.deepStrictEqual(stat, { pageSize, depth: 0, branchPages: 0, leafPages: 0, overflowPages: 0, entries: 0 });
  assert.deepStrictEqual(Object.keys(stat), ['pageSize', 'depth', 'branchPages', 'leafPages', 'overflowPages', 'entries']);
  const info = env.info();
  assert.deepStrictEqual(Object.keys(info), ['mapSize', 'lastPageNum', 'lastTxnId', 'maxReaders', 'numReaders']);
  assert.strictEqual(info.mapSize, 1048576, 'only the low 32 bits of mapSize count');
  assert.strictEqual(info.lastPageNum, 1);
  assert.strictEqual(info.lastTxnId, 0);
  assert.strictEqual(info.maxReaders, 126);
  assert.strictEqual(env.freelist(), 0);
});

test('freed pages show in freelist; the main database\'s statistics follow commits', (t) => {
  const { env } = openEnv(t, { mapSize: 8 << 20 });
  const db = env.openDb(null, 0);
  const keys = Array.from({ length: 2000 }, (_, i) => `key${String(i).padStart(5, '0')}`);
  putAll(db, keys.map((k) => [k, 'v'.repeat(50)]));
  const stat = env.stat();
  assert.strictEqual(stat.entries, 2000);
  assert.ok(stat.depth >= 2 && stat.leafPages > 1 && stat.branchPages >= 1);
  assert.deepStrictEqual(db.stat(), stat);
  const t2 = db.beginRwTransaction();
  for (const k of keys) t2.delete(b(k));
  t2.commit();
  assert.strictEqual(env.stat().entries, 0);
  assert.ok(env.freelist() > 0);
  assert.strictEqual(env.info().lastTxnId, 2);
});

test('openDb and createNamedDb: names, flags and the named-database limit', (t) => {
  const { env } = openEnv(t, { maxDbs: 1 });
  assert.ok(env.openDb(null, 0) instanceof L.Database);
  assert.ok(env.openDb(undefined, 0) instanceof L.Database);
  const cases = [
    [() => env.openDb(null, L.DatabaseFlags.Create), invalidFlags('database')],
    [() => env.openDb(null, 0x80), invalidFlags('database')],
    [() => env.createNamedDb('a', L.DatabaseFlags.Create), invalidFlags('database')],
    [() => env.openDb('nope', 0), engine(-30798, 'MDB_NOTFOUND: No matching key/data pair found')],
    [() => env.openDb('a\0b', 0), engine(-30793, 'MDB_INVALID: File is not an LMDB file')],
    [() => env.openDb(null), status('NumberExpected')],
    [() => env.openDb(5, 0), status('StringExpected')],
    [() => env.createNamedDb(undefined, 0), status('StringExpected')],
    [() => env.createNamedDb(null, 0), status('StringExpected')],
  ];
  for (const [call, shape] of cases) expectThrows(call, shape, call.toString());
  const a = env.createNamedDb('a', 0);
  expectThrows(() => env.createNamedDb('b', 0), engine(-30791));
  assert.ok(env.openDb('a', 0) instanceof L.Database);
  assert.deepStrictEqual(a.stat(), { pageSize, depth: 0, branchPages: 0, leafPages: 0, overflowPages: 0, entries: 0 });
  // Opening the main database with flags changes nothing stored: later
  // writes still sort by the stored order.
  const main = env.openDb(null, 0);
  putAll(main, [['x', '1']]);
  env.openDb(null, L.DatabaseFlags.Reversekey).close();
  putAll(main, [['ab', '2'], ['ba', '3']]);
  // ('a\0' is the named database's record.)
  assert.deepStrictEqual(entries(main).map(([k]) => k), ['a\0', 'ab', 'ba', 'x']);
});

test('tryClose counts every open object; a closed Environment refuses everything', (t) => {
  const { env } = openEnv(t);
  const one = env.openDb(null, 0);
  const two = env.openDb(null, 0);
  const txn = one.beginRoTransaction();
  const references = (n) => own(`Environment can't be closed, ${n} references to environment are still active`, -30775);
  expectThrows(() => env.tryClose(), references(4));
  txn.abort();
  two.close();
  expectThrows(() => env.tryClose(), references(2));
  assert.strictEqual(env.stat().entries, 0, 'a refused tryClose leaves the environment open');
  one.close();
  assert.strictEqual(env.tryClose(), undefined);
  const calls = {
    stat: [], info: [], freelist: [], sync: [true], setMapSize: [1 << 21], openDb: [null, 0],
    createNamedDb: ['n', 0], tryClose: [],
  };
  for (const [method, args] of Object.entries(calls)) expectThrows(() => env[method](...args), closed.environment, method);
  // Arguments are converted before the closed test.
  expectThrows(() => env.sync('yes'), status('BooleanExpected'));
  expectThrows(() => env.openDb(null, 'x'), status('NumberExpected'));
  expectThrows(() => env.setMapSize('x'), status('NumberExpected'));
});

test('reader slots: without NoTls a live read-only transaction blocks this thread\'s others', (t) => {
  for (const [flags, refused] of [[0, true], [L.EnvironmentFlags.NoTls, false]]) {
    const { env } = openEnv(t, { flags });
    const db = env.openDb(null, 0);
    const rt = db.beginRoTransaction();
    for (const call of [() => env.freelist(), () => env.openDb(null, 0), () => db.stat()]) {
      if (refused) expectThrows(call, engine(-30783));
      else call();
    }
    rt.abort();
    env.freelist();
  }
});

test('setMapSize while a read-only transaction is open; sync', (t) => {
  const { env } = openEnv(t);
  const db = env.openDb(null, 0);
  putAll(db, [['k', 'v']]);
  const rt = db.beginRoTransaction();
  assert.strictEqual(env.setMapSize(8 << 20), undefined);
  assert.strictEqual(rt.get(b('k')).toString(), 'v');
  assert.strictEqual(env.info().mapSize, 8388608);
  rt.abort();
  assert.strictEqual(env.sync(true), undefined);
  assert.strictEqual(env.sync(false), undefined);
  expectThrows(() => env.sync(), status('BooleanExpected'));
});

test('maxFilesize: one small put per transaction ends with MapFull; deletions go on at the cap', (t) => {
  const maxFilesize = 1.5 * (1 << 20);
  const { dir, env } = openEnv(t, { mapSize: 1 << 20, maxFilesize, flags: L.EnvironmentFlags.NoSync });
  const db = env.openDb(null, 0);
  const file = path.join(dir, 'data.mdb');
  // What one commit's free-page save, and the deletions, may take beyond it.
  const bound = maxFilesize + 64 * pageSize;
  const within = (when) => {
    assert.ok(fs.statSync(file).size <= bound, `${when}: data file ${fs.statSync(file).size}`);
    assert.ok(env.info().mapSize <= bound, `${when}: map ${env.info().mapSize}`);
  };
  const key = (i) => b(`key${String(i).padStart(6, '0')}`);
  const value = Buffer.alloc(1000, 'v');
  let stored = 0;
  for (; stored < 3 * maxFilesize / value.length; stored++) {
    const txn = db.beginRwTransaction();
    try {
      txn.put(key(stored), value, 0);
    } catch (e) {
      assert.strictEqual(e.lmdbErrorCode, L.ErrorKind.MapFull, e.message);
      // The transaction stays usable: it reads and commits.
      assert.deepStrictEqual(txn.get(key(stored - 1)), value);
      txn.commit();
      break;
    }
    txn.commit();
  }
  assert.ok(stored > 1000 && stored < 3 * maxFilesize / value.length, `stored ${stored}`);
  within('full');
  const rt = db.beginRoTransaction();
  for (let i = 0; i < stored; i++) assert.deepStrictEqual(rt.get(key(i)), value, `key ${i}`);
  rt.abort();
  for (let i = 0; i < stored; i += 2) {
    const txn = db.beginRwTransaction();
    txn.delete(key(i));
    txn.commit();
  }
  within('after the deletions');
  assert.strictEqual(env.stat().entries, stored >> 1);
});

test('RdOnly with NoSubDir opens an existing data file by its own path', (t) => {
  const { dir, env } = openEnv(t);
  putAll(env.openDb(null, 0), [['k', 'stored']]);
  const flags = L.EnvironmentFlags.RdOnly | L.EnvironmentFlags.NoSubDir;
  assert.strictEqual(flags, 0x24000);
  const reader = new L.Environment(path.join(dir, 'data.mdb'), { mapSize: 1 << 20, flags });
  const db = reader.openDb(null, 0);
  const rt = db.beginRoTransaction();
  assert.strictEqual(rt.get(b('k')).toString(), 'stored');
  rt.abort();
  expectThrows(() => db.beginRwTransaction(), other(13));
  expectThrows(() => reader.createNamedDb('n', 0), other(13));
});
