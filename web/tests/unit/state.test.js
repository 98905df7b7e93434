'use strict';
// The page keeps one state record. A field that flows in several scripts write is one that a flow
// can write into a copy some other flow has replaced meanwhile (a readiness answer once landed in
// a runtime mirror that a poll had swapped out); so each field has one script that writes it, and
// the others call that script's functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { WEB_DIR, pageScripts } = require('./page-context.js');

// Writes of `state.<field>`: assignments to it or to anything inside it, deletes inside it,
// the methods that change a Set, a Map or an array, and the mirror's filling in place.
const WRITES = [
  /\bstate\.(\w+)(?:\.\w+|\[[^\]]+\])*\s*(?:=(?!=)|\+=|-=|\|\|=|&&=|\?\?=|\+\+|--)/g,
  /\bdelete\s+state\.(\w+)/g,
  /\bstate\.(\w+)(?:\.\w+)*\.(?:add|delete|clear|push|pop|shift|unshift|splice|set|sort)\(/g,
  /\b(?:fillRuntimeMirror|Object\.assign)\(\s*state\.(\w+)/g,
];

function writersByField(sources) {
  const writers = new Map();
  for (const [script, source] of sources) {
    for (const pattern of WRITES) {
      for (const match of source.matchAll(pattern)) {
        if (!writers.has(match[1])) writers.set(match[1], new Set());
        writers.get(match[1]).add(script);
      }
    }
  }
  return writers;
}

test('the scan sees every kind of write', () => {
  const writers = writersByField([
    ['a.js', 'state.a = 1; state.b.c += 2; delete state.d[id]; state.e.add(x); fillRuntimeMirror(state.f, r); state.g++;'],
    ['b.js', 'if (state.a === 1) state.h.push(x); const y = state.i;'],
  ]);
  assert.deepEqual([...writers.keys()].sort(), ['a', 'b', 'd', 'e', 'f', 'g', 'h']);
});

test('every field of the state is written by one script', () => {
  const sources = pageScripts()
    .filter((script) => script.startsWith('app-') && fs.existsSync(path.join(WEB_DIR, script)))
    .map((script) => [script, fs.readFileSync(path.join(WEB_DIR, script), 'utf8')]);
  const writers = writersByField(sources);
  assert.ok(writers.has('runtime') && writers.has('isCapturing'), 'the scripts\' writes were not found');
  const shared = [...writers].filter(([, scripts]) => scripts.size > 1).map(([field, scripts]) => `${field}: ${[...scripts].join(', ')}`);
  assert.deepEqual(shared, [], 'fields written by several scripts');
});
