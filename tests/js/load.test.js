'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { w8, modulePath } = require('./lib/w8');

test('the package entry exports the compiled module unchanged', () => {
  assert.strictEqual(typeof w8, 'object');
  assert.strictEqual(w8, require(modulePath));
  if (!process.env.W8_MODULE_PATH) assert.strictEqual(require('../..'), w8);
});
