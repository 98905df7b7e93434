'use strict';
// Finds the error codes that the program's C++ sources can raise, so that the page's catalogue
// can be held to them. A code is a string literal "area.reason" of one of the program's error
// areas. Left out by rule: lock names (a literal given to a NamedMutex, to the poisoned-state
// helper, as its "component", or held by a constant named after a lock, mutex or component) and
// file names (a reason that is a file extension). Where the program forms upload codes from the upload
// client's numbers ("upload." joined to a number), every number of that client counts.
const fs = require('node:fs');
const path = require('node:path');

const ERROR_AREAS = new Set(['camera', 'bridge', 'capture', 'capture_workflow', 'controlled_photo', 'auto_exposure', 'preview',
  'pipeline', 'upload', 'mqtt', 'app', 'app_update', 'internal']);
const FILE_EXTENSIONS = new Set(['json', 'jsonl', 'log', 'txt', 'raw', 'mp4', 'avi', 'mkv', 'jpg', 'jpeg', 'png', 'bmp', 'tga',
  'zip', 'so', 'dll', 'exe', 'lock', 'tmp', 'part', 'partial', 'mjpeg', 'h264', 'h265', 'pub', 'sig', 'minisig', 'gz', 'tar',
  'html', 'js', 'css', 'svg', 'webp', 'ini', 'cfg', 'toml', 'yaml', 'yml', 'csv', 'bin', 'dat', 'pid', 'sock', 'bak', 'old', 'new']);
// The numeric failures of the upload client: its upload-URL request, file upload and
// capture-location registration.
const UPLOAD_CLIENT_CODES = [
  ...[2001, 2002, 2003, 2004, 2005, 2006, 2007],
  ...[3001, 3002, 3003, 3004, 3005, 3006],
  ...[4002, 4003, 4004, 4005, 4006, 4007],
].map((number) => 'upload.' + number);
const SOURCE_EXTENSIONS = new Set(['.cpp', '.cc', '.cxx', '.h', '.hpp', '.hh', '.inl', '.ipp']);

// The string literals of a C++ source (not raw strings, nor anything in comments), each with its
// offset, and a skeleton of the source: comments and literal contents blanked, same length.
function scanLiterals(source) {
  const literals = [];
  const skeleton = source.split('');
  const blank = (from, to) => {
    for (let i = from; i < to; i += 1) if (skeleton[i] !== '\n') skeleton[i] = ' ';
  };
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      const end = source.indexOf('\n', i);
      const stop = end === -1 ? source.length : end;
      blank(i, stop);
      i = stop;
    } else if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end === -1 ? source.length : end + 2;
      blank(i, stop);
      i = stop;
    } else if (c === 'R' && source[i + 1] === '"' && !/[A-Za-z0-9_]/.test(source[i - 1] || '')) {
      const open = source.indexOf('(', i + 2);
      const delimiter = open === -1 ? '' : source.slice(i + 2, open);
      const end = open === -1 ? -1 : source.indexOf(')' + delimiter + '"', open);
      const stop = end === -1 ? source.length : end + delimiter.length + 2;
      blank(i + 2, stop - 1);
      i = stop;
    } else if (c === '"' || (c === '\'' && !/[0-9A-Fa-f]/.test(source[i - 1] || ''))) {
      let j = i + 1;
      let value = '';
      while (j < source.length && source[j] !== c && source[j] !== '\n') {
        if (source[j] === '\\') {
          value += source.slice(j, j + 2);
          j += 2;
        } else {
          value += source[j];
          j += 1;
        }
      }
      if (c === '"') literals.push({ value, offset: i });
      blank(i + 1, j);
      i = j + 1;
    } else {
      i += 1;
    }
  }
  return { literals, skeleton: skeleton.join('') };
}

// A statement ends at ";" and at the braces of a block (a "{" that ends its line, a "}" that
// starts one); braces inside a line initialise and belong to the statement.
function isBoundary(skeleton, index) {
  const c = skeleton[index];
  if (c === ';') return true;
  if (c === '{') return /^[ \t]*(\n|$)/.test(skeleton.slice(index + 1, index + 200));
  if (c === '}') return /(^|\n)[ \t]*$/.test(skeleton.slice(Math.max(0, index - 200), index));
  return false;
}

function statementAround(skeleton, offset) {
  let start = offset;
  while (start > 0 && !isBoundary(skeleton, start - 1)) start -= 1;
  let end = offset;
  while (end < skeleton.length && !isBoundary(skeleton, end)) end += 1;
  return { before: skeleton.slice(start, offset), statement: skeleton.slice(start, end) };
}

function isLockName(source, skeleton, offset) {
  const { before, statement } = statementAround(skeleton, offset);
  if (/AppError\s*\(\s*$/.test(before)) return false;
  if (/NamedMutex|state_poisoned/.test(statement)) return true;
  if (/"component"\s*,\s*$/.test(source.slice(Math.max(0, offset - 40), offset))) return true;
  return /\b\w*(lock|mutex|component)\w*\s*(\[\s*\])?\s*(=|\{|\()\s*$/i.test(before);
}

// The codes one source can raise: code → first line.
function codesInSource(source) {
  const { literals, skeleton } = scanLiterals(source);
  const codes = new Map();
  const lineOf = (offset) => source.slice(0, offset).split('\n').length;
  for (const { value, offset } of literals) {
    if (value === 'upload.') {
      for (const code of UPLOAD_CLIENT_CODES) if (!codes.has(code)) codes.set(code, lineOf(offset));
      continue;
    }
    const match = /^([a-z][a-z0-9_]*)\.([a-z0-9_]+)$/.exec(value);
    if (!match || !ERROR_AREAS.has(match[1]) || FILE_EXTENSIONS.has(match[2])) continue;
    if (isLockName(source, skeleton, offset)) continue;
    if (!codes.has(value)) codes.set(value, lineOf(offset));
  }
  return codes;
}

// Every source below the folder, tests (folders named tests) left out.
function programSources(root) {
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'tests') walk(full);
      } else if (entry.isFile() && SOURCE_EXTENSIONS.has(path.extname(entry.name))) {
        files.push(full);
      }
    }
  };
  walk(root);
  return files;
}

// code → "file:line" of its first place in the program.
function programCodes(root) {
  const found = new Map();
  for (const file of programSources(root)) {
    for (const [code, line] of codesInSource(fs.readFileSync(file, 'utf8'))) {
      if (!found.has(code)) found.set(code, path.relative(path.dirname(root), file) + ':' + line);
    }
  }
  return found;
}

module.exports = { codesInSource, programCodes, programSources, UPLOAD_CLIENT_CODES };
