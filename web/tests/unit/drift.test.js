'use strict';
// The page can word every code the program can raise: each code of the program's list must have a
// message in both languages. This fails the day the program lists a code that the catalogue lacks.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { programCodes, readCodeList } = require('./program-codes.js');
const { WEB_DIR, loadPage } = require('./page-context.js');

const SRC_DIR = path.resolve(WEB_DIR, '..', 'src');

test('the list is read whole: a line that is no constant, or a code listed twice, is refused', () => {
  const frame = (body) => `#pragma once\n// The codes.\n\nnamespace zanthore::codes {\n${body}\n}  // namespace zanthore::codes\n`;
  const listed = frame('// Capture.\ninline constexpr char kCaptureCancelled[] = "capture.cancelled";\n' +
    'inline constexpr char kUpload2001[] = "upload.2001";');
  assert.deepEqual([...readCodeList(listed).keys()], ['capture.cancelled', 'upload.2001']);
  const refused = [
    ['a constant wrapped over two lines', 'inline constexpr char kCaptureWaitTimeout[] =\n    "capture.wait_timeout";'],
    ['another spelling', 'inline constexpr std::string_view kCaptureWaitTimeout = "capture.wait_timeout";'],
    ['a second namespace', '}\nnamespace zanthore::other {'],
    ['a code twice', 'inline constexpr char kA[] = "capture.cancelled";\ninline constexpr char kB[] = "capture.cancelled";'],
  ];
  for (const [what, body] of refused) assert.throws(() => readCodeList(frame(body)), Error, what);
});

test('every code the program can raise has a message in both languages', () => {
  const codes = programCodes(SRC_DIR);
  for (const code of ['bridge.call_failed', 'internal.state_poisoned', 'upload.2001', 'upload.5001']) {
    assert.ok(codes.has(code), `${code} is not in the program's list below ${SRC_DIR}`);
  }
  const pages = [loadPage({ language: 'zh-CN' }), loadPage({ language: 'en-US' })];
  const missing = [];
  for (const [code, where] of codes) {
    if (pages.some((page) => !page.AppI18n.hasCode(code) || page.AppI18n.error(code, {}) === '')) missing.push(`${code} (${where})`);
  }
  assert.equal(missing.length, 0, 'the page has no message for these codes of the program:\n  ' + missing.join('\n  '));
});
