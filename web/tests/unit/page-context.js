'use strict';
// Loads the page's scripts in the order the document loads them into one `vm` context without a
// document, as the unit tests see the page.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const WEB_DIR = path.resolve(__dirname, '..', '..');
const GENERATED_SCRIPTS = Object.freeze(['config.js']);

function pageScripts() {
  const html = fs.readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
  const scripts = [];
  for (const match of html.matchAll(/<script\b[^>]*\bsrc="\.?\/?([^"]+)"/g)) scripts.push(match[1]);
  return scripts;
}

// A local storage over a Map, or one whose every call throws.
function memoryStorage(initial = {}) {
  const values = new Map(Object.entries(initial));
  return {
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem: (key, value) => values.set(key, String(value)),
    removeItem: (key) => values.delete(key),
    values,
  };
}

function throwingStorage() {
  const fail = () => {
    throw new Error('storage is disabled');
  };
  return { getItem: fail, setItem: fail, removeItem: fail };
}

// The page's scripts, each read and compiled once per test process: a test loads the page afresh
// many times, and compiling its scripts anew for every load was most of the tests' processor time.
let compiledScripts = null;
function compiledPageScripts() {
  if (!compiledScripts) {
    // config.js is made by the build; a test gives the page its configuration through globals.
    compiledScripts = pageScripts()
      .filter((script) => !GENERATED_SCRIPTS.includes(script))
      .map((script) => {
        const file = path.join(WEB_DIR, script);
        return new vm.Script(fs.readFileSync(file, 'utf8'), { filename: file });
      });
  }
  return compiledScripts;
}

// globals: what the page's window offers (localStorage, navigator ...); language: set after load.
function loadPage({ globals = {}, language } = {}) {
  const context = vm.createContext({ console, ...globals });
  for (const script of compiledPageScripts()) script.runInContext(context);
  if (language) context.AppI18n.setLanguage(language);
  return context;
}

// A binding of the page's scripts that is not a property of the global object (const, let).
function pageBinding(context, name) {
  return vm.runInContext(name, context);
}

// A program stand-in for `__VREX__` that answers from `handlers` (command -> function of the
// arguments), records every call in `calls` and every log line in `logs`, and tells the page's
// listeners its events through `tell`.
function recordingProgram(handlers = {}) {
  const calls = [];
  const logs = [];
  // The page's listeners of the program's events; `tell` delivers one as the framework does.
  const listeners = new Map();
  const tell = (name, payload) => {
    const handler = listeners.get(name);
    if (handler) handler({ event: name, payload });
  };
  const program = {
    event: {
      listen: async (name, handler) => {
        listeners.set(name, handler);
        return () => listeners.delete(name);
      },
    },
    core: {
      invoke: async (command, args) => {
        if (command === 'frontend_log') {
          logs.push(args.request.message);
          return null;
        }
        calls.push([command, JSON.parse(JSON.stringify(args))]);
        return handlers[command] ? handlers[command](args) : null;
      },
    },
  };
  return { program, calls, logs, tell };
}

const HAN = /\p{Script=Han}/u;

module.exports = { WEB_DIR, pageScripts, memoryStorage, throwingStorage, loadPage, pageBinding, recordingProgram, HAN };
