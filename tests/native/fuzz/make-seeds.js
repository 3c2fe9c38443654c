'use strict';
// Writes the seed corpora of the fuzz targets into DIR/tar (archives) and
// DIR/brotli (the same archives Brotli-compressed): archives made by GNU tar
// in each of its formats, sparse members included, and crafted headers from
// the JavaScript tests' tar writer for the paths GNU tar does not take.
// Usage: node make-seeds.js DIR
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const { header, member, paxRecord, pax, longName, end, tar, octal } = require('../../js/lib/tar-writer');

const out = process.argv[2];
if (!out) throw new Error('usage: node make-seeds.js DIR');

const seeds = {};
const src = fs.mkdtempSync(path.join(os.tmpdir(), 'w8-seeds-'));
try {
  fs.mkdirSync(path.join(src, 'dir'));
  fs.writeFileSync(path.join(src, 'a.txt'), 'alpha');
  fs.writeFileSync(path.join(src, 'dir', 'b.bin'), Buffer.from([0, 1, 2, 255]));
  const long = `${'d'.repeat(120)}/${'n'.repeat(130)}.txt`;
  fs.mkdirSync(path.join(src, path.dirname(long)));
  fs.writeFileSync(path.join(src, long), 'long');
  fs.symlinkSync('a.txt', path.join(src, 'link'));
  const fd = fs.openSync(path.join(src, 'holes'), 'w');
  fs.writeSync(fd, 'start', 0);
  // Holes of whole file-system blocks, so that the file is really sparse.
  for (let i = 1; i <= 6; i++) fs.writeSync(fd, `chunk${i}`, i * 16384);
  fs.closeSync(fd);
  // GNU tar pads its output with zero blocks to a whole record; one ends it.
  const gnuTar = (...args) => {
    const bytes = execFileSync('tar', [...args, '-cf', '-', '-C', src, '.']);
    let used = bytes.length;
    while (used > 0 && bytes.subarray(used - 512, used).every((b) => b === 0)) used -= 512;
    return Buffer.concat([bytes.subarray(0, used), Buffer.alloc(512)]);
  };
  for (const format of ['ustar', 'pax', 'gnu', 'oldgnu', 'v7']) {
    // ustar and v7 cannot hold the long name; the holes are only for -S.
    const long = format === 'ustar' || format === 'v7' ? ['--exclude', 'ddd*'] : [];
    seeds[`gnu-${format}`] = gnuTar(`--format=${format}`, '--exclude', 'holes', ...long);
  }
  seeds['gnu-sparse'] = gnuTar('--format=gnu', '-S');
  seeds['pax-sparse'] = gnuTar('--format=pax', '-S');
} finally {
  fs.rmSync(src, { recursive: true, force: true });
}

const sparseEntries = (entries, at) => entries.flatMap(([offset, size], i) => [
  [at + 24 * i, octal(offset, 12)], [at + 24 * i + 12, octal(size, 12)]]);
const extension = Buffer.alloc(512);
for (const [offset, bytes] of sparseEntries([[4096, 512], [8192, 512]], 0)) bytes.copy(extension, offset);
seeds.crafted = tar(
  longName('long/name\0'), pax(paxRecord('path', 'pax-path'), paxRecord('size', '3')), member({ sizeField: '00000000000' }, 'abc'),
  pax(Buffer.from('11 garbage\n'), paxRecord('path', 'p')), member({ name: 'n' }, 'x'), member({ name: 'n', prefix: 'pre' }, 'y'),
  member({ name: 'K', type: 'K', format: 'gnu' }, 'target\0'), member({ name: 'sym', type: '2' }),
  member({ name: 'binary', sizeField: Buffer.from([0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]) }, 'ab'),
  Buffer.concat([header({ name: 'sparse', type: 'S', format: 'gnu', size: 3072,
    extra: [...sparseEntries([[0, 512], [1024, 512], [2048, 512], [3072, 512]], 386), [482, [1]], [483, octal(8704, 12)]] }),
  extension, Buffer.alloc(3072, 's')]),
  member({ name: 'g', type: 'g' }, paxRecord('comment', 'global')),
  end());

for (const kind of ['tar', 'brotli']) fs.mkdirSync(path.join(out, kind), { recursive: true });
for (const [name, bytes] of Object.entries(seeds)) {
  fs.writeFileSync(path.join(out, 'tar', name), bytes);
  fs.writeFileSync(path.join(out, 'brotli', name), zlib.brotliCompressSync(bytes));
}
