'use strict';
// Package entry: the compiled module, exported unchanged.
module.exports = require('./build/w8_lib.node');
