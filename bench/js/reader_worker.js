'use strict';
// One reader thread of the worker-thread workload: opens its own store object
// on the shared path, runs a verified warm-up, answers "ready", then runs one
// timed pass of random reads per message it receives and answers "done".
const { parentPort, workerData } = require('node:worker_threads');
const { storeNamed } = require('./stores');
const { readRandom, verifyReads } = require('./workloads');

const VERIFY_READS = 10000;

async function main() {
  const { store, dir, n, reads, thread } = workerData;
  const h = await storeNamed(store).open(dir, { durable: false, n, threaded: true });
  await verifyReads(h, n, Math.min(VERIFY_READS, reads), 0xc0ffee + thread);
  parentPort.on('message', ({ pass }) => {
    readRandom(h, n, reads, (0x5ead + thread * 7919 + pass) >>> 0).then(
      () => parentPort.postMessage({ done: pass }),
      (e) => parentPort.postMessage({ error: e.message }),
    );
  });
  parentPort.postMessage({ ready: true });
}

main().catch((e) => parentPort.postMessage({ error: e.message }));
