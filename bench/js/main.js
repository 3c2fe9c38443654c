'use strict';
// The JavaScript benchmark: the same workloads, in one run, against this
// module's database classes, better-sqlite3 and classic-level; one table of
// operations per second, this module's ratio to each peer, and peak memory.
//
// Each store's run of each workload is a child process, so that its peak RSS
// is its own and a store that fails or crashes costs only its rows ("not
// available" with the reason in the notes). The workloads run one at a time
// across all stores, so figures compared side by side are taken minutes
// apart at most. Progress goes to standard error, the table to standard
// output.
const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { STORES, storeNamed } = require('./stores');
const { SELF, report, formatRate, formatBytes, withCommas } = require('./report');

const USAGE = `usage: bench/js/run [options]   (or: node bench/js/main.js [options])

  --quick            N 50k, 100k reads, 100 commits: a short run to try it out
  --n N              pairs in the store (default 1M; suffixes k and M)
  --reads R          random reads per thread and timed pass (default 1M)
  --passes K         timed passes of reads, scans and commits; the median counts
                     (default 3)
  --commits M        durable commits per pass (default 1000)
  --threads T        reader threads of the worker-thread workload (default 4)
  --workloads A,...  fill, reads, scan, threads, commits (or 1-5; default all)
  --stores A,...     ${STORES.map((s) => s.name).join(', ')} (default all)
  --dir PATH         where the temporary data directory is made
                     (default $TMPDIR, else /var/tmp)
  --timeout S        seconds one store may take for one workload (default 1800)

W8_MODULE_PATH names the build of this module to load (default: the package
entry, build/w8_lib.node).`;

const WORKLOAD_IDS = ['fill', 'reads', 'scan', 'threads', 'commits'];
const NEEDS_DATA = new Set(['reads', 'scan', 'threads']);

function parseCount(text, name) {
  const m = /^(\d+(?:\.\d+)?)([kKmM]?)$/.exec(String(text).replace(/[,_]/g, ''));
  const value = m && Math.round(Number(m[1]) * { '': 1, k: 1e3, K: 1e3, m: 1e6, M: 1e6 }[m[2]]);
  if (!value || value < 1) throw new Error(`${name} wants a positive count, not ${text}`);
  return value;
}

function parseList(text, known, name) {
  return text.split(',').map((item) => {
    const id = /^\d$/.test(item) ? known[Number(item) - 1] : item;
    if (!known.includes(id)) throw new Error(`${name}: unknown ${item}; known are ${known.join(', ')}`);
    return id;
  });
}

// Options that take a positive count, and the setting each one fills.
const COUNT_OPTIONS = {
  '--n': 'n',
  '--reads': 'reads',
  '--passes': 'passes',
  '--commits': 'commits',
  '--threads': 'threads',
  '--timeout': 'timeout',
};

