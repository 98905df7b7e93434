'use strict';
// Reads the program's list of error codes (src/common/error_codes.h), which the page's catalogue
// is held to. The file holds comments, blank lines, its namespace and one constant per line; any
// other line is refused rather than passed over, so that no code can slip past the list.
const fs = require('node:fs');
const path = require('node:path');

const CONSTANT = /^inline constexpr char k[A-Za-z0-9]+\[\] = "([a-z][a-z0-9_]*\.[a-z0-9_]+)";$/;
const FRAME = [/^$/, /^\/\/( |$)/, /^#pragma once$/, /^namespace zanthore::codes \{$/, /^\}  \/\/ namespace zanthore::codes$/];

// code → line number, in the order of the text.
function readCodeList(text) {
  const codes = new Map();
  text.split('\n').forEach((line, index) => {
    const match = CONSTANT.exec(line);
    if (match) {
      if (codes.has(match[1])) throw new Error(`line ${index + 1}: ${match[1]} is listed twice`);
      codes.set(match[1], index + 1);
    } else if (!FRAME.some((pattern) => pattern.test(line))) {
      throw new Error(`line ${index + 1} is neither a code nor a comment: ${line}`);
    }
  });
  return codes;
}

// code → "common/error_codes.h:line".
function programCodes(srcDir) {
  const file = path.join(srcDir, 'common', 'error_codes.h');
  const codes = new Map();
  for (const [code, line] of readCodeList(fs.readFileSync(file, 'utf8'))) codes.set(code, `common/error_codes.h:${line}`);
  return codes;
}

module.exports = { programCodes, readCodeList };
