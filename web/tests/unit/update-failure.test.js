'use strict';
// The question after a failed install as the operator reads it: each part of it is a text of its
// own that the language layer translates from its Chinese source, and the failure's reason is
// worded again in the language switched to.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadPage, memoryStorage, recordingProgram, HAN } = require('./page-context.js');

test('the restart question after a failed install switches language whole, its reason with it', async () => {
  const { program } = recordingProgram();
  const page = loadPage({ globals: { __VREX__: program }, language: 'zh-CN' });
  const run = (code) => vm.runInContext(code, page);
  run('showAppConfirm = async (options) => { globalThis.asked = options; return false; }');
  await run(`reportUpdateInstallFailure('vrexerr:{"code":"app_update.signature_refused","params":{}}')`);
  const shown = () => {
    const message = run('asked.message');
    return (Array.isArray(message) ? message : [message]).map((part) => page.AppI18n.t(page.wordedText(part))).join('\n\n');
  };
  assert.deepEqual([run('asked.title'), run('asked.confirmLabel')], ['更新未完成', '立即重启']);
  assert.equal(shown(), '更新失败：更新包签名校验未通过，已拒绝安装，程序保持原样。请联系管理员确认更新来源。\n\n' +
    '更新前已停止相机、MQTT 与采集管线。是否立即重启应用以恢复？');
  page.AppI18n.setLanguage('en-US');
  const english = shown();
  assert.equal(english, `Update failed: ${page.AppI18n.error('app_update.signature_refused', {})}\n\n` +
    'The cameras, MQTT and the capture pipeline were stopped for the update. Restart the app now to bring them back?');
  assert.ok(!HAN.test(english), english);
  page.AppI18n.setLanguage('zh-CN');
  assert.match(shown(), /^更新失败：更新包签名校验未通过/);
});

// The install's answer never comes when the program restarts into the update; the page's watch may
// find the new start before that silent command has failed. Either way the install is not taken
// for a failure: the page starts over with the restarted program and then says the update is done.
test('an install whose restarted program was found first asks nothing and starts the page over', async () => {
  const { program } = recordingProgram();
  program.program = { check: async () => 'restarted', status: () => 'restarted' };
  let reloads = 0;
  const tab = memoryStorage();
  const page = loadPage({
    globals: {
      __VREX__: program,
      sessionStorage: tab,
      location: { protocol: 'http:', reload: () => { reloads += 1; } },
    },
  });
  const run = (code) => vm.runInContext(code, page);
  run('showAppConfirm = async (options) => { globalThis.asked = options; return false; }');
  run(`expectProgramRestart('update')`);
  await run(`endUpdateInstall('the program that served this page does not answer')`);
  assert.equal(run('typeof asked'), 'undefined', 'the failure question was asked');
  assert.equal(reloads, 1);
  assert.equal(JSON.parse(tab.values.get('vrexcamera.restart.notice')).why, 'update');
});

// A second install, asked for while another page's runs, is refused by the program before it
// stops anything: this page offers no restart (the running install restarts the program when it is
// done) and says why, and a later restart of the program is not said to be this page's update.
test('an install refused while another runs offers no restart, says so and expects no restart', async () => {
  const { program, calls } = recordingProgram();
  const page = loadPage({
    globals: { __VREX__: program, localStorage: memoryStorage(), location: { protocol: 'zanthore:' } },
    language: 'zh-CN',
  });
  const run = (code) => vm.runInContext(code, page);
  run('showAppConfirm = async (options) => { globalThis.asked = options; return true; }');
  run('globalThis.shown = []; showToast = (text) => { shown.push(typeof text === "function" ? text() : text); }');
  run(`expectProgramRestart('update')`);
  assert.notEqual(run('keptRestart()'), null);
  await run(`endUpdateInstall('vrexerr:{"code":"app_update.install_busy","params":{"detail":"another update is being installed"}}')`);
  assert.equal(run('typeof asked'), 'undefined', 'a restart was offered');
  assert.equal(run('JSON.stringify(shown)'), JSON.stringify(['更新失败：已有一个更新正在安装，请等待它完成；完成后程序会自动重新启动。']));
  assert.deepEqual(calls.filter(([command]) => command === 'plugin:process|restart'), []);
  assert.equal(run('keptRestart()'), null, 'the restart notice of the refused install was kept');
});

