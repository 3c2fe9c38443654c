'use strict';
// Runs one workload against one store and reports to the parent over IPC:
// { ok, opsPerSec, note, peakKiB } or { ok: false, error }. A process of its
// own per run, so that the peak RSS belongs to that store alone and a store
// that crashes costs only its own row.
const { storeNamed } = require('./stores');
const { WORKLOADS, diskLimit } = require('./workloads');

function describe(e) {
  if (!(e instanceof Error)) return String(e);
  return e.code && !e.message.startsWith(e.code) ? `${e.code}: ${e.message}` : e.message;
}

async function main() {
  const { store, workload, dir, options } = JSON.parse(process.argv[2]);
  let result;
  if (store === 'none') result = { opsPerSec: 0 }; // the harness's own memory
  else if (store === 'disk') result = await diskLimit(dir, options);
  else result = await WORKLOADS[workload](storeNamed(store), dir, options);
  return { ok: true, ...result, peakKiB: process.resourceUsage().maxRSS };
}

main().then(
  (r) => process.send(r, () => process.exit(0)),
  (e) => process.send({ ok: false, error: describe(e) }, () => process.exit(0)),
);
