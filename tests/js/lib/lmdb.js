'use strict';
// Helpers of the database-class tests: temporary environments, the shapes of
// the errors the classes throw, packed cursor entries, the collector, and
// child Node processes that load the same build of the module.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { w8 } = require('./w8');

const L = w8.lmdb;
const b = (text) => Buffer.from(text);

// A fresh directory, removed when the test ends.
function tempDir(t, prefix = 'w8-lmdb-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// An Environment over a fresh directory (1 MiB map unless told otherwise).
function openEnv(t, options = {}) {
  const dir = tempDir(t);
  return { dir, env: new L.Environment(dir, { mapSize: 1 << 20, ...options }) };
}

// Error shapes. A key whose wanted value is ABSENT must not exist on the error.
const ABSENT = Symbol('absent');
const systemText = { 2: 'No such file or directory', 13: 'Permission denied', 16: 'Device or resource busy', 22: 'Invalid argument' };

// The bindings' own checks.
const own = (message, lmdbErrorCode) => ({ code: 'w8_lib', message, lmdbErrorCode, bindingsErrorCode: ABSENT });
const closed = {
  environment: own('Environment is closed', -30778),
  transaction: own('Transaction is closed', -30778),
  database: own('Database is closed', -30777),
  cursor: own('Cursor is closed', -30776),
};
const invalidFlags = (what) => own(`Invalid ${what} flags`, -30779);
// An engine kind: "LMDB" with the engine's code (and text, when given).
const engine = (lmdbErrorCode, message) => ({
  code: 'LMDB', lmdbErrorCode, bindingsErrorCode: ABSENT, ...(message === undefined ? {} : { message }),
});
// Any other result: "LMDB (Bindings)" with the raw result.
const other = (result) => ({
  code: 'LMDB (Bindings)', lmdbErrorCode: -1, bindingsErrorCode: result,
  ...(systemText[result] === undefined ? {} : { message: systemText[result] }),
});
// A status error of the module layer: code and message only.
const status = (code, message) => ({
  code, ...(message === undefined ? {} : { message }), lmdbErrorCode: ABSENT, bindingsErrorCode: ABSENT,
});
const unwrapError = (role, cls) => status('InvalidArg', `Failed to unwrap ${role} reference of \`${cls}\` type from napi value`);

// Runs fn, which must throw an Error of the shape; returns the error.
function expectThrows(fn, shape, note) {
  let error;
  assert.throws(fn, (e) => { error = e; return true; }, note);
  assert.ok(error instanceof Error, note);
  for (const [key, want] of Object.entries(shape)) {
    const where = `${note ? note + ': ' : ''}${key} of ${error.code}: ${error.message}`;
    if (want === ABSENT) assert.ok(!(key in error), `${where} should be absent`);
    else if (want instanceof RegExp) assert.match(String(error[key]), want, where);
    else assert.strictEqual(error[key], want, where);
  }
  return error;
}

// A packed cursor entry: u32 big-endian key length, key, value to the end.
function unpack(entry) {
  const k = entry.readUInt32BE(0);
  return { key: entry.subarray(4, 4 + k).toString(), value: entry.subarray(4 + k).toString() };
}

// Puts the pairs ([key, value] strings) in one committed write transaction.
function putAll(db, pairs) {
  const t = db.beginRwTransaction();
  for (const [k, v] of pairs) t.put(b(k), b(v), 0);
  t.commit();
}

// Every pair of the database, in cursor order.
function entries(db) {
  const c = db.openRoCursor();
  const all = [];
  for (let r = c.next(); !r.done; r = c.next()) all.push(unpack(r.value));
  c.dispose();
  return all.map(({ key, value }) => [key, value]);
}

// Collects garbage until finalizers have run: they may be deferred.
async function collect(rounds = 6) {
  for (let i = 0; i < rounds; i++) {
    global.gc();
    await new Promise(setImmediate);
  }
}

// Whether this process maps the environment's data file.
const mapped = (dir) => fs.readFileSync('/proc/self/maps', 'utf8').includes(path.join(dir, 'data.mdb'));

// Runs a script in a child Node process that has `L`, `b` and the helpers of
// this file in scope; returns { status, signal, stdout, stderr }. A child that
// hangs is killed after the timeout (signal SIGTERM) instead of stalling the
// suite.
function runChild(script, { timeout = 10000, args = [] } = {}) {
  const prelude = `'use strict'; const { L, b, unpack, putAll, entries } = require(${JSON.stringify(__filename)});\n`;
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', prelude + script, ...args], {
    encoding: 'utf8', timeout, env: process.env,
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

module.exports = {
  w8, L, b, tempDir, openEnv, ABSENT, own, closed, invalidFlags, engine, other, status, unwrapError,
  expectThrows, unpack, putAll, entries, collect, mapped, runChild,
};
