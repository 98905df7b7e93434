'use strict';
// The update's pure helpers: the prompt text, the download percentage, the token handed to the
// program and the mandatory flag.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page-context.js');

const page = loadPage();

test('the prompt names the version and the trimmed notes, or says there are none', () => {
  const cases = [
    [{ version: '0.2.0', body: '修复若干问题' }, '发现新版本 v0.2.0\n\n更新内容：\n修复若干问题'],
    [{ version: '0.2.0', body: '  修复若干问题\n' }, '发现新版本 v0.2.0\n\n更新内容：\n修复若干问题'],
    [{ version: '0.2.0', body: '' }, '发现新版本 v0.2.0\n\n更新内容：\n（无更新说明）'],
    [{ version: '0.2.0', body: '   ' }, '发现新版本 v0.2.0\n\n更新内容：\n（无更新说明）'],
    [{ version: '0.2.0' }, '发现新版本 v0.2.0\n\n更新内容：\n（无更新说明）'],
    [{ body: 'x' }, '发现新版本 v\n\n更新内容：\nx'],
    [null, '发现新版本 v\n\n更新内容：\n（无更新说明）'],
  ];
  for (const [update, text] of cases) assert.equal(page.buildUpdatePromptText(update), text, JSON.stringify(update));
});

test('the prompt reads in English with the English layer', () => {
  const english = loadPage({ language: 'en-US' });
  const text = english.buildUpdatePromptText({ version: '0.2.0', body: 'Fixes' });
  assert.equal(english.AppI18n.t(text), 'New version v0.2.0 available\n\nWhat\'s new:\nFixes');
  const none = english.buildUpdatePromptText({ version: '0.2.0' });
  assert.equal(english.AppI18n.t(none), 'New version v0.2.0 available\n\nWhat\'s new:\nNo release notes');
});

test('the percentage is rounded, clamped and 0 without a total', () => {
  const cases = [
    [1234, 0, 0], [1234, undefined, 0], [1234, -5, 0], [1234, null, 0], [1234, 'x', 0],
    [50, 200, 25], [1, 3, 33], [2, 3, 67], [200, 200, 100], [300, 200, 100], [-10, 200, 0], [undefined, 200, 0],
  ];
  for (const [downloaded, total, percent] of cases) {
    assert.equal(page.downloadPercent(downloaded, total), percent, `${downloaded}/${total}`);
  }
});

test('the token goes unchanged, without a scheme word, and absent as empty text', () => {
  assert.equal(page.formatToken('abc.def'), 'abc.def');
  assert.equal(page.formatToken('Bearer abc'), 'Bearer abc');
  for (const absent of ['', null, undefined]) assert.equal(page.formatToken(absent), '');
});

test('only a record whose forceUpdate is true is mandatory', () => {
  const cases = [
    [{ forceUpdate: true }, true], [{ forceUpdate: false }, false], [{}, false], [{ forceUpdate: 'true' }, false],
    [{ forceUpdate: 1 }, false], [null, false], [undefined, false],
  ];
  for (const [update, forced] of cases) assert.equal(page.isForceUpdate(update), forced, JSON.stringify(update));
});
