'use strict';
// The data every store is given: N pairs of a 16-byte key and a 100-byte
// value, the same bytes for the same index in every store and every run.
//
// Keys are the index in 16 decimal digits, so index order is key order.
// Values are 100-byte windows into a fixed pool of random bytes, chosen by a
// hash of the index: incompressible, distinct from their neighbours, and
// handed out as views so that making one costs no copy that would blur the
// stores' own costs. Random orders come from a keyed permutation computed on
// the fly, so no workload holds an index table whose memory would count
// against the store in the peak-memory column.
//
// All arithmetic stays in 32-bit integers (Math.imul), which V8 runs without
// boxing; 2^32 indices is far more than any run needs.

const KEY_SIZE = 16;
const VALUE_SIZE = 100;
const POOL_SIZE = 1 << 20;

// A bijective, well-mixing 32-bit hash (the finaliser of MurmurHash3).
function mix32(x) {
  x ^= x >>> 16;
  x = Math.imul(x, 0x85ebca6b);
  x ^= x >>> 13;
  x = Math.imul(x, 0xc2b2ae35);
  x ^= x >>> 16;
  return x >>> 0;
}

// A cheap generator for the read workloads; one per thread and pass.
class Rng {
  constructor(seed) {
    this.state = seed >>> 0;
  }
  next() {
    this.state = (this.state + 0x9e3779b9) >>> 0;
    return mix32(this.state);
  }
  // Uniform enough in [0, n) for n below 2^32.
  below(n) {
    return Math.floor((this.next() * n) / 4294967296);
  }
}

// Two ASCII digits per entry, for writing keys two digits at a time.
const DIGIT_PAIRS = new Uint8Array(200);
for (let i = 0; i < 100; ++i) {
  DIGIT_PAIRS[2 * i] = 48 + ((i / 10) | 0);
  DIGIT_PAIRS[2 * i + 1] = 48 + (i % 10);
}

// Writes x (below 10^8) as 8 digits at out[at..at+8).
function writeEightDigits(x, out, at) {
  for (let p = at + 6; p >= at; p -= 2) {
    const q = (x / 100) | 0;
    const pair = (x - q * 100) * 2;
    out[p] = DIGIT_PAIRS[pair];
    out[p + 1] = DIGIT_PAIRS[pair + 1];
    x = q;
  }
}

// Writes the key of index i into out (a Buffer of at least 16 bytes): the
// index in 16 decimal digits. Small integer arithmetic only, since the key is
// made inside every timed operation.
function writeKey(i, out) {
  const high = Math.floor(i / 1e8);
  writeEightDigits(high, out, 0);
  writeEightDigits(i - high * 1e8, out, 8);
  return out;
}

// A fresh key Buffer, for writes whose store may hold the key after the call.
function newKey(i) {
  return writeKey(i, Buffer.allocUnsafe(KEY_SIZE));
}

let pool = null;
function valuePool() {
  if (!pool) {
    pool = Buffer.allocUnsafe(POOL_SIZE + VALUE_SIZE);
    const rng = new Rng(0x5eed);
    for (let i = 0; i < pool.length; i += 4) pool.writeUInt32LE(rng.next(), i);
  }
  return pool;
}

// The value of index i: a view into the pool, valid for the whole run.
function valueOf(i) {
  const start = mix32(i ^ 0xa11ce) % POOL_SIZE;
  return valuePool().subarray(start, start + VALUE_SIZE);
}

// A pseudo-random permutation of [0, n): a four-round Feistel network over
// the smallest even-width power of two that holds n, walking the cycle until
// the result falls below n (at most four steps on average).
class Permutation {
  constructor(n, seed) {
    if (n > 2 ** 30) throw new RangeError('a permutation holds at most 2^30 indices');
    let bits = n > 4 ? 32 - Math.clz32(n - 1) : 2;
    bits += bits & 1;
    this.n = n;
    this.half = bits / 2;
    this.mask = (1 << this.half) - 1;
    this.keys = [];
    for (let r = 0; r < 4; ++r) this.keys.push(mix32((seed + Math.imul(r + 1, 0x9e3779b9)) >>> 0));
  }
  at(i) {
    let x = i;
    do x = this.encrypt(x);
    while (x >= this.n);
    return x;
  }
  encrypt(x) {
    let l = x >>> this.half;
    let r = x & this.mask;
    for (const k of this.keys) {
      const t = l ^ (mix32(r ^ k) & this.mask);
      l = r;
      r = t;
    }
    return (l << this.half) | r;
  }
}

module.exports = { KEY_SIZE, VALUE_SIZE, Rng, Permutation, writeKey, newKey, valueOf };
