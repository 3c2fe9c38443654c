'use strict';
// Crypto.loadBinary: sealed, Brotli-compressed tar archives made by GNU tar
// and by the tests' own writer, and every way loading one can fail.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const { w8 } = require('./lib/w8');
const { header, member, padded, paxRecord, pax, longName, end, tar, octal } = require('./lib/tar-writer');

const key = randomBytes(32);
const crypto = new w8.Crypto(key);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'w8-archive-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let counter = 0;
// Seals `plaintext` for the file name `name` and writes it to dir/name.
function sealedFile(plaintext, name = `archive-${counter++}.bin`, sealKey = key) {
  const sealed = new w8.BufferEncryptor(new w8.Crypto(sealKey), Buffer.from(name)).encryptBuffer(plaintext);
  const file = path.join(dir, name);
  fs.writeFileSync(file, sealed);
  return file;
}
const archiveFile = (tarBytes, name) => sealedFile(zlib.brotliCompressSync(tarBytes), name);
const load = (tarBytes) => crypto.loadBinary(archiveFile(tarBytes));
const failure = (message) => ({ code: 'GenericFailure', message });
const archiveFailure = (text) => failure(`Unable to add file to archive: ${text}`);
const decryptFailure = failure('Error decrypting file: cipher operation failed');

// GNU tar's output for files laid out under a fresh directory.
function gnuTar(files, args) {
  const root = fs.mkdtempSync(path.join(dir, 'src-'));
  for (const [name, content] of Object.entries(files)) {
    const target = path.join(root, name);
    if (name.endsWith('/')) fs.mkdirSync(target, { recursive: true });
    else {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.writeFileSync(target, content);
    }
  }
  return execFileSync('tar', [...args, '-cf', '-', ...Object.keys(files)], { cwd: root, maxBuffer: 1 << 26 });
}

function plain(object) {
  return Object.fromEntries(Object.entries(object).map(([k, v]) => {
    assert.ok(Buffer.isBuffer(v), k);
    return [k, v.toString()];
  }));
}

test('GNU tar archives load: regular files only, in every format', () => {
  const files = { 'a.txt': 'alpha', 'dir/': null, 'dir/b.bin': Buffer.from([0, 1, 2, 255]) };
  for (const format of ['ustar', 'pax', 'gnu', 'v7']) {
    const result = load(gnuTar(files, [`--format=${format}`]));
    assert.deepStrictEqual(Object.keys(result).sort(), ['a.txt', 'dir/b.bin'], format);
    assert.strictEqual(result['a.txt'].toString(), 'alpha');
    assert.deepStrictEqual(result['dir/b.bin'], Buffer.from([0, 1, 2, 255]));
  }
  const file = archiveFile(gnuTar({ 'x.txt': 'x' }, ['--format=ustar']), 'spelled.bin');
  const relative = path.relative(process.cwd(), file);
  for (const spelling of [file, path.join(dir, '/', 'spelled.bin').replace('/spelled', '//spelled'), relative, `./${relative}`]) {
    assert.deepStrictEqual(Object.keys(crypto.loadBinary(spelling)), ['x.txt'], spelling);
  }
});

test('GNU tar long names (pax and GNU) and sparse members', () => {
  const long = `${'d'.repeat(120)}/${'n'.repeat(130)}.txt`;
  for (const format of ['pax', 'gnu']) {
    assert.deepStrictEqual(plain(load(gnuTar({ [long]: 'long' }, [`--format=${format}`]))), { [long]: 'long' }, format);
  }
  const root = fs.mkdtempSync(path.join(dir, 'sparse-'));
  const fd = fs.openSync(path.join(root, 'holes'), 'w');
  fs.writeSync(fd, 'start', 0);
  fs.writeSync(fd, 'middle', 1 << 20);
  fs.ftruncateSync(fd, 3 << 20);
  fs.closeSync(fd);
  fs.writeFileSync(path.join(root, 'plain'), 'plain');
  // The GNU format marks the member 'S'; the pax sparse versions store a '0'
  // member that its pax header's GNU.sparse records describe.
  const posix = (version) => ['--format=posix', `--sparse-version=${version}`];
  for (const options of [['--format=gnu'], posix('0.0'), posix('0.1'), posix('1.0')]) {
    const what = options.join(' ');
    const archive = execFileSync('tar', [...options, '-S', '-cf', '-', 'holes', 'plain'], { cwd: root });
    if (options[0] === '--format=gnu') {
      assert.strictEqual(archive[156], 'S'.charCodeAt(0));
    } else {
      assert.strictEqual(archive[156], 'x'.charCodeAt(0), what);
      assert.ok(archive.subarray(512, 1024).includes('GNU.sparse.'), what);
      assert.strictEqual(archive[1024 + 156], '0'.charCodeAt(0), what);
    }
    const result = load(archive);
    assert.deepStrictEqual(Object.keys(result), ['plain'], what);
    assert.strictEqual(result.plain.toString(), 'plain');
  }
});

