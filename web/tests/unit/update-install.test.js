'use strict';
// The install of an update as it starts: a capture that runs in the program (from this tab or
// another) is asked about first, and a tab whose line to the program was put aside takes it back,
// since the download's progress comes over it. The program is a stand-in that records every command.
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
function updatePage({ runtime = {}, line = 'ok' } = {}) {
  const order = [];
  const { program } = recordingProgram({
    check_app_update: () => ({ version: '0.2.0', body: '修复若干问题', forceUpdate: false }),
    workspace_mqtt_runtime: () => runtime,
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
  const page = loadPage({
    globals: { __VREX__: program, setTimeout, clearTimeout, APP_CONFIG: { env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://cloud.test' } },
    language: 'zh-CN',
  });
  const run = (code) => vm.runInContext(code, page);
  page.__make = fakeElement;
  run(`for (const id of ['updateConfirmModal', 'updateConfirmMessage', 'updateNowBtn', 'updateLaterBtn', 'updateProgressModal',
    'updateProgressPercent', 'updateProgressBar', 'updateProgressDetail']) els[id] = __make();
    state.token = 'tok'; globalThis.asked = [];`);
  return { run, order };
}

test('"立即更新" during a capture asks in the capture\'s words: no installs nothing, yes installs', async () => {
  // [what the program runs, the answer, asked, installed]
  const cases = [[{}, false, null, true], [{ captureProgressActive: true }, false, '采集任务', false],
    [{ controlledPhotoActive: true }, true, '受控采集任务', true]];
  for (const [runtime, answer, title, installed] of cases) {
    const { run, order } = updatePage({ runtime });
    run(`showAppConfirm = async (options) => { asked.push(options); return ${answer}; }`);
    await run('checkForUpdate({ silent: true })');
    await run('els.updateNowBtn.onclick()');
    const what = JSON.stringify(runtime);
    const asked = JSON.parse(run('JSON.stringify(asked.map((options) => [options.title, options.message, options.confirmLabel, options.danger]))'));
    assert.deepEqual(asked, title === null ? [] : [[title,
      '当前正在采集：立即更新将停止相机并重启程序，本次采集会被结束，未完成的单元将被丢弃。确定立即更新吗？', '立即更新', true]], what);
    assert.equal(order.includes('prepare_for_update'), installed, what);
    assert.equal(order.includes('download_and_install_update'), installed, what);
    assert.equal(run('els.updateNowBtn.disabled'), false, what);
  }
});

test('a tab whose line was put aside takes it back before it listens to the download\'s progress', async () => {
  const { run, order } = updatePage({ line: 'set-aside' });
  await run('runUpdateInstall("http://cloud.test/api/app/version/pc-camera/latest")');
  assert.deepEqual(order, ['prepare_for_update', 'take the line back', 'listen update-download-progress', 'listen update-download-finished',
    'download_and_install_update']);
});
