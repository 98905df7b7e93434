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
// comes back says the update is done, once.
test('the window that comes back after the update it installed says the update is done', () => {
  const lasting = memoryStorage();
  const windowPage = () => {
    const page = loadPage({
      globals: {
        __VREX__: recordingProgram().program,
        localStorage: lasting,
        sessionStorage: memoryStorage(),
        location: { protocol: 'zanthore:' },
      },
    });
    vm.runInContext('showToast = (text) => { globalThis.toasts = (globalThis.toasts || []).concat([text]); }', page);
    return page;
  };
  vm.runInContext(`expectProgramRestart('update')`, windowPage());
  const back = windowPage();
  vm.runInContext('tellWhyThePageStartedOver()', back);
  assert.equal(vm.runInContext('toasts.join("\\n")', back), '更新完成，程序已重新启动');
  const later = windowPage();
  vm.runInContext('tellWhyThePageStartedOver()', later);
  assert.equal(vm.runInContext('typeof toasts', later), 'undefined', 'a later start said it again');
});