test('member paths are kept verbatim, by the first rule that applies', () => {
  const result = load(tar(
    member({ name: './x' }, 'dot'),
    member({ name: 'n', prefix: 'p' }, 'prefixed'),
    member({ name: 'g', prefix: 'ignored', format: 'gnu' }, 'gnu'),
    longName('from/long\0'), pax(paxRecord('path', 'from-pax')), member({ name: 'header' }, 'long wins'),
    pax(Buffer.from('11 garbage\n'), paxRecord('path', 'q'), paxRecord('path', 'second')), member({}, 'pax'),
    member({ name: '../up\\back//x/' }, 'verbatim'),
    end()));
  assert.deepStrictEqual(plain(result), {
    './x': 'dot', 'p/n': 'prefixed', g: 'gnu', 'from/long': 'long wins', q: 'pax', '../up\\back//x/': 'verbatim',
  });
});

test('only regular members are kept; a later duplicate wins', () => {
  const sparseMap = [[386, octal(0, 12)], [398, octal(512, 12)], [483, octal(512, 12)]];
  const result = load(tar(
    member({ name: 'dup' }, 'first'),
    member({ name: 'empty', type: 0 }),
    ...['1', '2', '5', '7', 'g', '3', '4', '6'].map((type) => member({ name: `type-${type}`, type }, 'skipped')),
    member({ name: 'sparse', type: 'S', format: 'gnu', size: 512, extra: sparseMap }, Buffer.alloc(512, 's')),
    member({ name: 'dup' }, 'second'),
    end()));
  assert.deepStrictEqual(plain(result), { dup: 'second', empty: '' });
});

test('a member named __proto__ is an own property and the prototype stays', () => {
  const result = load(tar(member({ name: '__proto__' }, 'data'), member({ name: 'constructor' }, 'c'), end()));
  assert.strictEqual(Object.getPrototypeOf(result), Object.prototype);
  assert.ok(Object.hasOwn(result, '__proto__'));
  assert.ok(Buffer.isBuffer(result.__proto__)); // eslint-disable-line no-proto
  assert.strictEqual(Object.getOwnPropertyDescriptor(result, '__proto__').value.toString(), 'data');
  assert.deepStrictEqual(Object.getOwnPropertyDescriptor(result, 'constructor'),
    { value: result.constructor, writable: true, enumerable: true, configurable: true });
});

test('the seal binds the file to its name and key', () => {
  const archive = zlib.brotliCompressSync(tar(member({}, 'x'), end()));
  const file = sealedFile(archive, 'a.bin');
  fs.copyFileSync(file, path.join(dir, 'b.bin'));
  assert.throws(() => crypto.loadBinary(path.join(dir, 'b.bin')), decryptFailure);
  assert.throws(() => new w8.Crypto(randomBytes(32)).loadBinary(file), decryptFailure);
  for (const size of [0, 23, 24, 39]) {
    fs.writeFileSync(path.join(dir, `short-${size}`), randomBytes(size));
    assert.throws(() => crypto.loadBinary(path.join(dir, `short-${size}`)), decryptFailure, `${size} bytes`);
  }
  fs.symlinkSync(file, path.join(dir, 'link.bin'));
  assert.throws(() => crypto.loadBinary(path.join(dir, 'link.bin')), decryptFailure);
});

test('Brotli streams: corrupt, truncated or empty fail; trailing bytes are ignored', () => {
  const compressed = zlib.brotliCompressSync(tar(member({ name: 'm' }, 'brotli'), end()));
  for (const plaintext of [Buffer.alloc(0), compressed.subarray(0, -1), Buffer.alloc(10, 0xff)]) {
    assert.throws(() => crypto.loadBinary(sealedFile(plaintext)), archiveFailure('Unexpected EOF'));
  }
  assert.deepStrictEqual(crypto.loadBinary(sealedFile(Buffer.from([0x3b]))), {});
  assert.deepStrictEqual(crypto.loadBinary(sealedFile(zlib.brotliCompressSync(Buffer.alloc(1024)))), {});
  const junk = Buffer.concat([compressed, Buffer.from('junk')]);
  assert.deepStrictEqual(plain(crypto.loadBinary(sealedFile(junk))), { m: 'brotli' });
});

