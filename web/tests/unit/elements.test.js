'use strict';
// The page's scripts look their elements up by id once; an id that the document lacks gives null,
// and every use of it is guarded, so a renamed or removed element would only make a button dead
// without a word. Here the document must hold every id the scripts name, and every `els.<name>`
// they read must be one the lookup fills.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { WEB_DIR, loadPage, pageBinding, pageScripts } = require('./page-context.js');

const html = fs.readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
const documentIds = new Set([...html.matchAll(/\bid="([^"]+)"/g)].map((match) => match[1]));
const sources = pageScripts()
  .filter((script) => fs.existsSync(path.join(WEB_DIR, script)))
  .map((script) => [script, fs.readFileSync(path.join(WEB_DIR, script), 'utf8')]);

function found(pattern) {
  const uses = new Map();
  for (const [script, source] of sources) {
    for (const match of source.matchAll(pattern)) if (!uses.has(match[1])) uses.set(match[1], script);
  }
  return uses;
}

test('every element id the scripts name is in the document', () => {
  const listed = [...pageBinding(loadPage(), 'ELEMENT_IDS')];
  const lookedUp = found(/getElementById\(\s*'([^']+)'\s*\)/g);
  assert.ok(lookedUp.has('toastContainer') && listed.includes('loginForm'), 'the scripts\' ids were not found');
  const missing = [
    ...listed.filter((id) => !documentIds.has(id)).map((id) => `${id} (ELEMENT_IDS)`),
    ...[...lookedUp].filter(([id]) => !documentIds.has(id)).map(([id, script]) => `${id} (${script})`),
  ];
  assert.deepEqual(missing, [], 'ids the document lacks');
});

test('every element the scripts read is one the lookup fills', () => {
  const page = loadPage();
  // The lookup run against a document that has every element.
  const filled = vm.runInContext(`(() => {
    globalThis.document = { getElementById: (id) => ({ id }), querySelector: () => ({}) };
    try { return Object.keys(collectElements()); } finally { delete globalThis.document; }
  })()`, page);
  const read = found(/\bels\.([A-Za-z_$][\w$]*)/g);
  assert.ok(read.size > 50, 'the scripts\' element reads were not found');
  const unknown = [...read].filter(([name]) => !filled.includes(name)).map(([name, script]) => `${name} (${script})`);
  assert.deepEqual(unknown, [], 'elements read but never looked up');
});
