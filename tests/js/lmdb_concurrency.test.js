'use strict';
// Several writers and readers on one environment: another process, a worker
// thread, and a second write on the same thread, which must fail at once
// instead of waiting for a lock its own thread holds. Whatever could hang runs
// in a child process with a timeout, so that a hang fails the test.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { L, b, tempDir, openEnv, putAll, runChild } = require('./lib/lmdb');

const helper = JSON.stringify(require.resolve('./lib/lmdb'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('a reader keeps its snapshot while another process commits', async (t) => {
  const { dir, env } = openEnv(t, { flags: L.EnvironmentFlags.NoTls });
  const db = env.openDb(null, 0);
  putAll(db, [['a', '0'], ['b', '0']]);
  const before = db.beginRoTransaction();
  // The child commits a and b together, many times over.
  const script = `
    const { L, b } = require(${helper});
    const db = new L.Environment(process.argv[1], { mapSize: 1 << 20 }).openDb(null, 0);
    for (let i = 1; i <= 300; i++) {
      const t = db.beginRwTransaction();
      t.put(b('a'), b(String(i)), 0);
      t.put(b('b'), b(String(i)), 0);
      t.commit();
    }`;
  const child = spawn(process.execPath, ['-e', script, dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let finished = false;
  exited.then(() => { finished = true; });
  let seen = 0;
  while (!finished) {
    const snapshot = db.beginRoTransaction();
    const a = snapshot.get(b('a')).toString();
    assert.strictEqual(snapshot.get(b('b')).toString(), a, 'one commit at a time');
    snapshot.abort();
    seen++;
    await new Promise(setImmediate);
  }
  assert.strictEqual(await exited, 0);
  assert.ok(seen > 0);
  assert.strictEqual(before.get(b('a')).toString(), '0', 'the old snapshot stays');
  before.abort();
  const after = db.beginRoTransaction();
  assert.strictEqual(after.get(b('a')).toString(), '300');
  after.abort();
});

test('a worker and the main thread write the same environment in turn', async (t) => {
  const { dir, env } = openEnv(t);
  const db = env.openDb(null, 0);
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { L, b } = require(${helper});
    const db = new L.Environment(workerData, { mapSize: 1 << 20 }).openDb(null, 0);
    parentPort.postMessage('ready');
    const t = db.beginRwTransaction();   // waits for the main thread's writer
    const seen = t.tryGet(b('main'));
    t.put(b('worker'), b('1'), 0);
    t.commit();
    parentPort.postMessage(seen === null ? 'no main' : seen.toString());`;
  const main = db.beginRwTransaction();
  main.put(b('main'), b('first'), 0);
  const worker = new Worker(source, { eval: true, workerData: dir, stdout: true });
  worker.stdout.resume();
  t.after(() => worker.terminate());
  const messages = [];
  const done = new Promise((resolve, reject) => {
    worker.on('message', (m) => { messages.push(m); if (messages.length === 2) resolve(); });
    worker.once('error', reject);
  });
  while (messages.length === 0) await sleep(10);
  await sleep(100);
  assert.deepStrictEqual(messages, ['ready'], 'the worker waits while this thread writes');
  main.commit();
  await done;
  assert.strictEqual(messages[1], 'first');
  const rt = db.beginRoTransaction();
  assert.strictEqual(rt.get(b('worker')).toString(), '1');
  rt.abort();
});

// Runs, in a child process, every second write while a write transaction
// or a read-write cursor of the same thread is live, then again after it
// committed. Returns [holder, second write, outcome] rows; the outcome is
// the error's code, lmdbErrorCode, bindingsErrorCode and message, or
// 'not refused'.
function secondWrites(t, flags, withTwin) {
  const dir = tempDir(t);
  const script = `
    const [dir, flags, withTwin] = JSON.parse(process.argv[1]);
    const env = new L.Environment(dir, { mapSize: 1 << 20, maxDbs: 4, flags });
    const db = env.openDb(null, 0);
    const second = withTwin ? { 'another Environment': () => new L.Environment(dir, { mapSize: 1 << 20, flags })
      .openDb(null, 0).beginRwTransaction() } : {
      beginRwTransaction: () => db.beginRwTransaction(),
      openRwCursor: () => db.openRwCursor(),
      createNamedDb: () => env.createNamedDb('x', 0),
    };
    const end = (made) => made instanceof L.Database ? made.close() : made.commit();
    const rows = [];
    for (const [holderName, hold] of [['rwTransaction', () => db.beginRwTransaction()], ['rwCursor', () => db.openRwCursor()]]) {
      const holder = hold();
      for (const [what, call] of Object.entries(second)) {
        try { end(call()); rows.push([holderName, what, 'not refused']); } catch (e) {
          rows.push([holderName, what, [e.code, e.lmdbErrorCode, e.bindingsErrorCode, e.message]]);
        }
      }
      holder.commit();
      // The lock is free again: each write begins and ends.
      for (const call of Object.values(second)) end(call());
    }
    process.stderr.write(JSON.stringify(rows));`;
  const { status, signal, stderr } = runChild(script, { args: [JSON.stringify([dir, flags, withTwin])] });
  assert.strictEqual(signal, null, 'the child hung and was killed');
  assert.strictEqual(status, 0, stderr);
  return JSON.parse(stderr);
}

const busy = ['LMDB (Bindings)', -1, 16, 'Device or resource busy'];

test('a second write on the same thread fails at once, with or without a lock file', (t) => {
  for (const [mode, flags] of [['default', 0], ['NoClock', L.EnvironmentFlags.NoClock]]) {
    const rows = secondWrites(t, flags, false);
    assert.strictEqual(rows.length, 6);
    for (const [holder, what, outcome] of rows) assert.deepStrictEqual(outcome, busy, `${mode}, ${holder}: ${what}`);
  }
  for (const [holder, what, outcome] of secondWrites(t, 0, true)) assert.deepStrictEqual(outcome, busy, `${holder}: ${what}`);
});

test('a second write through another Environment on the same path under NoClock fails at once', (t) => {
  for (const [holder, what, outcome] of secondWrites(t, L.EnvironmentFlags.NoClock, true)) {
    assert.deepStrictEqual(outcome, busy, `${holder}: ${what}`);
  }
});

test('setMapSize under a large write transaction in WriteMap mode does not break it', () => {
  const script = `
    const dir = require('node:fs').mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'w8-map-'));
    try {
      const env = new L.Environment(dir, { mapSize: 4 << 20, flags: L.EnvironmentFlags.WriteMap });
      const db = env.openDb(null, 0);
      const t = db.beginRwTransaction();
      for (let i = 0; i < 300; i++) t.put(b('key' + i), Buffer.alloc(3000, i & 0xff), 0);
      let outcome = 'accepted';
      try { env.setMapSize(1); } catch (e) { outcome = e.code; }
      t.commit();
      const r = db.beginRoTransaction();
      for (let i = 0; i < 300; i++) if (r.get(b('key' + i)).length !== 3000) throw new Error('lost ' + i);
      process.stderr.write(outcome);
    } finally { require('node:fs').rmSync(dir, { recursive: true, force: true }); }`;
  const { status, signal, stderr } = runChild(script);
  assert.strictEqual(signal, null, stderr);
  assert.strictEqual(status, 0, stderr);
});

test('a worker that ends with a write open leaves the writer lock free', (t) => {
  const dir = tempDir(t);
  const script = `
    const { Worker } = require('node:worker_threads');
    const dir = process.argv[1];
    const source = \`
      const { workerData } = require('node:worker_threads');
      const { L, b } = require(${helper});
      const t = new L.Environment(workerData, { mapSize: 1 << 20 }).openDb(null, 0).beginRwTransaction();
      t.put(b('lost'), b('1'), 0);\`;
    const worker = new Worker(source, { eval: true, workerData: dir, stdout: true });
    worker.stdout.resume();
    worker.once('exit', () => {
      const t = new L.Environment(dir, { mapSize: 1 << 20 }).openDb(null, 0).beginRwTransaction();
      process.stderr.write(String(t.tryGet(b('lost'))));
      t.commit();
    });`;
  const { status, signal, stderr } = runChild(script, { args: [dir] });
  assert.strictEqual(signal, null, 'the writer lock stayed held');
  assert.strictEqual(status, 0, stderr);
  assert.strictEqual(stderr, 'null');
});

test('a reader killed inside its transaction frees its pages once another process opens', async (t) => {
  const { dir, env } = openEnv(t);
  const db = env.openDb(null, 0);
  const value = Buffer.alloc(2000, 1);
  putAll(db, [['k', value.toString()]]);
  // The child holds a NapiRoTransaction when it is killed, so its reader
  // slot keeps naming an old snapshot.
  const script = `
    const { w8, L, b } = require(${helper});
    const rt = new L.Environment(process.argv[1], { mapSize: 1 << 20 }).openDb(null, 0).beginRoTransaction();
    if (!(rt instanceof w8.NapiRoTransaction) || rt.get(b('k')).length !== 2000) throw new Error('no snapshot');
    process.stderr.write('reading');
    setInterval(() => {}, 1000);`;
  const child = spawn(process.execPath, ['-e', script, dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)));
  let said = '';
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => { said += d; if (said === 'reading') resolve(); });
    child.once('exit', () => reject(new Error('the reader ended early: ' + said)));
  });
  child.kill('SIGKILL');
  assert.strictEqual(await exited, 'SIGKILL');
  // A restarted process opens the environment; this one keeps it open all along.
  const { status, stderr } = runChild('new L.Environment(process.argv[1], { mapSize: 1 << 20 }).tryClose();', { args: [dir] });
  assert.strictEqual(status, 0, stderr);
  for (let i = 0; i < 3000; i++) {
    const w = db.beginRwTransaction();
    value.writeUInt32LE(i, 0);
    w.put(b('k'), value, 0);
    w.commit();
  }
  const info = env.info();
  assert.strictEqual(info.mapSize, 1 << 20, 'the map did not grow');
  assert.ok(info.lastPageNum < 32, `the file stays small (last page ${info.lastPageNum})`);
  const rt = db.beginRoTransaction();
  assert.strictEqual(rt.get(b('k')).readUInt32LE(0), 2999);
  rt.abort();
});
