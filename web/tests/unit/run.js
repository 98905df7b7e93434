'use strict';
// Runs every script test of this folder in one Node process: `node --test` starts a process for
// each file, and those starts, each compiling the page's scripts again, were most of the tests'
// processor time. The page's scripts are loaded into a context of their own for every test
// (page-context.js), so the files share nothing but the compiled scripts. Exits 1 when a test fails.
const fs = require('node:fs');
const path = require('node:path');

for (const file of fs.readdirSync(__dirname).filter((name) => name.endsWith('.test.js')).sort()) {
  require(path.join(__dirname, file));
}
