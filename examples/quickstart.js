'use strict';
// Quick start: loads the module.
const w8 = require('..');
console.log('w8_lib loaded:', Object.keys(w8).length, 'exports');