test('where the archive ends', () => {
  const one = member({ name: 'one' }, 'abc');
  assert.deepStrictEqual(plain(load(one)), { one: 'abc' });
  assert.deepStrictEqual(plain(load(tar(one, end(), member({ name: 'two' }, 'x'), end()))), { one: 'abc' });
  assert.throws(() => load(one.subarray(0, 515)), archiveFailure('unexpected EOF during skip'));
  assert.throws(() => load(tar(header({ name: 'empty' }), Buffer.alloc(188, 1))), archiveFailure('failed to read entire block'));
  const damaged = Buffer.from(one);
  damaged[10] ^= 1;
  assert.throws(() => load(damaged), archiveFailure('archive header checksum mismatch'));
  assert.throws(() => load(header({ sizeField: 'abc' })), (e) => e.code === 'GenericFailure' &&
    e.message.startsWith('Unable to add file to archive: numeric field was not a number: abc') &&
    e.message.includes(' when getting size for '));
});

test('extension headers that describe no member, or the same member twice', () => {
  const cases = [
    [tar(longName('lone'), end()), 'members found describing a future member but no future member found'],
    [tar(longName('a'), longName('b'), member({}, 'x'), end()), 'two long name entries describing the same member'],
    [tar(pax(paxRecord('path', 'a')), pax(paxRecord('path', 'b')), member({}, 'x'), end()),
      'two pax extensions entries describing the same member'],
    [tar(member({ type: 'S', format: 'ustar' }), end()), 'sparse entry type listed but not GNU header'],
    [tar(member({ type: 'S', format: 'gnu', size: 1024, extra: [[386, octal(512, 12)], [398, octal(512, 12)],
      [410, octal(0, 12)], [422, octal(512, 12)], [483, octal(1024, 12)]] }, Buffer.alloc(1024)), end()),
    'out of order or overlapping sparse blocks'],
    [header({ type: 'S', format: 'gnu', extra: [[482, [1]], [483, octal(0, 12)]] }), 'failed to read extension'],
  ];
  for (const [archive, text] of cases) assert.throws(() => load(archive), archiveFailure(text));
});

test('member paths holding NUL or ill-formed UTF-8 are refused', () => {
  assert.throws(() => load(tar(pax(paxRecord('path', 'abc\0def')), member({}, 'x'), end())),
    failure('nul byte found in provided data at position: 3'));
  assert.throws(() => load(tar(longName('ab\0\0'), member({}, 'x'), end())),
    failure('nul byte found in provided data at position: 2'));
  assert.throws(() => load(tar(pax(paxRecord('path', Buffer.from([0x61, 0xff]))), member({}, 'x'), end())),
    failure('Archive member path is not valid UTF-8'));
});

test('declared sizes never reserve memory that the archive does not hold', () => {
  assert.throws(() => load(header({ sizeField: '20000000000' })),
    failure('Archive member is too large: 2147483648 bytes (the limit is 2147483647)'));
  assert.throws(() => load(header({ sizeField: '17777777777' })), archiveFailure('unexpected EOF during skip'));
  assert.throws(() => load(tar(header({ type: 'L', format: 'gnu', sizeField: '17777777777' }))),
    archiveFailure('unexpected EOF during skip'));
});

test('operating-system errors carry the C library\'s text and the number', () => {
  fs.symlinkSync(path.join(dir, 'loop-b'), path.join(dir, 'loop-a'));
  fs.symlinkSync(path.join(dir, 'loop-a'), path.join(dir, 'loop-b'));
  const cases = [
    [path.join(dir, 'missing'), 'No such file or directory (os error 2)'],
    ['', 'No such file or directory (os error 2)'],
    [dir, 'Is a directory (os error 21)'],
    [path.join(dir, 'loop-a'), 'Too many levels of symbolic links (os error 40)'],
    ['a\0b', 'file name contained an unexpected NUL byte'],
  ];
  for (const [input, message] of cases) assert.throws(() => crypto.loadBinary(input), failure(message), input);
});

test('loadBinary checks this and its argument', () => {
  assert.throws(() => w8.Crypto.prototype.loadBinary.call({}, '/x'),
    { code: 'InvalidArg', message: 'Failed to unwrap shared reference of `Crypto` type from napi value' });
  assert.throws(() => crypto.loadBinary(5), { code: 'StringExpected' });
  assert.throws(() => crypto.loadBinary(), { code: 'StringExpected' });
});

test('a device that never ends fails instead of hanging', () => {
  assert.throws(() => crypto.loadBinary('/dev/zero'), failure('File is too large: the limit is 2147483647 bytes'));
});
