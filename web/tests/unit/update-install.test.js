'use strict';
// The install of an update as it starts: the program refuses it while a capture or a recording runs
// (a mandatory one is then installed once the program holds it no more), and a tab whose line to the
// program was put aside takes it back, since the download's progress comes over it. The program is
// a stand-in that records every command.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadPage, recordingProgram } = require('./page-context.js');

const fakeElement = () => {
  const classes = new Set(['hidden']);
  return {
    textContent: '', disabled: false, style: {}, onclick: null,
    classList: { add: (name) => classes.add(name), remove: (name) => classes.delete(name), contains: (name) => classes.has(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) },
    setAttribute() {},
  };
};

// `order` gets every command, line and listener step in turn.
function updatePage({ runtime = {}, line = 'ok', force = false, download = () => null, held = () => null, pageEntry } = {}) {
  const order = [];
  const { program, calls } = recordingProgram({
    check_app_update: () => ({ version: '0.2.0', body: '修复若干问题', forceUpdate: force }),
    workspace_mqtt_runtime: () => (typeof runtime === 'function' ? runtime() : runtime),
    download_and_install_update: download,
    update_install_held: held,
  });
  const invoke = program.core.invoke;
  program.core.invoke = (command, args) => {
    if (command !== 'frontend_log') order.push(command);
    return invoke(command, args);
  };
  program.program = {
    check: async () => 'ok', status: () => 'proven', line: () => line,
    takeLineBack: async () => { order.push('take the line back'); line = 'ok'; },
  };
  program.event = { listen: async (event) => { order.push('listen ' + event); return () => {}; } };
  if (pageEntry) program.page = pageEntry;
  const page = loadPage({
    globals: { __VREX__: program, setTimeout, clearTimeout, APP_CONFIG: { env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://cloud.test' } },
    language: 'zh-CN',
  });
  const run = (code) => vm.runInContext(code, page);
  page.__make = fakeElement;
  run(`for (const id of ['updateConfirmModal', 'updateConfirmMessage', 'updateNowBtn', 'updateLaterBtn', 'updateProgressModal',
    'updateProgressPercent', 'updateProgressBar', 'updateProgressDetail']) els[id] = __make();
    state.token = 'tok'; globalThis.asked = []; globalThis.toasts = [];
    showToast = (text) => { toasts.push(AppI18n.t(typeof text === 'function' ? text() : text)); };`);
  return { run, order, calls };
}

const CAPTURE_RUNNING = 'vrexerr:{"code":"app_update.capture_running","params":{"detail":"the update cannot be installed now: a capture runs"}}';

test('"立即更新" during a capture or a recording asks nothing: the program refuses, and the page says why and offers no restart', async () => {
  const { run, order } = updatePage({
    runtime: { captureProgressActive: true },
    download: () => { throw CAPTURE_RUNNING; },
  });
  run('showAppConfirm = async (options) => { asked.push(options); return true; }');
  await run('checkForUpdate({ silent: true })');
  await run('els.updateNowBtn.onclick()');
  assert.equal(run('asked.length'), 0);
  assert.deepEqual(order.filter((command) => command.endsWith('_update')), ['check_app_update', 'prepare_for_update', 'download_and_install_update']);
  assert.deepEqual(JSON.parse(run('JSON.stringify(toasts)')),
    ['更新失败：正在采集或录制，更新未安装，程序保持原样。请在采集或录制结束后再更新。']);
  assert.equal(run('keptRestart()'), null);
  assert.equal(run('els.updateProgressModal.classList.contains("hidden")'), true);
  assert.equal(run('els.updateNowBtn.disabled'), false);
});

// A mandatory update that the program refuses while something holds it (a recording here, which
// the page itself does not see) is not dropped: the page says once that it waits, asks the program
// whether anything still holds the install, and installs it once nothing does; refused again (a
// capture began meanwhile), it waits again without saying so a second time. A sign-out ends the
// wait (the next sign-in finds the update again).
test('a mandatory update the program holds is installed once the program holds it no more, and said once', async () => {
  for (const signsOut of [false, true]) {
    let asks = 0;
    let installs = 0;
    const { run, order } = updatePage({
      force: true,
      held: () => (++asks % 2 === 1 ? 'a recording runs on kelo_KC2401001' : null),
      download: () => {
        installs += 1;
        if (installs <= 2) throw CAPTURE_RUNNING;
        return null;
      },
    });
    // A second check while the first waits starts no second wait.
    run(`globalThis.sleeps = 0; sleep = async () => {
      sleeps += 1;
      if (${signsOut}) state.token = null; else if (sleeps === 1) await checkForUpdate({ silent: true });
    }`);
    run('showAppConfirm = async (options) => { asked.push(options); return false; }');
    await run('checkForUpdate({ silent: true })');
    assert.equal(run('asked.length'), 0);
    assert.deepEqual(JSON.parse(run('JSON.stringify(toasts)')), ['发现强制更新版本 v0.2.0，即将自动升级',
      '强制更新 v0.2.0 将在当前的采集或录制结束后自动安装', ...(signsOut ? [] : ['发现强制更新版本 v0.2.0，即将自动升级'])]);
    assert.equal(installs, signsOut ? 1 : 3);
    if (!signsOut) {
      const downloads = order.flatMap((command, index) => (command === 'download_and_install_update' ? [index] : []));
      for (const [from, to] of [[downloads[0], downloads[1]], [downloads[1], downloads[2]]]) {
        assert.deepEqual(order.slice(from + 1, to).filter((command) => command === 'update_install_held').length, 2,
          'installed again while the program held the install');
      }
    }
  }
});

// The program lets the install's claim go when the page that took it goes, which it sees by the
// page's line: a tab whose line was put aside takes it back before it claims the install, and names
// itself with the claim and with the install that takes it.
test('a tab whose line was put aside takes it back before it claims the install, and names itself with the claim and the install', async () => {
  const { run, order, calls } = updatePage({ line: 'set-aside', pageEntry: { id: 'ab'.repeat(16) } });
  await run('runUpdateInstall("http://cloud.test/api/app/version/pc-camera/latest")');
  assert.deepEqual(order, ['take the line back', 'prepare_for_update', 'listen update-download-progress', 'listen update-download-finished',
    'download_and_install_update']);
  const named = (name) => calls.find(([command]) => command === name)[1].page;
  assert.deepEqual([named('prepare_for_update'), named('download_and_install_update')], ['ab'.repeat(16), 'ab'.repeat(16)]);
});
