'use strict';
// The workloads, run inside a child process (one store, one workload). Every
// timed loop does the same work per operation for every store (make the key,
// call the store, touch the result) and nothing else: opening, closing and
// verification stay outside the clock. Reads and scans run a verified
// warm-up first; reads, scans and commits run a fixed number of timed
// passes and report the median.
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { KEY_SIZE, VALUE_SIZE, Rng, Permutation, writeKey, newKey, valueOf } = require('./dataset');

const BATCH = 1000; // puts per transaction or batch in the fill
const READ_GROUP = 1000; // reads per read transaction where the store has them
const FILL_SEED = 0xf111;
const VERIFY_READS = 100000;

const now = () => performance.now() / 1000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Times `passes` runs of body(pass) of `count` operations each; the median
// counts, so that a burst of other disk traffic spoils one pass, not the row.
async function medianRate(passes, count, body) {
  const rates = [];
  for (let pass = 0; pass < passes; ++pass) {
    const start = now();
    await body(pass);
    rates.push(count / (now() - start));
  }
  return median(rates);
}

async function settle(result) {
  if (result !== undefined) await result;
}

async function withStore(store, dir, options, body) {
  const handle = await store.open(dir, options);
  try {
    return await body(handle);
  } finally {
    await settle(handle.close());
  }
}

// N pairs in a pseudo-random order, 1,000 per transaction or batch.
async function fill(store, dir, opt) {
  fs.mkdirSync(dir, { recursive: true });
  return withStore(store, dir, { durable: false, n: opt.n }, async (h) => {
    const order = new Permutation(opt.n, FILL_SEED);
    const start = now();
    for (let b = 0; b < opt.n; b += BATCH) {
      const end = Math.min(b + BATCH, opt.n);
      h.beginBatch();
      for (let i = b; i < end; ++i) {
        const index = order.at(i);
        h.put(newKey(index), valueOf(index));
      }
      await settle(h.endBatch());
    }
    return { opsPerSec: opt.n / (now() - start) };
  });
}

// Reads `count` random existing keys; returns the bytes of the values read.
// Missing values throw: a store that loses data must not look fast.
async function readRandom(h, n, count, seed) {
  const rng = new Rng(seed);
  const key = Buffer.allocUnsafe(KEY_SIZE);
  let bytes = 0;
  for (let g = 0; g < count; g += READ_GROUP) {
    const end = Math.min(g + READ_GROUP, count);
    h.beginReads();
    try {
      for (let i = g; i < end; ++i) {
        writeKey(rng.below(n), key);
        const value = h.asyncGet ? await h.get(key) : h.get(key);
        if (value == null) throw new Error(`key ${key.toString('latin1')} is missing`);
        bytes += value.length;
      }
    } finally {
      h.endReads();
    }
  }
  return bytes;
}

// Compares `count` random values with the data set.
async function verifyReads(h, n, count, seed) {
  const rng = new Rng(seed);
  const key = Buffer.allocUnsafe(KEY_SIZE);
  h.beginReads();
  try {
    for (let i = 0; i < count; ++i) {
      const index = rng.below(n);
      writeKey(index, key);
      const value = h.asyncGet ? await h.get(key) : h.get(key);
      if (value == null || !valueOf(index).equals(value))
        throw new Error(`key ${key.toString('latin1')}: ${value == null ? 'missing' : 'wrong value'}`);
    }
  } finally {
    h.endReads();
  }
}

async function verifyScan(h, n) {
  const { pairs, bytes } = await h.scan();
  if (pairs !== n || bytes !== n * (KEY_SIZE + VALUE_SIZE))
    throw new Error(`the scan found ${pairs} pairs of ${bytes} bytes, expected ${n}`);
}

async function warmUp(h, opt) {
  await verifyScan(h, opt.n);
  await verifyReads(h, opt.n, Math.min(VERIFY_READS, opt.reads), 0xc0ffee);
}