// A window's page ends with its program, and the restarted program's window has a fresh session: the
// page that asked for the update's restart keeps that in its lasting storage, so the window that
// comes back says the update is done, once. A page that starts after a restart in place heard
// nothing before it (the window's page starts seconds after the restart): the restarted program tells
// its first page why, and that page says it, once, also where it had heard it before.
test('the page that starts after a restart says why, once: the update it installed, or the restart in place the program tells', async () => {
  const lasting = memoryStorage();
  const windowPage = (restartReason = null) => {
    const page = loadPage({
      globals: {
        __VREX__: recordingProgram({ program_notices: () => ({ restartReason, stationStopped: false }) }).program,
        localStorage: lasting,
        sessionStorage: memoryStorage(),
        location: { protocol: 'zanthore:' },
      },
    });
    vm.runInContext('globalThis.toasts = []; showToast = (text) => { toasts.push(text); }', page);
    return page;
  };
  const said = (page) => vm.runInContext('toasts.join("\\n")', page);
  vm.runInContext(`expectProgramRestart('update')`, windowPage());
  const back = windowPage();
  await vm.runInContext('tellWhyThePageStartedOver()', back);
  assert.equal(said(back), '更新完成，程序已重新启动');
  const later = windowPage();
  await vm.runInContext('tellWhyThePageStartedOver()', later);
  assert.equal(said(later), '', 'a later start said it again');

  const cases = [
    // [what the page heard before the restart, the program's reason, what the page says]
    [null, 'update_failed', '更新失败：程序已重新启动，相机与后台服务已恢复可用'],
    [null, 'update_not_installed', '更新未进行：程序已重新启动，相机与后台服务已恢复可用'],
    ['update_not_installed', 'update_not_installed', '更新未进行：程序已重新启动，相机与后台服务已恢复可用'],
    [null, 'constructor', ''],
  ];
  for (const [heard, reason, expected] of cases) {
    if (heard) vm.runInContext(`onProgramRestarting({ reason: ${JSON.stringify(heard)} })`, windowPage());
    const started = windowPage(reason);
    await vm.runInContext('tellWhyThePageStartedOver()', started);
    assert.equal(said(started), expected, `${heard} / ${reason}`);
  }
});

// A failed update stopped the cameras: every page says so above its screens and offers the restart,
// the one told as it happens and the one that starts meanwhile; the page whose install failed keeps
// the cameras stopped for a later restart when its operator answers "稍后", naming itself.
test('every page offers the restart after a failed update stopped the cameras; "稍后" tells the program', async () => {
  const notice = () => {
    const classes = new Set(['hidden']);
    return { classList: { add: (name) => classes.add(name), remove: (name) => classes.delete(name), contains: (name) => classes.has(name) } };
  };
  const told = recordingProgram();
  const open = loadPage({ globals: { __VREX__: told.program } });
  open.__notice = notice();
  vm.runInContext('els.restartNotice = __notice; listenToProgram()', open);
  await new Promise((resolve) => setImmediate(resolve));
  told.tell('station-stopped', { reason: 'update_failed' });
  assert.equal(open.__notice.classList.contains('hidden'), false, 'the open page hides the stopped cameras');

  const starting = loadPage({
    globals: { __VREX__: recordingProgram({ program_notices: () => ({ restartReason: null, stationStopped: true }) }).program },
  });
  starting.__notice = notice();
  vm.runInContext('els.restartNotice = __notice', starting);
  await vm.runInContext('tellWhyThePageStartedOver()', starting);
  assert.equal(starting.__notice.classList.contains('hidden'), false, 'the page that starts hides the stopped cameras');

  const { program, calls } = recordingProgram();
  program.page = { id: 'ab'.repeat(16) };
  const failed = loadPage({ globals: { __VREX__: program } });
  vm.runInContext('showAppConfirm = async () => false', failed);
  await vm.runInContext(`reportUpdateInstallFailure('vrexerr:{"code":"app_update.signature_refused","params":{}}')`, failed);
  assert.deepEqual(calls.filter(([command]) => command === 'restart_later'), [['restart_later', { page: 'ab'.repeat(16) }]]);
});
