'use strict';
// util.getHash against Node's own MD5, and fs.getDiskUsage with its errno texts.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createHash } = require('node:crypto');
const { w8, settings } = require('./lib/w8');

const { getHash } = w8.util;
const { getDiskUsage } = w8.fs;
const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex');

test('getHash is MD5 of prefix, salt, value, salt', () => {
  const { digestPrefix: prefix } = settings;
  for (const [value, salt] of [['abc', 'salt'], ['é€😀', 'ß'], ['', 'x'], ['a'.repeat(1000), 'b']]) {
    const digest = getHash(value, salt);
    assert.match(digest, /^[0-9a-f]{32}$/);
    assert.strictEqual(digest, md5(prefix + salt + value + salt));
    assert.strictEqual(getHash(value, salt), digest);
  }
  assert.notStrictEqual(getHash('ab', 'cd'), getHash('cd', 'ab'));
});

test('a missing, undefined or null salt is the default; the empty string is a salt', () => {
  const byDefault = getHash('v', settings.defaultSalt);
  assert.strictEqual(getHash('v'), byDefault);
  assert.strictEqual(getHash('v', undefined), byDefault);
  assert.strictEqual(getHash('v', null), byDefault);
  assert.strictEqual(getHash('v', ''), md5(settings.digestPrefix + 'v'));
  assert.notStrictEqual(getHash('v', ''), byDefault);
});

test('getHash arguments must be strings', () => {
  for (const args of [[42], [], ['v', 5], ['v', {}], [Buffer.from('v')]]) {
    assert.throws(() => getHash(...args), { code: 'StringExpected' });
  }
});

test('getDiskUsage reports total, free and available bytes in that order', () => {
  const usage = getDiskUsage('/');
  assert.deepStrictEqual(Object.keys(usage), ['total', 'free', 'available']);
  for (const value of Object.values(usage)) assert.ok(Number.isInteger(value) && value >= 0);
  assert.ok(usage.total >= usage.free && usage.free >= usage.available);
  const stats = fs.statfsSync('/');
  assert.strictEqual(usage.total, stats.bsize * stats.blocks);
});

test('getDiskUsage failures carry the kernel\'s errno names and texts', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'w8-disk-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.symlinkSync(path.join(dir, 'b'), path.join(dir, 'a'));
  fs.symlinkSync(path.join(dir, 'a'), path.join(dir, 'b'));
  const cases = [
    ['/no/such/path', 'ENOENT: No such file or directory'],
    ['', 'ENOENT: No such file or directory'],
    ['/etc/passwd/x', 'ENOTDIR: Not a directory'],
    [path.join(dir, 'a'), 'ELOOP: Too many symbolic links encountered'],
    ['a'.repeat(4095), 'ENAMETOOLONG: File name too long'],
    ['/' + 'a/'.repeat(2047), 'ENOENT: No such file or directory'],
    ['a'.repeat(4096), 'Invalid path'],
    ['/tmp\0x', 'Invalid path'],
    ['\0', 'Invalid path'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => getDiskUsage(input), { code: 'GenericFailure', message }, JSON.stringify(input.slice(0, 20)));
  }
  assert.strictEqual(Buffer.byteLength('/' + 'a/'.repeat(2047)), 4095);
  assert.throws(() => getDiskUsage(5), { code: 'StringExpected' });
});
