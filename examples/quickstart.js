'use strict';
// Quick start: loads the module, seals and opens a buffer, prints a digest.
const w8 = require('..');
console.log('w8_lib loaded:', Object.keys(w8).length, 'exports');

const { randomBytes } = require('node:crypto');
const crypto = new w8.Crypto(randomBytes(32));
const encryptor = crypto.createBufferEncryptor(Buffer.from('quickstart'));
const sealed = encryptor.encryptBuffer(Buffer.from('hello, sealed world'));
console.log('sealed', sealed.length, 'bytes; opened:', encryptor.decryptBuffer(sealed).toString());
console.log('digest of "hello":', w8.util.getHash('hello'));

// The database: an environment in a temporary directory, a named database,
// a few keys written and read in transactions, then walked with a cursor.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { lmdb } = w8;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'w8-quickstart-'));
try {
  const env = new lmdb.Environment(dir, { mapSize: 1 << 20, maxDbs: 1 });
  const fruit = env.createNamedDb('fruit', 0);
  const write = fruit.beginRwTransaction();
  for (const [name, colour] of [['cherry', 'red'], ['apple', 'green'], ['banana', 'yellow']]) {
    write.put(Buffer.from(name), Buffer.from(colour), 0);
  }
  write.commit();

  const read = fruit.beginRoTransaction();
  console.log('apple is', read.get(Buffer.from('apple')).toString(), '; kiwi:', read.tryGet(Buffer.from('kiwi')));
  read.abort();

  const cursor = fruit.openRoCursor();
  for (let step = cursor.next(); !step.done; step = cursor.next()) {
    const keyLength = step.value.readUInt32BE(0);
    const key = step.value.subarray(4, 4 + keyLength).toString();
    console.log(' ', key, '->', step.value.subarray(4 + keyLength).toString());
  }
  cursor.dispose();
  console.log('entries:', fruit.stat().entries);
  fruit.close();
  env.tryClose();
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