// Random reads of existing keys from the filled store, one thread.
async function reads(store, dir, opt) {
  return withStore(store, dir, { durable: false, n: opt.n }, async (h) => {
    await warmUp(h, opt);
    const opsPerSec = await medianRate(opt.passes, opt.reads, (pass) => readRandom(h, opt.n, opt.reads, 0x5ead + pass));
    return { opsPerSec, note: h.readApi };
  });
}

// Every pair in key order with a cursor or iterator.
async function scan(store, dir, opt) {
  return withStore(store, dir, { durable: false, n: opt.n }, async (h) => {
    await warmUp(h, opt);
    const opsPerSec = await medianRate(opt.passes, opt.n, () => h.scan());
    return { opsPerSec };
  });
}

// The same random reads from opt.threads worker threads at once, each with
// its own store object on the same path. Each pass starts all threads
// together and counts from the start to the last thread's end.
async function threads(store, dir, opt) {
  const workers = [];
  const waiters = new Map(); // worker -> resolve of the message awaited
  const errors = [];
  const next = (w) => new Promise((resolve) => waiters.set(w, resolve));
  try {
    for (let t = 0; t < opt.threads; ++t) {
      const w = new Worker(path.join(__dirname, 'reader_worker.js'), {
        workerData: { store: store.name, dir, n: opt.n, reads: opt.reads, thread: t },
      });
      const answer = (m) => {
        if (m.error) errors.push(m.error);
        const resolve = waiters.get(w);
        waiters.delete(w);
        if (resolve) resolve(m);
      };
      w.on('message', answer);
      w.on('error', (e) => answer({ error: String(e && e.message ? e.message : e) }));
      // A thread that ends by itself would otherwise leave its pass waiting.
      w.on('exit', (code) => answer({ error: `a reader thread exited with ${code}` }));
      workers.push(w);
    }
    const all = () => Promise.all(workers.map(next));
    await all(); // every thread has opened its store and run its verified warm-up
    if (errors.length) throw new Error(errors[0]);
    const rates = [];
    for (let pass = 0; pass < opt.passes; ++pass) {
      const done = all();
      const start = now();
      for (const w of workers) w.postMessage({ pass });
      await done;
      if (errors.length) throw new Error(errors[0]);
      rates.push((opt.reads * opt.threads) / (now() - start));
    }
    return { opsPerSec: median(rates), note: `${opt.threads} threads` };
  } finally {
    await Promise.all(workers.map((w) => w.terminate()));
  }
}

// One put per synchronous transaction into a store of its own.
async function commits(store, dir, opt) {
  fs.mkdirSync(dir, { recursive: true });
  return withStore(store, dir, { durable: true, n: opt.commits * opt.passes }, async (h) => {
    const opsPerSec = await medianRate(opt.passes, opt.commits, async (pass) => {
      const end = (pass + 1) * opt.commits;
      for (let i = pass * opt.commits; i < end; ++i) await settle(h.putDurable(newKey(i), valueOf(i)));
    });
    return { opsPerSec };
  });
}

// The disk's own limit for a durable commit of a copy-on-write tree: a 4 KiB
// write and fdatasync, twice (the changed page, then the meta page).
async function diskLimit(dir, opt) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'disk-limit');
  const page = Buffer.alloc(4096, 0xa5);
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, page, 0, page.length, 0);
    fs.writeSync(fd, page, 0, page.length, 4096);
    fs.fdatasyncSync(fd);
    const opsPerSec = await medianRate(opt.passes, opt.commits, () => {
      for (let i = 0; i < opt.commits; ++i) {
        for (const offset of [4096, 0]) {
          fs.writeSync(fd, page, 0, page.length, offset);
          fs.fdatasyncSync(fd);
        }
      }
    });
    return { opsPerSec };
  } finally {
    fs.closeSync(fd);
    fs.rmSync(file, { force: true });
  }
}

const WORKLOADS = { fill, reads, scan, threads, commits };

module.exports = { WORKLOADS, diskLimit, readRandom, verifyReads };
