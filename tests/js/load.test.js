'use strict';
const test = require('node:test');
const assert = require('node:assert');

test('the module loads and is exported unchanged', () => {
  const w8 = require('../..');
  assert.strictEqual(typeof w8, 'object');
  assert.strictEqual(w8, require('../../build/w8_lib.node'));
});