function parseArgs(argv) {
  const o = {
    n: 1e6,
    reads: 1e6,
    passes: 3,
    commits: 1000,
    threads: 4,
    workloads: WORKLOAD_IDS,
    stores: STORES.map((s) => s.name),
    dir: process.env.TMPDIR || '/var/tmp',
    timeout: 1800,
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} wants a value`);
      return argv[++i];
    };
    if (arg === '--help' || arg === '-h') return null;
    if (arg === '--quick') Object.assign(o, { n: 50000, reads: 100000, commits: 100 });
    else if (COUNT_OPTIONS[arg]) o[COUNT_OPTIONS[arg]] = parseCount(value(), arg);
    else if (arg === '--dir') o.dir = value();
    else if (arg === '--workloads') o.workloads = parseList(value(), WORKLOAD_IDS, arg);
    else if (arg === '--stores') o.stores = value().split(',').map((s) => storeNamed(s).name);
    else throw new Error(`unknown option ${arg} (see --help)`);
  }
  return o;
}

const progress = (line) => process.stderr.write(`==> ${line}\n`);

let running = null; // the child process of the current run, killed on interrupt

// Runs one workload of one store in a child process and answers its result.
function runChild(store, workload, dir, o) {
  const options = { n: o.n, reads: o.reads, passes: o.passes, commits: o.commits, threads: o.threads };
  return new Promise((resolve) => {
    const child = fork(path.join(__dirname, 'child.js'), [JSON.stringify({ store, workload, dir, options })], {
      stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
    });
    running = child;
    let stderr = '';
    let result = null;
    let timedOut = false;
    child.stderr.on('data', (d) => {
      stderr = (stderr + d).slice(-4000);
    });
    child.on('message', (m) => {
      result = m;
    });
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, o.timeout * 1000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      running = null;
      if (result) return resolve(result);
      const lastLine = stderr.trim().split('\n').pop() || '';
      const how = timedOut ? `timed out after ${o.timeout} s` : signal ? `killed by ${signal}` : `exited with ${code}`;
      resolve({ ok: false, error: `the child ${how}${lastLine ? `: ${lastLine}` : ''}` });
    });
  });
}

// The type of the file system that holds dir: the longest mount point above it.
function fileSystemOf(dir) {
  let best = { point: '', type: 'unknown' };
  try {
    const real = fs.realpathSync(dir);
    for (const line of fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')) {
      const [, point, type] = line.split(' ');
      const under = point === '/' || real === point || real.startsWith(`${point}/`);
      if (type && under && point.length >= best.point.length) best = { point, type };
    }
  } catch {
    // Not Linux, or no /proc: the header says "unknown".
  }
  return best.type;
}

function header(o, dir, baseline) {
  const n = withCommas(o.n);
  const harness = baseline.ok ? formatBytes(baseline.peakKiB * 1024) : 'unknown';
  return [
    '',
    `JavaScript benchmark: w8 against better-sqlite3 and classic-level`,
    `date ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC, nproc ${os.availableParallelism()}, ` +
      `load average ${os.loadavg()[0].toFixed(1)}, Node ${process.version}`,
    `N ${n} pairs of a 16-byte key and a 100-byte value; ${withCommas(o.reads)} reads per thread and pass, ` +
      `median of ${o.passes} passes; ${withCommas(o.commits)} durable commits per pass`,
    `data in ${dir} (${fileSystemOf(dir)}); w8 module ${process.env.W8_MODULE_PATH || 'build/w8_lib.node'}`,
    `peak RSS counts the whole child process: a child of the harness alone peaks at ${harness}`,
  ];
}

const TITLES = {
  fill: () => '1 fill, 1,000 per batch',
  reads: () => '2 random reads',
  scan: () => '3 full scan',
  threads: (o) => `4 random reads, ${o.threads} threads`,
  commits: () => '5 durable commits',
};

// The higher of the disk limit measured before and after the stores.
async function measureDiskLimit(dir, o, previous) {
  const r = await runChild('disk', 'commits', path.join(dir, 'disk'), o);
  if (!r.ok) return previous || r;
  delete r.peakKiB; // the probe's memory says nothing
  return previous && previous.ok && previous.opsPerSec > r.opsPerSec ? previous : r;
}

async function run(o) {
  const started = Date.now();
  fs.mkdirSync(o.dir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(path.resolve(o.dir), 'w8-bench-js-'));
  const cleanUp = () => fs.rmSync(dir, { recursive: true, force: true });
  process.on('exit', cleanUp);
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => {
      if (running) running.kill('SIGKILL');
      cleanUp();
      process.exit(130);
    });
  }
  const head = header(o, dir, await runChild('none', 'baseline', dir, o));
  const wanted = new Set(o.workloads);
  const withData = o.workloads.some((w) => NEEDS_DATA.has(w));
  const filled = new Map(); // store -> result of its fill
  const groups = [];
  let disk = null;
  if (wanted.has('commits')) {
    progress('disk limit (before)');
    disk = await measureDiskLimit(dir, o, null);
  }
  for (const workload of WORKLOAD_IDS) {
    if (!wanted.has(workload) && !(workload === 'fill' && withData)) continue;
    const group = { id: workload, title: TITLES[workload](o), entries: [] };
    for (const store of o.stores) {
      const dataDir = path.join(dir, store, workload === 'commits' ? 'commits' : 'data');
      let r;
      const fill = filled.get(store);
      if (NEEDS_DATA.has(workload) && !fill.ok) {
        r = { ok: false, error: `no data: the fill failed (${fill.error})` };
      } else {
        progress(`${workload}: ${store}`);
        r = await runChild(store, workload, dataDir, o);
      }
      if (workload === 'fill') filled.set(store, r);
      progress(`${workload}: ${store}: ${r.ok ? `${formatRate(r.opsPerSec)} ops/s, peak ${formatBytes(r.peakKiB * 1024)}` : r.error}`);
      group.entries.push({ store, self: store === SELF, r });
    }
    if (workload === 'commits') {
      progress('disk limit (after)');
      disk = await measureDiskLimit(dir, o, disk);
      group.entries.push({ store: 'disk limit', diskLimit: true, r: { ...disk, note: '2 x (4 KiB write + fdatasync)' } });
    }
    if (wanted.has(workload)) groups.push(group);
  }
  noteThreadGains(groups);
  const minutes = (Date.now() - started) / 60000;
  const seconds = Math.round(minutes * 60);
  const took = minutes < 1 ? `${seconds} second${seconds === 1 ? '' : 's'}` : `${minutes.toFixed(1)} minutes`;
  return report(head, groups, o.threads, `Ran in ${took}.`);
}

// Each store's worker-thread figure against its own one-thread figure.
function noteThreadGains(groups) {
  const one = groups.find((g) => g.id === 'reads');
  const many = groups.find((g) => g.id === 'threads');
  if (!one || !many) return;
  for (const e of many.entries) {
    const base = one.entries.find((x) => x.store === e.store);
    if (e.r.ok && base && base.r.ok) e.r.note = `${e.r.note}, ${(e.r.opsPerSec / base.r.opsPerSec).toFixed(2)}x one thread`;
  }
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
  if (!o) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  const lines = await run(o);
  process.stdout.write(`${lines.join('\n')}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
