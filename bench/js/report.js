'use strict';
// The table of a run: one group of rows per workload, one row per store,
// this module's ratio to each peer, peak memory, and the goals at the end.
//
// A group is { id, title, entries: [{ store, self, diskLimit, r }] } where r
// is a child's result: { ok, opsPerSec, peakKiB, note } or { ok: false, error }.

const SELF = 'w8';

function withCommas(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

function formatRate(opsPerSec) {
  return opsPerSec >= 100 ? withCommas(Math.round(opsPerSec)) : opsPerSec.toFixed(1);
}

function formatBytes(bytes) {
  const mib = bytes / 2 ** 20;
  if (mib < 1) return `${Math.round(bytes / 1024)} KiB`;
  return `${mib >= 10 ? Math.round(mib) : mib.toFixed(1)} MiB`;
}

const formatRatio = (r) => `${r >= 10 ? r.toFixed(1) : r.toFixed(2)}x`;
const formatPercent = (r) => `${Math.round(r * 100)}%`;
const rate = (e) => (e && e.r.ok ? e.r.opsPerSec : NaN);
const selfOf = (g) => g && g.entries.find((e) => e.self);

function ratioCell(g, e) {
  const self = selfOf(g);
  if (e.self || !self) return '';
  if (!self.r.ok || !e.r.ok) return 'n/a';
  const r = self.r.opsPerSec / e.r.opsPerSec;
  return e.diskLimit ? `w8 at ${formatPercent(r)}` : formatRatio(r);
}

function clipped(s, width) {
  return s.length <= width ? s : `${s.slice(0, width - 3)}...`;
}

const COLUMNS = [
  { title: 'workload', right: false },
  { title: 'store', right: false },
  { title: 'ops/s', right: true },
  { title: 'w8 / peer', right: true },
  { title: 'peak RSS', right: true },
  { title: 'notes', right: false },
];

function tableRows(groups) {
  const rows = [];
  for (const g of groups) {
    g.entries.forEach((e, i) => {
      rows.push([
        i === 0 ? g.title : '',
        e.store,
        e.r.ok ? formatRate(e.r.opsPerSec) : 'not available',
        ratioCell(g, e),
        e.r.ok && e.r.peakKiB ? formatBytes(e.r.peakKiB * 1024) : '',
        clipped((e.r.ok ? e.r.note : e.r.error) || '', 100),
      ]);
    });
    rows.push(null); // a blank line between workloads
  }
  return rows;
}

function printTable(out, rows) {
  const all = [COLUMNS.map((c) => c.title), ...rows];
  const width = COLUMNS.map((_, c) => Math.max(...all.map((row) => (row ? row[c].length : 0))));
  for (const row of all) {
    if (!row) {
      out.push('');
      continue;
    }
    const cells = row.map((cell, c) => (COLUMNS[c].right ? cell.padStart(width[c]) : cell.padEnd(width[c])));
    out.push(cells.join('  ').trimEnd());
  }
}

// ---- Goals ---------------------------------------------------------------

function verdict(measured, met) {
  return !measured ? 'not measured' : met ? 'met' : 'missed';
}

// This module against each named peer of a group, each with its own need.
function againstPeers(groups, id, goal, needs) {
  const g = groups.find((x) => x.id === id);
  const self = selfOf(g);
  const parts = [];
  let measured = Boolean(g);
  let met = true;
  for (const [store, need] of Object.entries(needs)) {
    const peer = g && g.entries.find((e) => e.store === store);
    const r = rate(self) / rate(peer);
    if (Number.isNaN(r)) {
      measured = false;
      continue;
    }
    parts.push(`${formatRatio(r)} ${store}`);
    met = met && r >= need;
  }
  return { goal, figures: parts.join(', '), verdict: verdict(measured, met) };
}

function threadsGoal(groups, threads) {
  const one = selfOf(groups.find((x) => x.id === 'reads'));
  const many = selfOf(groups.find((x) => x.id === 'threads'));
  const r = rate(many) / rate(one);
  const goal = `${threads} worker threads: at least 3x the one-thread read rate`;
  if (Number.isNaN(r)) return { goal, figures: '', verdict: verdict(false, false) };
  return { goal, figures: `${formatRatio(r)} of one thread`, verdict: verdict(true, r >= 3) };
}

function commitsGoal(groups) {
  const g = groups.find((x) => x.id === 'commits');
  const self = selfOf(g);
  const disk = g && g.entries.find((e) => e.diskLimit);
  const r = rate(self) / rate(disk);
  const goal = 'small durable commits: at least 80% of the disk limit';
  if (Number.isNaN(r)) return { goal, figures: '', verdict: verdict(false, false) };
  return { goal, figures: `${formatPercent(r)} of the disk limit`, verdict: verdict(true, r >= 0.8) };
}

function goalLines(groups, threads) {
  const S = 'better-sqlite3';
  const L = 'classic-level';
  return [
    againstPeers(groups, 'reads', 'random reads: at least 3x better-sqlite3 and 5x classic-level', { [S]: 3, [L]: 5 }),
    againstPeers(groups, 'fill', 'fill in batches: at least 2x better-sqlite3 and 1x classic-level', { [S]: 2, [L]: 1 }),
    againstPeers(groups, 'scan', 'full scan: at least 3x better-sqlite3 and 5x classic-level', { [S]: 3, [L]: 5 }),
    threadsGoal(groups, threads),
    commitsGoal(groups),
  ];
}

// The whole report as lines: header, table, goals.
function report(header, groups, threads, footer) {
  const out = [...header, ''];
  printTable(out, tableRows(groups));
  out.push(footer, '');
  out.push('Goals (w8 against its peers in this run):');
  const lines = goalLines(groups, threads);
  const goalWidth = Math.max(...lines.map((l) => l.goal.length));
  const figureWidth = Math.max(...lines.map((l) => l.figures.length));
  for (const l of lines) out.push(`  ${l.goal.padEnd(goalWidth)}  ${l.figures.padEnd(figureWidth)}  ${l.verdict}`);
  return out;
}

module.exports = { SELF, report, formatRate, formatBytes, withCommas };
