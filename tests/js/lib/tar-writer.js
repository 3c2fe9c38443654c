'use strict';
// A small tar writer for crafted archives: every header field can be set
// to any bytes, and the checksum is computed (or deliberately spoiled).

const BLOCK = 512;

const MAGIC = {
  ustar: [Buffer.from('ustar\0'), Buffer.from('00')],
  gnu: [Buffer.from('ustar '), Buffer.from(' \0')],
  old: [Buffer.alloc(6), Buffer.alloc(2)],
};

function octal(value, width) {
  return Buffer.from(value.toString(8).padStart(width - 1, '0') + '\0');
}

// A 512-byte header. `size` is written in octal unless `sizeField` gives the
// field's raw text; `extra` is a list of [offset, bytes] written last.
function header({ name = 'file', type = '0', size = 0, sizeField, format = 'ustar', prefix = '',
  extra = [], checksumDelta = 0 } = {}) {
  const h = Buffer.alloc(BLOCK);
  Buffer.from(name).copy(h, 0, 0, 100);
  octal(0o644, 8).copy(h, 100);
  octal(0, 8).copy(h, 108);
  octal(0, 8).copy(h, 116);
  (sizeField !== undefined ? Buffer.from(sizeField) : octal(size, 12)).copy(h, 124);
  octal(0, 12).copy(h, 136);
  h[156] = typeof type === 'number' ? type : type.charCodeAt(0);
  const [magic, version] = MAGIC[format];
  magic.copy(h, 257);
  version.copy(h, 263);
  Buffer.from(prefix).copy(h, 345, 0, 155);
  for (const [offset, bytes] of extra) Buffer.from(bytes).copy(h, offset);
  let sum = 0;
  for (let i = 0; i < BLOCK; i++) sum += i >= 148 && i < 156 ? 0x20 : h[i];
  Buffer.from((sum + checksumDelta).toString(8).padStart(6, '0') + '\0 ').copy(h, 148);
  return h;
}

function padded(data) {
  const bytes = Buffer.from(data);
  return Buffer.concat([bytes, Buffer.alloc((BLOCK - (bytes.length % BLOCK)) % BLOCK)]);
}

// A header and its data; the size defaults to the data's length.
function member(options, data = Buffer.alloc(0)) {
  const bytes = Buffer.from(data);
  return Buffer.concat([header({ size: bytes.length, ...options }), padded(bytes)]);
}

// One pax record "LEN key=value\n", LEN counting the whole record.
function paxRecord(key, value) {
  const body = Buffer.concat([Buffer.from(` ${key}=`), Buffer.from(value), Buffer.from('\n')]);
  let length = body.length + 1;
  while (String(length).length + body.length !== length) length++;
  return Buffer.concat([Buffer.from(String(length)), body]);
}

const pax = (...records) => member({ name: 'PaxHeader', type: 'x' }, Buffer.concat(records));
const longName = (name) => member({ name: '././@LongLink', type: 'L', format: 'gnu' }, name);
const end = () => Buffer.alloc(2 * BLOCK);
const tar = (...parts) => Buffer.concat(parts);

module.exports = { BLOCK, header, member, padded, paxRecord, pax, longName, end, tar, octal };
