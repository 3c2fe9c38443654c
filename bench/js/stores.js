'use strict';
// One adapter per store, each configured as its users run it, with the same
// surface so that every workload's loop does the same work for every store:
//
//   open(dir, { durable, n, threaded })  -> handle (a promise)
//   handle.beginBatch(), handle.put(key, value), handle.endBatch()  writes of one batch
//   handle.beginReads(), handle.get(key), handle.endReads()         reads of one group
//   handle.scan()                        -> { pairs, bytes } of a full scan in key order
//   handle.putDurable(key, value)        one put in its own synchronous commit
//   handle.close()
//
// endBatch, putDurable, scan and close may return a promise (classic-level's
// do), which the workloads await; get returns one only where the handle says
// asyncGet, so synchronous stores pay no microtask per call. Keys handed to
// put and putDurable are fresh Buffers, since an asynchronous store may hold
// them until its write completes; get receives a reused key buffer, read
// during the call.
//
// Durability is chosen per workload: `durable` false means no flush at
// commit, true means the commit is on the disk when it returns.
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..');

// The module as the package entry loads it, or the build W8_MODULE_PATH names.
function loadW8() {
  const modulePath = process.env.W8_MODULE_PATH;
  return modulePath ? require(path.resolve(modulePath)) : require(repoRoot);
}

const w8 = {
  name: 'w8',
  async open(dir, { durable, n }) {
    const { lmdb } = loadW8();
    const F = lmdb.EnvironmentFlags;
    // Room for the data several times over (the map also grows by itself);
    // the map size must fit 32 bits.
    const mapSize = Math.min(Math.max(64 * 2 ** 20, n * 600), 0xfff00000);
    const env = new lmdb.Environment(dir, { mapSize, flags: durable ? 0 : F.NoSync | F.NoMetaSync });
    let db;
    try {
      db = env.openDb(null, 0);
    } catch (e) {
      env.tryClose();
      throw e;
    }
    let txn = null;
    return {
      readApi: 'tryGet',
      beginBatch() {
        txn = db.beginRwTransaction();
      },
      put(key, value) {
        txn.put(key, value, 0);
      },
      endBatch() {
        const t = txn;
        txn = null;
        t.commit();
      },
      // One read-only transaction per group of reads.
      beginReads() {
        txn = db.beginRoTransaction();
      },
      get(key) {
        return txn.tryGet(key);
      },
      endReads() {
        const t = txn;
        txn = null;
        t.abort();
      },
      scan() {
        const cursor = db.openRoCursor();
        let pairs = 0;
        let bytes = 0;
        try {
          // An entry is the key length (4 bytes), the key, then the value.
          for (let r = cursor.next(); !r.done; r = cursor.next()) {
            ++pairs;
            bytes += r.value.length - 4;
          }
        } finally {
          cursor.dispose();
        }
        return { pairs, bytes };
      },
      putDurable(key, value) {
        const t = db.beginRwTransaction();
        try {
          t.put(key, value, 0);
        } catch (e) {
          t.abort();
          throw e;
        }
        t.commit();
      },
      close() {
        if (txn) txn.abort();
        txn = null;
        db.close();
        env.tryClose();
      },
    };
  },
};

const betterSqlite3 = {
  name: 'better-sqlite3',
  async open(dir, { durable }) {
    const Database = require('better-sqlite3');
    const db = new Database(path.join(dir, 'data.sqlite'));
    try {
      db.pragma('journal_mode = WAL');
      db.pragma(durable ? 'synchronous = FULL' : 'synchronous = OFF');
      db.exec('CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID');
    } catch (e) {
      db.close();
      throw e;
    }
    const begin = db.prepare('BEGIN');
    const commit = db.prepare('COMMIT');
    const insert = db.prepare('INSERT INTO kv (key, value) VALUES (?, ?)');
    const select = db.prepare('SELECT value FROM kv WHERE key = ?').pluck(true);
    const all = db.prepare('SELECT key, value FROM kv ORDER BY key').raw(true);
    return {
      readApi: 'get (prepared statement)',
      beginBatch() {
        begin.run();
      },
      put(key, value) {
        insert.run(key, value);
      },
      endBatch() {
        commit.run();
      },
      // Each read is its own autocommit statement.
      beginReads() {},
      get(key) {
        return select.get(key);
      },
      endReads() {},
      scan() {
        let pairs = 0;
        let bytes = 0;
        for (const row of all.iterate()) {
          ++pairs;
          bytes += row[0].length + row[1].length;
        }
        return { pairs, bytes };
      },
      putDurable(key, value) {
        insert.run(key, value);
      },
      close() {
        if (db.inTransaction) db.exec('ROLLBACK');
        db.close();
      },
    };
  },
};

const classicLevel = {
  name: 'classic-level',
  async open(dir, { durable, threaded }) {
    const { ClassicLevel } = require('classic-level');
    const db = new ClassicLevel(path.join(dir, 'data.level'), { keyEncoding: 'buffer', valueEncoding: 'buffer' });
    // Several worker threads may open one location only when all ask for it.
    await db.open({ multithreading: Boolean(threaded) });
    const writeOptions = { sync: durable };
    const hasGetSync = Boolean(db.supports.getSync);
    let batch = null;
    return {
      asyncGet: !hasGetSync,
      readApi: hasGetSync ? 'getSync' : 'get',
      beginBatch() {
        batch = db.batch();
      },
      put(key, value) {
        batch.put(key, value);
      },
      endBatch() {
        const b = batch;
        batch = null;
        return b.write(writeOptions);
      },
      // Each read is its own implicit snapshot.
      beginReads() {},
      get: hasGetSync ? (key) => db.getSync(key) : (key) => db.get(key),
      endReads() {},
      async scan() {
        const it = db.iterator();
        let pairs = 0;
        let bytes = 0;
        try {
          for (let entries = await it.nextv(1000); entries.length; entries = await it.nextv(1000)) {
            for (const [k, v] of entries) {
              ++pairs;
              bytes += k.length + v.length;
            }
          }
        } finally {
          await it.close();
        }
        return { pairs, bytes };
      },
      putDurable(key, value) {
        return db.put(key, value, writeOptions);
      },
      async close() {
        if (batch) await batch.close();
        batch = null;
        await db.close();
      },
    };
  },
};

const STORES = [w8, betterSqlite3, classicLevel];
const ALIASES = { sqlite: 'better-sqlite3', level: 'classic-level' };

function storeNamed(name) {
  const store = STORES.find((s) => s.name === (ALIASES[name] || name));
  if (!store) throw new Error(`unknown store ${name}; the stores are ${STORES.map((s) => s.name).join(', ')}`);
  return store;
}

module.exports = { STORES, storeNamed };
