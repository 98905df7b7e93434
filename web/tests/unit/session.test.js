'use strict';
// Login, the project list, the workspace entry, the runtime mirror and the pipeline panel without
// a document: the program is a stand-in that records every command, the service a fake fetch.
// (The browser tests drive the real program and the cloud stand-in.)
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadPage, memoryStorage, recordingProgram } = require('./page-context.js');

const element = (extra = {}) => ({
  value: '', checked: false, disabled: false, textContent: '', style: {},
  classes: new Set(),
  classList: {
    add(name) { this.owner.classes.add(name); }, remove(name) { this.owner.classes.delete(name); },
    toggle(name, on) { if (on) this.owner.classes.add(name); else this.owner.classes.delete(name); },
    contains(name) { return this.owner.classes.has(name); },
  },
  setAttribute() {},
  ...extra,
});

function makeElement(extra) {
  const made = element(extra);
  made.classList.owner = made;
  return made;
}

// handlers: command -> function(args); service: path prefix -> function(request) giving the body.
// confirm: the browser's own question, asked when the page has no dialog of its own.
function session({ handlers = {}, service = {}, storage = memoryStorage(), confirmAnswer = true, confirm = () => confirmAnswer } = {}) {
  const { program, calls, logs, tell } = recordingProgram(handlers);
  const requests = [];
  const fetch = async (url, options) => {
    const path = url.replace('http://cloud.test', '');
    requests.push([options.method, path, options.body ? JSON.parse(options.body) : undefined]);
    const route = Object.keys(service).find((prefix) => path.startsWith(prefix));
    const body = route ? await service[route](path, options) : { code: 404, msg: 'no route' };
    return { status: 200, headers: { get: () => 'application/json' }, json: async () => body };
  };
  const page = loadPage({
    globals: {
      __VREX__: program, fetch, localStorage: storage, setTimeout, clearTimeout, setInterval, clearInterval,
      APP_CONFIG: { env: 'prod', VITE_API_BASE_URL_PROD: 'http://cloud.test/' }, confirm,
    },
    language: 'zh-CN',
  });
  const run = (code) => vm.runInContext(code, page);
  page.__make = makeElement;
  run(`state.apiBaseUrl = getConfiguredApiBaseUrl();
       for (const id of ['emailInput', 'passwordInput', 'rememberMeInput', 'agreePolicyInput', 'loginHint', 'loginSubmitBtn',
         'clearCacheModal', 'clearCacheAll', 'clearCacheUploadedOnly', 'clearCacheWarning', 'pipelinePhase', 'pipelineResumeBtn',
         'pipelineRetryBtn', 'pipelineClearBtn', 'pipelineDiscardBtn', 'taskFabBadge', 'pipelineMessage', 'taskList', 'taskCount', 'retryAllBtn',
         'clearDoneBtn', 'pipelineTime', 'workspaceStatus', 'workspaceMovedNotice', 'workspaceMovedText']) els[id] = __make();
       els.workspaceMovedNotice.classList.add('hidden');
       els.agreePolicyInput.checked = true; els.rememberMeInput.checked = true;`);
  return { page, run, calls, logs, requests, storage, tell, names: () => calls.map(([command]) => command) };
}

const ACCOUNT = { token: 'tok-1', user: { userId: 42, nickName: '操作员', userName: 'op', email: 'operator@example.com' } };
const loginOk = () => ({ code: 200, msg: 'ok', data: ACCOUNT });
const projectsPage = (ids, total) => () => ({ code: 200, data: ids.map((id) => ({ projectId: id, projectName: 'P' + id, status: 1 })), total });

test('login refuses an unticked agreement, empty fields and a malformed address without a request', async () => {
  const cases = [
    ['agreePolicyInput.checked = false; els.emailInput.value = "a@b.cn"; els.passwordInput.value = "x"', '请先勾选协议同意项'],
    ['emailInput.value = "  "; els.passwordInput.value = "x"', '请输入完整的邮箱和密码'],
    ['emailInput.value = "a@b.cn"; els.passwordInput.value = ""', '请输入完整的邮箱和密码'],
    ['emailInput.value = "a@b"; els.passwordInput.value = "x"', '请输入正确的邮箱格式'],
    ['emailInput.value = "a b@c.d"; els.passwordInput.value = "x"', '请输入正确的邮箱格式'],
  ];
  for (const [setup, hint] of cases) {
    const { run, requests } = session();
    run('els.' + setup);
    await run('handleLogin()');
    assert.equal(run('els.loginHint.textContent'), hint, setup);
    assert.equal(requests.length, 0, setup);
  }
});

test('a login answer with code 0 and a token passes the HTTP layer but fails the login with its message', async () => {
  for (const [body, hint] of [[{ code: 0, msg: '账号异常', data: { token: 't' } }, '账号异常'], [{ code: 0, data: { token: 't' } }, '登录失败'],
    [{ code: 200, data: { token: '' } }, '登录失败']]) {
    const { run } = session({ service: { '/api/auth/login': () => body } });
    run('els.emailInput.value = " operator@example.com "; els.passwordInput.value = "pw"');
    await run('handleLogin()');
    assert.equal(run('els.loginHint.textContent'), hint);
    assert.equal(run('state.token'), '');
    assert.equal(run('els.emailInput.value'), 'operator@example.com');
  }
});

test('only the e-mail is remembered: with remember on it is kept, off both keys go; no password is ever stored', async () => {
  for (const remember of [true, false]) {
    const storage = memoryStorage({ 'vrexcamera.auth.savedEmail': 'old@example.com', 'vrexcamera.auth.savedPassword': 'cHc=' });
    const { run, logs } = session({ storage, service: { '/api/auth/login': loginOk, '/api/project/list': projectsPage([1], 1) } });
    run(`els.emailInput.value = "operator@example.com"; els.passwordInput.value = "pw-secret"; els.rememberMeInput.checked = ${remember}`);
    await run('handleLogin()');
    assert.equal(run('state.token'), 'tok-1');
    assert.equal(storage.getItem('vrexcamera.auth.savedEmail'), remember ? 'operator@example.com' : null);
    assert.equal(storage.getItem('vrexcamera.auth.savedPassword'), null);
    assert.equal(storage.getItem('vrexcamera.auth.rememberMe'), String(remember));
    assert.ok(![...storage.values.values()].some((value) => value.includes('pw-secret')));
    const snapshot = logs.find((line) => line.startsWith('Auth identity snapshot:'));
    assert.ok(snapshot.includes('user.email="op***@example.com"') && !snapshot.includes('operator@'), snapshot);
    assert.ok(snapshot.includes('user.userId=42') && snapshot.includes('root.id=null'), snapshot);
    run('fillLoginFormFromSavedCredentials()');
    assert.deepEqual([run('els.emailInput.value'), run('els.passwordInput.value')], [remember ? 'operator@example.com' : '', '']);
  }
});

test('pages accumulate without repeats; a page of repeats adds nothing and stops the automatic fill', async () => {
  const pages = { 1: [1, 2, 2, 3], 2: [3, 1], 3: [4] };
  const { run, requests } = session({
    service: { '/api/project/list': (path) => ({ code: 200, data: (pages[/pageNum=(\d+)/.exec(path)[1]] || []).map((id) => ({ projectId: id })), total: 4 }) },
  });
  run('state.token = "tok"');
  await run('loadProjects({ reset: true })');
  assert.deepEqual([...run('state.projects.map((p) => p.projectId)')], [1, 2, 3]);
  assert.deepEqual([...run('[state.projectPagination.lastAdded, state.projectPagination.hasMore, state.selectedProject.projectId]')], [3, true, 1]);
  await run('loadProjects()');
  assert.deepEqual([...run('[state.projectPagination.lastAdded, state.projectPagination.pageNum, state.projects.length]')], [0, 3, 3]);
  assert.equal(run('projectList.shouldAutoFill({ clientHeight: 500, scrollHeight: 500, hasMore: state.projectPagination.hasMore, loading: false, addedLastPage: state.projectPagination.lastAdded })'), false);
  assert.deepEqual(requests.map(([method, path, body]) => [method, path, JSON.stringify(body)]), [
    ['POST', '/api/project/list?pageNum=1&pageSize=10', '{"projectId":"","projectName":""}'],
    ['POST', '/api/project/list?pageNum=2&pageSize=10', '{"projectId":"","projectName":""}']]);
});

// The program's claim as the stand-in gives it: set_pipeline_session begins an entry with a new one,
// an entry keeps the one it carries; `claims.next()` is another page's entry.
function claimCounter() {
  const claims = { current: 1, next: () => { claims.current += 1; return claims.current; } };
  return claims;
}

function workspace({ handlers = {}, service = {}, account = ACCOUNT, confirmAnswer = true } = {}) {
  const claims = claimCounter();
  const fixture = session({
    confirmAnswer,
    handlers: {
      set_pipeline_session: () => ({ active: true, phase: 'idle', claim: claims.next() }),
      workspace_mqtt_identity: () => ({ clientId: 'client 1', deviceId: ' abc ', platformId: 'linux' }),
      enter_workspace_mqtt: (args) => ({ brokerUri: 'mqtt://b', subscribeTopic: 's', publishTopic: 'p', clientId: 'client 1',
        claim: args.claim === undefined ? claims.next() : args.claim }),
      workspace_mqtt_runtime: () => ({ pcReady: false, projectorIds: [] }),
      capture_pipeline_status: () => ({ active: true, phase: 'idle' }),
      list_devices: () => [],
      ...handlers,
    },
    service: {
      '/api/common/mqtt/token': () => ({ code: 200, data: { brokerUrl: 'mqtt://127.0.0.1:1883', username: 'broker', token: 'broker-pw' } }),
      ...service,
    },
  });
  fixture.run(`state.token = "tok-1"; state.user = ${JSON.stringify(account)}; state.selectedProject = { projectId: 7, projectName: "P7" };`);
  return { ...fixture, claims };
}

test('entry: the pipeline session, the credentials and the enter request as sent', async () => {
  const { run, calls, requests } = workspace();
  run('state.appVersion = "0.1.17"');
  await run('handleEnterWorkspace()');
  run('stopWorkspaceMqttRuntimePolling()');
  assert.deepEqual(calls.find(([command]) => command === 'set_pipeline_session')[1],
    // The page asks for its entry's claim, holding none yet.
    { request: { serverHost: 'http://cloud.test', authToken: 'tok-1', projectId: '7', userId: '42' }, claim: 0 });
  assert.deepEqual(requests.map(([, path]) => path), ['/api/common/mqtt/token?clientId=client%201']);
  assert.deepEqual(calls.find(([command]) => command === 'enter_workspace_mqtt')[1].request, {
    businessUsername: '42', projectId: '7', brokerUri: 'mqtt://127.0.0.1:1883', mqttUsername: 'broker', mqttPassword: 'broker-pw',
    clientId: 'client 1', deviceId: ' abc ', platformId: 'linux', deviceName: 'PC_Camera-abc', appVersion: '0.1.17',
  });
  assert.equal(run('state.mqttInfo.publishTopic'), 'p');
});

test('every entry registers the page\'s ticks once, also when its device list stands from before', async () => {
  // A page that entered before (another page's entry took the workspace since): its list of
  // cameras stands, so the entry lists nothing anew, and the program holds the other page's ticks.
  const { run, calls } = workspace({ handlers: { set_sampling_devices_ready: () => ({ devices: [] }) } });
  run('state.devices = [{ device_id: "cam", device_name: "Cam" }]; tickSamplingDevice("cam", true); state.isConnected = true;');
  for (const entry of ['first', 'again']) {
    const before = calls.length;
    await run('handleEnterWorkspace()');
    run('stopWorkspaceMqttRuntimePolling()');
    const sent = calls.slice(before).filter(([command]) => command === 'set_sampling_devices_ready');
    assert.deepEqual(sent.map(([, args]) => args.request.devices.map((item) => [item.deviceId, item.ready])), [[['cam', true]]], entry);
  }
});

test('why the workspace was lost, from the program\'s broker and pipeline sessions', () => {
  const { run } = workspace();
  const own = { userId: '42', projectId: '7' };
  const other = { userId: '42', projectId: '8' };
  // [broker session, pipeline session (undefined: not told), why]
  const cases = [
    [own, own, 'taken'], [other, other, 'moved'], [own, other, 'moved'], [other, undefined, 'moved'],
    // Left by another page, or by a client without a claim: the pipeline session of this project stays.
    [null, own, 'left'], [null, undefined, 'left'], [null, null, 'left'], [null, other, 'moved'],
    [undefined, null, 'ended'], [undefined, own, 'taken'], [undefined, other, 'moved'],
  ];
  for (const [workspaceHeld, session, why] of cases) {
    Object.assign(run('this'), { __workspace: workspaceHeld, __session: session });
    assert.equal(run('whyWorkspaceLost(__workspace, __session)'), why, JSON.stringify([workspaceHeld, session]));
  }
});

test('entry: an unknown version is sent empty, no userId fails before the credentials, an empty token sends no enter', async () => {
  const unknown = workspace();
  await unknown.run('handleEnterWorkspace()');
  unknown.run('stopWorkspaceMqttRuntimePolling()');
  assert.equal(unknown.calls.find(([command]) => command === 'enter_workspace_mqtt')[1].request.appVersion, '');

  const anonymous = workspace({ account: { token: 'tok-1', user: { nickName: 'x' } } });
  await assert.rejects(anonymous.run('handleEnterWorkspace()'), /^Error: Business username is missing, cannot initialize MQTT session$/);
  assert.equal(anonymous.requests.length, 0);
  assert.ok(!anonymous.names().includes('workspace_mqtt_identity'));

  // The success message of the answer is not shown as the failure.
  const empty = workspace({ service: { '/api/common/mqtt/token': () => ({ code: 200, msg: '操作成功', data: { brokerUrl: 'mqtt://b', username: 'u', token: '' } }) } });
  await assert.rejects(empty.run('handleEnterWorkspace()'), /^Error: Failed to fetch MQTT credentials$/);
  assert.ok(!empty.names().includes('enter_workspace_mqtt'));
  assert.equal(empty.run('state.mqttRuntimeTimer'), null);
});

test('a logout while the broker session is being entered leaves it again and starts no poll', async () => {
  let answer;
  const { run, names, calls } = workspace({ handlers: { enter_workspace_mqtt: () => new Promise((resolve) => { answer = resolve; }) } });
  const entry = run('handleEnterWorkspace()');
  while (!answer) await new Promise((resolve) => setImmediate(resolve));
  await run('logout()');
  const mark = names().length;
  answer({ brokerUri: 'mqtt://b' });
  await entry;
  // The abandoned entry leaves the broker session it got, and clears the pipeline session it set
  // once more (that one, no other).
  assert.deepEqual(names().slice(mark), ['leave_workspace_mqtt', 'clear_pipeline_session']);
  assert.equal(calls[calls.length - 1][1].request.authToken, 'tok-1');
  assert.equal(run('state.mqttRuntimeTimer'), null);
  assert.equal(run('state.mqttInfo'), null);
  assert.ok(!names().includes('workspace_mqtt_runtime'));
});

test('a way out of the workspace during a capture asks first: no keeps the run and the workspace, yes leaves', async () => {
  // [capture run active, answer to the question, asked, left]
  const cases = [[false, false, false, true], [true, false, true, false], [true, true, true, true]];
  for (const [running, answer, asked, left] of cases) {
    const { run, names, logs } = session({ confirmAnswer: answer });
    run(`state.screen = "workspace"; state.workspaceHeld = true; setWorkspaceClaim(2); state.projects = [{ projectId: 7 }]; state.captureWorkflow.active = ${running};`);
    await run('leaveAfterAsking("切换项目", changeProject)');
    const what = `running=${running}, answer=${answer}`;
    assert.equal(logs.includes('App confirm modal is unavailable, falling back to the native confirm dialog'), asked, what);
    assert.equal(names().includes('leave_workspace_mqtt'), left, what);
    assert.equal(run('state.screen'), left ? 'project' : 'workspace', what);
  }
});

test('the question before leaving during a capture says what leaving does to it, in both languages', async () => {
  const questions = [
    ['zh-CN', '离开工作区将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定离开吗？'],
    ['en-US', 'Leaving the workspace ends the current capture. Units already captured are kept and upload in the background; ' +
      'unfinished units are discarded. Leave anyway?'],
  ];
  for (const [language, question] of questions) {
    const asked = [];
    const { run } = session({ confirm: (text) => asked.push(text) && false });
    run(`AppI18n.setLanguage("${language}"); state.screen = "workspace"; state.workspaceHeld = true; setWorkspaceClaim(2); state.captureWorkflow.active = true;`);
    await run('leaveAfterAsking("退出登录", logout)');
    assert.deepEqual(asked, [question], language);
    assert.equal(run('state.screen'), 'workspace');
  }
});

test('while another page\'s capture runs: a page that never entered signs out ending nothing; a sign-out that would end it and an entry ask, a no sends nothing, a yes ends it before the pipeline session changes', async () => {
  const signOut = 'leaveAfterAsking("退出登录", logout, { endsWorkspace: signOutEndsWorkspace() })';
  const enter = 'onProjectClick({ target: { closest: () => ({ getAttribute: () => "0" }) } })';
  // [what, the page before, the way, the answer, asked (after a read of the runtime), the commands after it]
  const cases = [
    ['a sign-out of a page that never entered', '', signOut, true, false, []],
    ['a sign-out of a page that set the pipeline session, declined', 'state.pipelineSessionOwned = true; setWorkspaceClaim(2)', signOut, false, true, []],
    ['a sign-out of a page that set the pipeline session, confirmed', 'state.pipelineSessionOwned = true; setWorkspaceClaim(2)', signOut, true, true,
      ['leave_workspace_mqtt', 'clear_pipeline_session']],
    ['a sign-out of a page whose claim another entry replaced', 'state.pipelineSessionOwned = true; setWorkspaceClaim(2); noteProgramClaim(3, "moved")',
      signOut, true, false, []],
    ['an entry, declined', '', enter, false, true, []],
    ['an entry, confirmed', '', enter, true, true, ['leave_workspace_mqtt', 'set_pipeline_session', 'workspace_mqtt_identity']],
  ];
  for (const [what, before, way, answer, asked, sent] of cases) {
    const { run, names, logs } = workspace({ confirmAnswer: answer, handlers: { workspace_mqtt_runtime: () => ({ captureProgressActive: true }) } });
    run(`switchScreen("project"); state.projects = [{ projectId: 8, projectName: "P8" }]; ${before}`);
    await run(way);
    run('stopWorkspaceMqttRuntimePolling()');
    assert.equal(logs.includes('App confirm modal is unavailable, falling back to the native confirm dialog'), asked, what);
    // An entry also reads which project the capture writes.
    const reads = way === enter ? ['workspace_mqtt_runtime', 'workspace_claim'] : ['workspace_mqtt_runtime'];
    const expected = [...(asked ? reads : []), ...sent];
    // A confirmed entry goes on with the rest of the entry.
    assert.deepEqual(way === enter && answer ? names().slice(0, expected.length) : names(), expected, what);
    assert.equal(run('state.screen'), answer ? (way === enter ? 'workspace' : 'login') : 'project', what);
  }
});

test('an entry into another project during a capture says that the captured units go on once their project is entered again', async () => {
  const another = '进入其他项目将结束当前采集：已采集完成的单元会保留，待重新进入其所属项目后继续编码和上传；未完成的单元将被丢弃。确定进入吗？';
  // The capture's own project (a page loaded again that enters the project it showed): the question
  // enters, as its button does.
  const same = '进入项目将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？';
  // The capture writes project 7's units. [the project clicked, the question]
  for (const [projectId, question] of [[8, another], [7, same]]) {
    const asked = [];
    const { run } = workspace({ handlers: {
      workspace_mqtt_runtime: () => ({ captureProgressActive: true }),
      workspace_claim: () => ({ claim: 1, workspace: { userId: '42', projectId: '7' }, session: { userId: '42', projectId: '7' } }),
    } });
    run(`switchScreen("project"); state.projects = [{ projectId: ${projectId}, projectName: "P" }];`);
    run('pageGlobal().confirm = (text) => { __asked.push(text); return false; }');
    Object.assign(run('this'), { __asked: asked });
    await run('onProjectClick({ target: { closest: () => ({ getAttribute: () => "0" }) } })');
    assert.deepEqual(asked, [question], String(projectId));
  }
});

test('a page that cannot read whether a capture runs asks before it enters; a no sends nothing, a yes leaves first', async () => {
  const UNKNOWN = '无法确认程序中是否正在采集：若正在采集，进入项目将结束它，已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？';
  for (const answer of [false, true]) {
    const asked = [];
    const { run, names } = workspace({ handlers: { workspace_mqtt_runtime: () => { throw new Error('no answer'); } } });
    run('switchScreen("project"); state.projects = [{ projectId: 8, projectName: "P8" }];');
    run('pageGlobal().confirm = (text) => { __asked.push(text); return __answer; }');
    Object.assign(run('this'), { __asked: asked, __answer: answer });
    await run('onProjectClick({ target: { closest: () => ({ getAttribute: () => "0" }) } })');
    run('stopWorkspaceMqttRuntimePolling()');
    assert.deepEqual(asked, [UNKNOWN], String(answer));
    const workspaceCommands = names().filter((command) => ['leave_workspace_mqtt', 'set_pipeline_session', 'enter_workspace_mqtt'].includes(command));
    assert.deepEqual(workspaceCommands, answer ? ['leave_workspace_mqtt', 'set_pipeline_session', 'enter_workspace_mqtt'] : [], String(answer));
  }
});

test('a second click on a project while the first one waits for the program enters once', async () => {
  // The first read of the runtime (whether a capture runs) is held until the second click.
  let answer;
  const held = new Promise((resolve) => { answer = resolve; });
  let reads = 0;
  const { run, names } = workspace({ handlers: { workspace_mqtt_runtime: () => (reads++ === 0 ? held : {}) } });
  run('switchScreen("project"); state.projects = [{ projectId: 7, projectName: "P7" }];');
  const click = 'onProjectClick({ target: { closest: () => ({ getAttribute: () => "0" }) } })';
  const first = run(click);
  await run(click);
  answer({});
  await first;
  run('stopWorkspaceMqttRuntimePolling()');
  assert.equal(names().filter((command) => command === 'set_pipeline_session').length, 1);
  assert.equal(names().filter((command) => command === 'enter_workspace_mqtt').length, 1);
});

test('a change of project releases the camera before the project screen, also when disconnecting fails', async () => {
  const { run, names } = workspace({ handlers: { disconnect_camera: () => { throw new Error('gone'); } } });
  run('state.selectedDeviceId = "cam"; state.isConnected = true; state.projects = [{ projectId: 7 }]; state.screen = "workspace"; state.workspaceHeld = true; setWorkspaceClaim(2);');
  run('const seen = []; const original = switchScreen; switchScreen = (screen) => { seen.push([screen, state.isConnected]); original(screen); }; globalThis.seen = seen;');
  await run('changeProject()');
  assert.deepEqual(names(), ['leave_workspace_mqtt', 'disconnect_camera']);
  assert.deepEqual(JSON.parse(JSON.stringify(run('seen'))), [['project', false]]);
});

test('the mirror: a protocol error shows once per change, projectors not in an array are none, counters log', async () => {
  let runtime = { pcReady: true, projectorIds: [1, 2], lastError: 'vrexerr:{"code":"mqtt.handshake_timeout","params":{}}', lastGammaBlackOkSeq: 1 };
  const { run, logs } = workspace({ handlers: { workspace_mqtt_runtime: () => runtime } });
  await run('syncWorkspaceMqttRuntime()');
  await run('syncWorkspaceMqttRuntime()');
  const shown = logs.filter((line) => line.startsWith('MQTT协议不匹配：'));
  assert.equal(shown.length, 1, logs.join('\n'));
  assert.ok(!shown[0].includes('vrexerr'), shown[0]);
  assert.deepEqual(logs.filter((line) => line.startsWith('Received pc_ready')), ['Received pc_ready: ready=true, projector_ids=[1, 2]']);
  assert.equal(logs.filter((line) => line === 'Received start_gamma_black_ok').length, 1);
  runtime = { pcReady: true, projectorIds: 'x', lastError: '' };
  await run('syncWorkspaceMqttRuntime()');
  assert.deepEqual([...run('state.runtime.projectorIds')], []);
  assert.equal(logs.filter((line) => line.startsWith('MQTT协议不匹配：')).length, 1);
  assert.equal(run('els.pipelinePhase.textContent'), '管线空闲');
});

test('the mirror: a lost projector link is shown as such, with how to reconnect, and blocks capturing', async () => {
  const runtime = { pcReady: false, canStartActiveCapture: false, projectorIds: [1, 2],
    lastError: 'vrexerr:{"code":"mqtt.connection_lost","params":{"error":"unexpected end of stream"}}' };
  const { run, logs } = workspace({ handlers: { workspace_mqtt_runtime: () => runtime } });
  run('state.runtime.canStartActiveCapture = true');
  await run('syncWorkspaceMqttRuntime()');
  const shown = logs.filter((line) => line.startsWith('与投影端的连接已断开'));
  assert.equal(shown.length, 1, logs.join('\n'));
  assert.ok(shown[0].includes('unexpected end of stream') && shown[0].includes('重新进入项目'), shown[0]);
  assert.ok(!logs.some((line) => line.startsWith('MQTT协议不匹配：')), logs.join('\n'));
  assert.equal(run('state.runtime.canStartActiveCapture'), false);
});

test('the mirror: a message of the projector side that could not be read is said as such, not as a protocol mismatch', async () => {
  const runtime = { pcReady: false, canStartActiveCapture: false, projectorIds: [1], lastError: 'key must be a string at line 1 column 1' };
  const { run, logs } = workspace({ handlers: { workspace_mqtt_runtime: () => runtime } });
  await run('syncWorkspaceMqttRuntime()');
  assert.ok(logs.includes('投影端的上一条消息无法读取（key must be a string at line 1 column 1）。'), logs.join('\n'));
  assert.ok(!logs.some((line) => line.startsWith('MQTT协议不匹配：')), logs.join('\n'));
});

test('leaving empties the whole mirror, as the program its record: the next workspace shows its own error again', async () => {
  const runtime = { pcReady: true, canStartActiveCapture: true, projectorIds: [1], lastError: 'vrexerr:{"code":"mqtt.handshake_timeout","params":{}}',
    lastPatternEndSeq: 2, lastPatternEndProjectorId: 1, lastGammaBlackOkSeq: 3, controlledPhotoActive: true, controlledPhotoPhase: 'waiting_take_photo',
    captureProgressActive: true, captureProgressMode: 'video', captureProgressTotalUnits: 4, encodingTotalUnits: 4 };
  const { run, logs } = workspace({ handlers: { workspace_mqtt_runtime: () => runtime } });
  await run('handleEnterWorkspace()');
  run('stopWorkspaceMqttRuntimePolling(); state.projects = [{ projectId: 7 }]');
  await run('changeProject()');
  const empty = (value) => value === false || value === 0 || value === '' || value === null || (Array.isArray(value) && value.length === 0);
  const left = Object.entries(run('state.runtime')).filter(([, value]) => !empty(value));
  assert.deepEqual(left, [], 'mirror fields kept after leaving');
  assert.equal(run('state.mqttInfo'), null);

  await run('handleEnterWorkspace()');
  run('stopWorkspaceMqttRuntimePolling()');
  assert.equal(logs.filter((line) => line.startsWith('MQTT协议不匹配：')).length, 2, logs.join('\n'));
  assert.equal(logs.filter((line) => line === 'Received start_gamma_black_ok').length, 2);
  assert.equal(run('state.runtime.captureProgressTotalUnits'), 4);
});

test('a poll whose answer never comes is given up at its deadline, the next one runs, and the late answer is dropped', { timeout: 10_000 }, async () => {
  const held = [];
  let holdRuntime = true;
  let holdStatus = false;
  const { run, logs } = workspace({ handlers: {
    workspace_mqtt_runtime: () => (holdRuntime ? new Promise((resolve) => held.push(resolve)) : { pcReady: true, projectorIds: [1] }),
    capture_pipeline_status: () => (holdStatus ? new Promise(() => {}) : { active: true, phase: 'idle' }),
  } });
  // The deadline passes after 30 ms here instead of seconds.
  run('const realSetTimeout = setTimeout; setTimeout = (fn, ms, ...rest) => realSetTimeout(fn, ms === WORKSPACE_POLL_TIMEOUT_MS ? 30 : ms, ...rest)');
  await run('pollWorkspaceMqttRuntime()');
  assert.equal(held.length, 1);
  assert.ok(logs.includes(`workspace_mqtt_runtime did not answer within ${run('WORKSPACE_POLL_TIMEOUT_MS')} ms`), logs.join('\n'));
  assert.equal(run('state.mqttRuntimePollInFlight'), false);

  holdRuntime = false;
  await run('pollWorkspaceMqttRuntime()');
  assert.deepEqual(JSON.parse(JSON.stringify(run('[state.runtime.pcReady, state.runtime.projectorIds]'))), [true, [1]]);
  held[0]({ pcReady: false, projectorIds: [] });
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(JSON.parse(JSON.stringify(run('[state.runtime.pcReady, state.runtime.projectorIds]'))), [true, [1]], 'the older answer came too late');

  // A pipeline status that never comes ends its poll the same way.
  holdStatus = true;
  await run('pollWorkspaceMqttRuntime()');
  assert.ok(logs.some((line) => line.startsWith('Pipeline status refresh failed: capture_pipeline_status did not answer')), logs.join('\n'));
  assert.equal(run('state.mqttRuntimePollInFlight'), false);
});

test('a failed readiness request clears readiness, keeps the projectors and holds the program\'s text of the failure', async () => {
  const failure = 'vrexerr:{"code":"mqtt.handshake_timeout","params":{}}';
  const { run } = workspace({ handlers: { request_app_status: () => { throw new Error(failure); } } });
  run('state.runtime.pcReady = true; state.runtime.canStartActiveCapture = true; state.runtime.projectorIds = [3]');
  await run('requestAndSyncAppStatus()');
  assert.deepEqual(JSON.parse(JSON.stringify(run('[state.runtime.pcReady, state.runtime.canStartActiveCapture, state.runtime.projectorIds]'))), [false, false, [3]]);
  // Worded when it is shown, in the language of that moment.
  assert.equal(run('state.runtime.lastError'), failure);
});

test('the status line of a protocol error reads whole in the language switched to; a text of the page is the layer\'s', async () => {
  const runtime = { pcReady: true, projectorIds: [1], lastError: 'vrexerr:{"code":"mqtt.handshake_timeout","params":{}}' };
  const { run } = workspace({ handlers: { workspace_mqtt_runtime: () => runtime } });
  run('els.workspaceStatus = __make()');
  await run('syncWorkspaceMqttRuntime()');
  const status = () => run('els.workspaceStatus.textContent');
  assert.equal(status(), 'MQTT协议不匹配：MQTT 连接握手超时，请检查网络。');
  run('AppI18n.setLanguage("en-US"); rewordShownTexts()');
  assert.equal(status(), 'MQTT protocol mismatch: The MQTT handshake timed out. Check the network.');
  run('updateStatus("已连接"); AppI18n.setLanguage("zh-CN"); rewordShownTexts()');
  assert.equal(status(), '已连接');
});

test('the panel of an empty pipeline, and the badge by counts', () => {
  const { run } = session();
  const badge = (status) => run(`state.pipeline = ${JSON.stringify(status)}; renderPipelinePanel(); [els.taskFabBadge.className, els.taskFabBadge.textContent]`);
  assert.deepEqual([...badge({ phase: 'idle' })], ['fab-badge idle', '0']);
  assert.deepEqual([...run('[els.pipelineResumeBtn.disabled, els.pipelineRetryBtn.disabled, els.pipelineClearBtn.disabled, els.pipelineMessage.classes.has("hidden")]')],
    [true, true, false, true]);
  assert.deepEqual([...badge({ pendingEncode: 1, pendingUpload: 2 })], ['fab-badge', '3']);
  // A failed upload is also among the units waiting for upload in the status: each unit once.
  assert.deepEqual([...badge({ pendingUpload: 2, failed: 1 })], ['fab-badge fail', '2']);
  assert.deepEqual([...badge({ pendingUpload: 4, failed: 4 })], ['fab-badge fail', '4']);
  assert.deepEqual([...badge({ pendingEncode: 1, failed: 2 })], ['fab-badge fail', '3']);
  assert.deepEqual([...badge({ uploaded: 4 })], ['fab-badge ok', '✓']);
  assert.equal(run('state.pipeline = { pendingUpload: 1, lastError: \'vrexerr:{"code":"pipeline.paused_auth","params":{}}\' }; renderPipelinePanel(); els.pipelineMessage.textContent'),
    '有 1 个已编码单元等待上传 · 登录已过期，上传已暂停。');
});

test('refused uploads: the phase says what idle units wait for, the task list and the message give the catalogue\'s text, a retry clears them', async () => {
  const refused = 'vrexerr:' + JSON.stringify({ code: 'pipeline.upload_failed', params: { error: 'vrexerr:{"code":"upload.3006"}' } });
  const after = { active: true, phase: 'uploading', pendingUpload: 4, failed: 0, uploaded: 2, lastError: '' };
  const { run, names } = session({ handlers: { capture_pipeline_retry_all: () => after } });
  const phase = (status) => run(`state.pipeline = ${JSON.stringify(status)}; renderPipelinePanel(); els.pipelinePhase.textContent`);
  assert.equal(phase({ phase: 'idle', pendingUpload: 3 }), '等待上传');
  assert.equal(phase({ phase: 'idle', pendingEncode: 1, pendingUpload: 3 }), '等待编码');
  assert.equal(phase({ phase: 'idle', failed: 2 }), '有失败单元待重试');
  assert.equal(phase({ phase: 'uploading', pendingUpload: 3 }), '上传中');

  run(`state.pipeline = ${JSON.stringify({ active: true, phase: 'idle', pendingUpload: 4, failed: 4, uploaded: 2, lastError: refused })}; renderPipelinePanel();`);
  const list = run('els.taskList.innerHTML');
  assert.match(list, /<span class="task-label">失败单元<\/span><span class="task-units mono" data-i18n-skip>4<\/span>/);
  assert.match(list, /<span class="task-label">已完成<\/span><span class="task-units mono" data-i18n-skip>2<\/span>/);
  assert.doesNotMatch(list, /等待上传|暂无上传任务/, 'the failed units are not also listed as waiting');
  const reason = '上传失败：对象存储拒绝了文件上传（上传地址可能已过期，或没有写入权限）。请点击“重试失败单元”重新获取上传地址；仍失败请联系管理员。';
  assert.ok(list.includes(reason), list);
  assert.equal(run('els.pipelineMessage.textContent'), '有 4 个单元等待上传，4 个失败单元可重试 · ' + reason);
  assert.deepEqual([...run('[els.taskCount.textContent, els.retryAllBtn.disabled, els.clearDoneBtn.disabled]')], ['2/6', false, false]);

  await run('retryPipelineFailures()');
  assert.deepEqual(names(), ['capture_pipeline_retry_all']);
  assert.equal(run('els.pipelineMessage.textContent'), '有 4 个已编码单元等待上传');
  assert.doesNotMatch(run('els.taskList.innerHTML'), /失败/);
  assert.match(run('els.taskList.innerHTML'), /<span class="task-label">上传中<\/span><span class="task-units mono" data-i18n-skip>4<\/span>/);
  assert.deepEqual([...run('[els.taskCount.textContent, els.retryAllBtn.disabled]')], ['2/6', true]);
  run('state.pipeline = null; renderPipelinePanel();');
  assert.equal(run('els.taskList.innerHTML'), '<p class="task-empty muted">暂无上传任务</p>');
});

test('uploaded units whose location is not registered are listed apart until it is, and resuming or retrying sends it again', async () => {
  const registered = { active: true, phase: 'idle', uploaded: 4, unregistered: 0, lastError: '' };
  const { run, names } = session({ handlers: { capture_pipeline_resume_upload: () => registered } });
  run(`state.pipeline = ${JSON.stringify({ active: true, phase: 'idle', uploaded: 4, unregistered: 4, lastError: '' })}; renderPipelinePanel();`);
  const list = run('els.taskList.innerHTML');
  assert.match(list, /<span class="task-label">采集位置待登记<\/span><span class="task-units mono" data-i18n-skip>4<\/span>/);
  assert.doesNotMatch(list, /已完成/);
  assert.equal(run('els.pipelineMessage.textContent'), '有 4 个已上传单元的采集位置尚未登记');
  assert.deepEqual([...run('[els.pipelineResumeBtn.disabled, els.pipelineRetryBtn.disabled, els.retryAllBtn.disabled, els.taskFabBadge.textContent, els.taskCount.textContent]')],
    [false, false, false, '4', '0/4']);

  await run('resumePipelineUpload()');
  assert.deepEqual(names(), ['capture_pipeline_resume_upload']);
  assert.match(run('els.taskList.innerHTML'), /<span class="task-label">已完成<\/span><span class="task-units mono" data-i18n-skip>4<\/span>/);
  assert.deepEqual([...run('[els.pipelineResumeBtn.disabled, els.retryAllBtn.disabled, els.taskFabBadge.textContent]')], [true, true, '✓']);
});

test('a failure is the reason of its own row only: a refused registration is not the reason of failed uploads', () => {
  const { run } = session();
  const failure = (code) => 'vrexerr:' + JSON.stringify({ code, params: { error: 'vrexerr:{"code":"upload.3006"}' } });
  const rows = (lastError) => {
    run(`state.pipeline = ${JSON.stringify({ active: true, phase: 'idle', pendingUpload: 2, failed: 2, uploaded: 3, unregistered: 3, lastError })};
      renderPipelinePanel();`);
    return run('state.uploadTasks.map((row) => [row.label, row.count, row.reason || ""])');
  };
  const uploadFailed = run(`translateErrorMessage(${JSON.stringify(failure('pipeline.upload_failed'))})`);
  const registrationFailed = run(`translateErrorMessage(${JSON.stringify(failure('pipeline.device_location_failed'))})`);
  assert.notEqual(registrationFailed, uploadFailed);
  assert.deepEqual(JSON.parse(JSON.stringify(rows(failure('pipeline.upload_failed')))),
    [['失败单元', 2, uploadFailed], ['采集位置待登记', 3, '']]);
  assert.deepEqual(JSON.parse(JSON.stringify(rows(failure('pipeline.device_location_failed')))),
    [['失败单元', 2, ''], ['采集位置待登记', 3, registrationFailed]]);
});

test('units of an interrupted capture are said to be so, never offered a retry, and can be discarded', async () => {
  const interruptedOnly = { active: true, phase: 'idle', pendingUpload: 0, failed: 2, interrupted: 2, uploaded: 1, lastError: '' };
  const { run, calls } = session({ handlers: { clear_capture_cache: () => ({ active: true, phase: 'idle', uploaded: 1 }) } });
  run(`state.pipeline = ${JSON.stringify({ ...interruptedOnly, pendingUpload: 1, failed: 3 })}; renderPipelinePanel();`);
  assert.deepEqual(JSON.parse(JSON.stringify(run('state.uploadTasks.map((row) => [row.label, row.count])'))),
    [['失败单元', 1], ['采集中断', 2], ['已完成', 1]]);
  assert.equal(run('els.pipelineMessage.textContent'), '有 1 个单元等待上传，1 个失败单元可重试 · 有 2 个单元的采集被中断，无法重试，可丢弃');
  assert.match(run('els.taskList.innerHTML'), /采集被中断（例如程序被强制结束），帧数据不完整，无法重试，只能丢弃/);

  run(`state.pipeline = ${JSON.stringify(interruptedOnly)}; renderPipelinePanel();`);
  assert.equal(run('els.pipelinePhase.textContent'), '有采集中断的单元待丢弃');
  assert.deepEqual([...run('[els.pipelineRetryBtn.disabled, els.retryAllBtn.disabled, els.pipelineDiscardBtn.classes.has("hidden"), els.pipelineDiscardBtn.disabled]')],
    [true, true, false, false]);
  await run('discardInterruptedUnits()');
  assert.deepEqual(calls, [['clear_capture_cache', { mode: 'interrupted', force: false }]]);
  assert.equal(run('els.pipelineDiscardBtn.classes.has("hidden")'), true);
});

test('clearing: "all" declined sends nothing, "uploaded_only" without force, "all" confirmed with force, a refusal keeps the dialog', async () => {
  // "all" reads first whether a capture runs, whose data it would delete.
  const declined = session({ confirmAnswer: false });
  declined.run('els.clearCacheAll.checked = true; showModal(els.clearCacheModal)');
  await declined.run('confirmClearCaptureCache()');
  assert.deepEqual(declined.names(), ['workspace_mqtt_runtime']);
  assert.equal(declined.run('els.clearCacheModal.classes.has("hidden")'), false);

  const cleared = session({ handlers: { clear_capture_cache: () => ({ active: true, phase: 'idle' }) } });
  cleared.run('showClearCacheModal()');
  await cleared.run('confirmClearCaptureCache()');
  cleared.run('showClearCacheModal(); els.clearCacheAll.checked = true; els.clearCacheUploadedOnly.checked = false');
  await cleared.run('confirmClearCaptureCache()');
  // The page looks again once the question is answered: a capture may have begun meanwhile.
  assert.deepEqual(cleared.calls, [['clear_capture_cache', { mode: 'uploaded_only', force: false }], ['workspace_mqtt_runtime', {}],
    ['workspace_mqtt_runtime', {}], ['clear_capture_cache', { mode: 'all', force: true }]]);
  assert.equal(cleared.run('els.clearCacheModal.classes.has("hidden")'), true);

  // While a capture runs (also one another page started), the question says what it does to it:
  // the program keeps what the capture writes.
  const duringCapture = '当前正在采集：本次采集正在写入的数据会保留，其余采集数据（含未上传）将全部删除，此操作不可恢复。确定清除吗？';
  const asked = [];
  const during = session({ confirm: (text) => asked.push(text) && false, handlers: { workspace_mqtt_runtime: () => ({ controlledPhotoActive: true }) } });
  during.run('els.clearCacheAll.checked = true; showModal(els.clearCacheModal)');
  await during.run('confirmClearCaptureCache()');
  assert.deepEqual(asked, [duringCapture]);
  assert.deepEqual(during.names(), ['workspace_mqtt_runtime']);

  // Where the program cannot be read (it cannot be reached, say), the question says that it cannot
  // tell whether a capture runs, and what clearing does either way.
  const unknown = [];
  const unread = session({ confirm: (text) => unknown.push(text) && false, handlers: { workspace_mqtt_runtime: () => { throw new Error('unreachable'); } } });
  unread.run('els.clearCacheAll.checked = true; showModal(els.clearCacheModal)');
  await unread.run('confirmClearCaptureCache()');
  assert.deepEqual(unknown,
    ['无法确认程序中是否正在采集：若正在采集，本次采集正在写入的数据会保留；其余采集数据（含未上传）将全部删除，此操作不可恢复。确定清除吗？']);
  assert.deepEqual(unread.names(), ['workspace_mqtt_runtime']);

  // A capture that began while the question without one was open: the page asks again, in the
  // capture's words, and only a yes to that clears.
  for (const again of [false, true]) {
    const questions = [];
    let reads = 0;
    const began = session({
      confirm: (text) => questions.push(text) === 1 || again,
      handlers: {
        workspace_mqtt_runtime: () => (reads++ === 0 ? {} : { captureProgressActive: true }),
        clear_capture_cache: () => ({ active: true, phase: 'idle' }),
      },
    });
    began.run('els.clearCacheAll.checked = true; showModal(els.clearCacheModal)');
    await began.run('confirmClearCaptureCache()');
    assert.deepEqual(questions, ['清空全部会删除未上传的采集数据，确定继续吗？', duringCapture]);
    assert.equal(began.names().includes('clear_capture_cache'), again);
  }

  const refused = session({ handlers: { clear_capture_cache: () => { throw new Error('vrexerr:{"code":"pipeline.busy_clearing_cache","params":{}}'); } } });
  refused.run('showClearCacheModal()');
  await refused.run('confirmClearCaptureCache()');
  assert.equal(refused.run('els.clearCacheModal.classes.has("hidden")'), false);
  assert.ok(refused.logs.includes('Pipeline action failed: 正在清除采集缓存，请稍后重试。'), refused.logs.join('\n'));
  assert.equal(refused.run('state.pipelineBusy'), false);
});

test('a page whose workspace another entry took says so before it asks to clear anything; a clear refused as stale closes the dialog', async () => {
  const MOVED = '另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。';
  const toasts = [];
  // Told of the newer claim already: neither the dialog nor the question, no command.
  const told = session({ confirm: () => { throw new Error('asked'); } });
  told.page.__toasts = toasts;
  told.run('showToast = (message) => __toasts.push(wordedText(message)); setWorkspaceClaim(2); noteProgramClaim(3, "moved");');
  told.run('hideModal(els.clearCacheModal); showClearCacheModal()');
  assert.equal(told.run('els.clearCacheModal.classes.has("hidden")'), true);
  // The dialog was open when the claim went.
  told.run('showModal(els.clearCacheModal); els.clearCacheAll.checked = true; els.clearCacheUploadedOnly.checked = false');
  await told.run('confirmClearCaptureCache()');
  assert.equal(told.run('els.clearCacheModal.classes.has("hidden")'), true);
  assert.deepEqual(told.names(), []);
  assert.deepEqual(toasts, [MOVED, MOVED]);

  // Not told yet: the program refuses the clear, the page reads why, and the dialog goes.
  const refused = session({ handlers: {
    clear_capture_cache: () => { throw new Error('vrexerr:{"code":"workspace.claim_stale","params":{}}'); },
    workspace_claim: () => ({ claim: 3, workspace: { userId: '42', projectId: '8' }, session: { userId: '42', projectId: '8' } }),
  } });
  refused.run('setWorkspaceClaim(2); showClearCacheModal()');
  await refused.run('confirmClearCaptureCache()');
  assert.deepEqual(refused.names(), ['clear_capture_cache', 'workspace_claim']);
  assert.equal(refused.run('els.clearCacheModal.classes.has("hidden")'), true);
});

test('a pipeline command while another is in flight is dropped', async () => {
  let finish;
  const { run, names } = session({ handlers: { capture_pipeline_retry_all: () => new Promise((resolve) => { finish = resolve; }) } });
  const first = run('retryPipelineFailures()');
  await run('resumePipelineUpload()');
  finish({ failed: 0 });
  await first;
  assert.deepEqual(names(), ['capture_pipeline_retry_all']);
});

test('a protocol error is shown and logged bounded, and a flood of them is logged as the program logs one', async () => {
  const { page, run, logs } = session();
  const toasts = [];
  page.__toasts = toasts;
  run('showToast = (message) => __toasts.push(wordedText(message)); els.workspaceStatus = __make()');
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  // What a program that kept a peer's text whole put in the record: an action of 150,000 characters.
  const huge = 'vrexerr:' + JSON.stringify({ code: 'mqtt.missing_data_object', params: { action: '\u0001'.repeat(150000) } });
  page.__runtime = { lastError: huge };
  run('mirrorWorkspaceRuntime(__runtime)');
  await settle();
  assert.equal(toasts.length, 1);
  assert.ok(Array.from(toasts[0]).length < 1100, `a toast of ${toasts[0].length} characters`);
  assert.match(toasts[0], / characters cut\]$/);
  assert.equal(logs.length, 1);
  assert.ok(Array.from(logs[0]).length < 1100, `a log line of ${logs[0].length} characters`);

  // Errors that keep changing: the burst of an interval is written, then one line counts the rest.
  logs.length = 0;
  const t0 = Date.now() + 60000;  // past the interval the error above began
  for (let i = 0; i < 40; i += 1) run(`logProtocolError('error ${i}', ${t0 + i})`);
  run(`logProtocolError('error after', ${t0 + 5000})`);
  await settle();
  assert.equal(logs.length, 32);
  assert.deepEqual(logs.slice(0, 2), ['error 0', 'error 1']);
  assert.deepEqual(logs.slice(30), ['MQTT protocol errors (10 similar lines suppressed)', 'error after']);
});

// The program's one workspace among its pages: what it tells every page, with the claim, after each
// entry, leaving, and setting or ending of its pipeline session.
const MOVED = '另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。';
const TAKEN = '另一个页面已进入本项目：程序的工作区现由那个页面持有，本页不能再采集。';
const LEFT = '另一个页面已离开程序的工作区：本页已不在工作区中，不能再采集。';
const ENDED = '另一个页面已结束程序的上传会话：本页的上传已停止。';
const WORKSPACE_ACTS = ['leave_workspace_mqtt', 'clear_pipeline_session', 'disconnect_camera', 'stop_preview_stream'];

test('a page hears by the claims whether its workspace is still its own: a newer claim moved, took, left or ended it; an older or its own changes nothing; it offers its project again', async () => {
  const own = { userId: '42', projectId: '7' };
  const other = { userId: '42', projectId: '8' };
  // [what the program tells, its payload with the claim (OWN: the page's entry's, NEWER: another
  // entry's, OLDER: one before it), the notice shown (null: none)]
  const OWN = 'own';
  const NEWER = 'newer';
  const OLDER = 'older';
  const cases = [
    ['workspace-changed', { workspace: own }, OWN, null],
    ['pipeline-session-changed', { session: own }, OWN, null],
    ['workspace-changed', { workspace: other }, OLDER, null],
    ['workspace-changed', { workspace: null }, OLDER, null],
    ['workspace-changed', { workspace: other }, NEWER, MOVED],
    ['workspace-changed', { workspace: { userId: '43', projectId: '7' } }, NEWER, MOVED],
    ['workspace-changed', { workspace: own }, NEWER, TAKEN],
    ['pipeline-session-changed', { session: own }, NEWER, TAKEN],
    ['workspace-changed', { workspace: null }, NEWER, LEFT],
    // A client without a claim whose entry failed ended the broker session.
    ['workspace-changed', { workspace: null }, OWN, LEFT],
    ['pipeline-session-changed', { session: null }, NEWER, ENDED],
    ['pipeline-session-changed', { session: other }, NEWER, MOVED],
  ];
  for (const [event, payload, which, notice] of cases) {
    const what = `${event} ${JSON.stringify(payload)} ${which}`;
    const { run, tell, names, claims } = workspace();
    await run('listenToProgram()');
    await run('handleEnterWorkspace()');
    assert.deepEqual([run('state.workspaceHeld'), run('state.workspaceClaim')], [true, 2], what);
    const claim = { [OWN]: 2, [OLDER]: 1, [NEWER]: 0 }[which] || claims.next();
    const told = names().length;
    tell(event, { ...payload, claim });
    assert.equal(run('els.workspaceMovedNotice.classList.contains("hidden")'), notice === null, what);
    assert.equal(run('state.workspaceHeld'), notice === null, what);
    if (notice === null) {
      assert.notEqual(run('state.mqttRuntimeTimer'), null, what);
      run('stopWorkspaceMqttRuntimePolling()');
      continue;
    }
    assert.deepEqual([run('els.workspaceMovedText.textContent'), run('els.workspaceStatus.textContent')], [notice, notice], what);
    // Not its own any more: no poll, no mirror, nothing left of the program's to leave; its commands
    // still carry its claim, which the program refuses.
    assert.deepEqual([run('state.mqttRuntimeTimer'), run('state.mqttInfo'), run('state.screen'), run('holdsWorkspaceClaim()')],
      [null, null, 'workspace', false], what);
    assert.ok(!names().slice(told).some((command) => WORKSPACE_ACTS.includes(command)), what);
    // Entering again enters its project anew with a new claim, and the notice goes.
    const mark = names().length;
    await run('enterWorkspaceAgain()');
    run('stopWorkspaceMqttRuntimePolling()');
    assert.deepEqual(names().slice(mark).filter((command) => ['set_pipeline_session', 'enter_workspace_mqtt'].includes(command)),
      ['set_pipeline_session', 'enter_workspace_mqtt'], what);
    assert.deepEqual([run('state.workspaceHeld'), run('holdsWorkspaceClaim()'), run('els.workspaceMovedNotice.classList.contains("hidden")')],
      [true, true, true], what);
  }
});

// Another page that enters a project during a capture leaves the program's workspace first (ending
// the capture) and enters next: the page told that the other page left hears the entry and says that,
// in its notice and in the dialog of its capture, which ended with the workspace.
test('a page told that another page left hears that page enter next and says so; its capture under way ends its dialog saying what happened', async () => {
  const { run, tell, claims } = workspace();
  run(`for (const id of ['captureLoadingModal', 'captureLoadingTitle', 'captureLoadingMessage', 'captureLoadingSpinner',
    'captureCancelBtn', 'captureLoadingConfirmBtn']) els[id] = __make();`);
  await run('listenToProgram()');
  await run('handleEnterWorkspace()');
  run('stopWorkspaceMqttRuntimePolling(); state.captureWorkflow = createEmptyCaptureWorkflow("image"); renderCaptureLoadingModal({ message: "采集进度 40%" })');
  const shown = () => [run('els.workspaceMovedText.textContent'), run('els.captureLoadingMessage.textContent'),
    run('els.captureLoadingModal.classList.contains("hidden")'), run('els.captureLoadingConfirmBtn.classList.contains("hidden")')];
  const leftClaim = claims.next();
  tell('workspace-changed', { workspace: null, claim: leftClaim });
  const left = [LEFT, '另一个页面已离开程序的工作区，本页的采集已结束：已采集完成的单元会保留并在后台上传，未完成的单元已丢弃。', false, false];
  assert.deepEqual(shown(), left);
  // What the page reads of the same claim still names the pipeline session the leaving kept: no entry.
  run(`hearProgramWorkspace(${leftClaim}, null, { userId: '42', projectId: '7' })`);
  assert.deepEqual(shown(), left);
  tell('pipeline-session-changed', { session: { userId: '42', projectId: '8' }, claim: claims.next() });
  const moved = [MOVED, '另一个页面已进入其他项目，本页的采集已结束：已采集完成的单元会保留，待重新进入本项目后继续编码和上传；未完成的单元已丢弃。', false, false];
  assert.deepEqual(shown(), moved);
  // A later leaving does not undo what took the workspace's place.
  tell('workspace-changed', { workspace: null, claim: claims.next() });
  assert.deepEqual(shown(), moved);
});

test('after its entry the claims decide, not the order of the words: a newer entry told before the answer takes the workspace away; an older word heard last does not', async () => {
  // [the words the program told while the entry's enter was under way (claim 2 is the entry's),
  // the notice (null: the workspace is the page's)]
  const cases = [
    [[{ workspace: { userId: '42', projectId: '7' }, claim: 2 }, { workspace: { userId: '42', projectId: '8' }, claim: 3 }], MOVED],
    // Another page's earlier entry heard after this one's own word, as an answer that came before its
    // own event: still this page's.
    [[{ workspace: { userId: '42', projectId: '8' }, claim: 1 }], null],
    [[{ workspace: { userId: '42', projectId: '7' }, claim: 2 }, { workspace: { userId: '42', projectId: '8' }, claim: 1 }], null],
  ];
  for (const [words, notice] of cases) {
    let told;
    const { run, tell } = workspace({ handlers: { enter_workspace_mqtt: (args) => {
      for (const word of words) told(word);
      return { brokerUri: 'mqtt://b', subscribeTopic: 's', publishTopic: 'p', clientId: 'client 1', claim: args.claim };
    } } });
    told = (payload) => tell('workspace-changed', payload);
    await run('listenToProgram()');
    await run('handleEnterWorkspace()');
    const timer = run('state.mqttRuntimeTimer');
    run('stopWorkspaceMqttRuntimePolling()');
    assert.deepEqual([run('state.workspaceHeld'), timer === null, run('els.workspaceMovedNotice.classList.contains("hidden")')],
      [notice === null, notice !== null, notice === null], JSON.stringify(words));
    if (notice !== null) assert.equal(run('els.workspaceMovedText.textContent'), notice);
  }
});

test('a sign-out ends only the pipeline session the page set: it sends the request it set the session with, and its claim', async () => {
  const { run, calls } = workspace();
  await run('handleEnterWorkspace()');
  await run('logout()');
  const cleared = calls.filter(([command]) => command === 'clear_pipeline_session').map(([, args]) => args);
  assert.deepEqual(cleared, [{ request: { serverHost: 'http://cloud.test', authToken: 'tok-1', projectId: '7', userId: '42' }, claim: 2 }]);
  assert.deepEqual([run('state.pipelineSessionRequest'), run('state.workspaceClaim')], [null, null]);
});

test('another program holding the capture pipeline: the entry stops at once and says why, and no pipeline state of that program is kept', async () => {
  const held = 'vrexerr:' + JSON.stringify({ code: 'pipeline.store_held', params: { pid: '4242', path: '/opt/zc/pipeline/store.lock' } });
  const { run, names, requests } = workspace({ handlers: { set_pipeline_session: () => { throw new Error(held); } } });
  run('switchScreen("project"); state.projects = [{ projectId: 7, projectName: "P7" }];');
  await run('onProjectClick({ target: { closest: () => ({ getAttribute: () => "0" }) } })');
  assert.equal(requests.length, 0);
  assert.ok(!names().includes('enter_workspace_mqtt'));
  assert.equal(run('els.workspaceStatus.textContent'),
    '本机另一个程序（进程 4242）正在使用采集管线的存储（/opt/zc/pipeline/store.lock），本程序不能恢复或采集。请先关闭另一个程序。');
  assert.deepEqual([run('state.pipeline'), run('state.pipelineSessionOwned'), run('state.mqttRuntimeTimer')], [null, false, null]);
  // Its task panel offers nothing over that program's store, and says why.
  assert.deepEqual([...run('[els.pipelineResumeBtn.disabled, els.pipelineRetryBtn.disabled, els.pipelineClearBtn.disabled, els.retryAllBtn.disabled, els.clearDoneBtn.disabled]')],
    [true, true, true, true, true]);
  assert.equal(run('els.pipelinePhase.textContent'), '另一个程序正在使用采集管线');
  assert.equal(run('els.pipelineMessage.textContent'), run('els.workspaceStatus.textContent'));
  const mark = names().length;
  run('els.clearCacheAll.checked = true; showModal(els.clearCacheModal)');
  await run('confirmClearCaptureCache()');
  assert.deepEqual(names().slice(mark), []);
});

test('a page whose claim another entry replaced changes project and signs out without a question and without a command to the workspace, during a capture too', async () => {
  const { run, tell, names, claims, logs } = workspace({ handlers: { workspace_mqtt_runtime: () => ({ captureProgressActive: true }) } });
  await run('listenToProgram()');
  await run('handleEnterWorkspace()');
  run('state.selectedDeviceId = "cam"; state.isConnected = true; state.previewStreamActive = true; state.previewStreamUrl = "http://127.0.0.1:5/s";');
  tell('pipeline-session-changed', { session: { userId: '42', projectId: '8' }, claim: claims.next() });
  const mark = names().length;
  await run('leaveAfterAsking("切换项目", changeProject)');
  assert.equal(run('state.screen'), 'project');
  await run('leaveAfterAsking("退出登录", logout, { endsWorkspace: signOutEndsWorkspace() })');
  assert.equal(run('state.screen'), 'login');
  assert.deepEqual(names().slice(mark).filter((command) => !['workspace_mqtt_runtime', 'capture_pipeline_status'].includes(command)), []);
  assert.ok(!logs.includes('App confirm modal is unavailable, falling back to the native confirm dialog'));
  // The page shows nothing of the program's cameras and preview as its own any more.
  assert.deepEqual([run('state.isConnected'), run('state.previewStreamActive')], [false, false]);
});

test('a command the program refuses as stale tells the page why, read from the program; a page whose stream was put aside reads before it acts', async () => {
  const stale = 'vrexerr:' + JSON.stringify({ code: 'workspace.claim_stale', params: {} });
  const other = { userId: '42', projectId: '8' };
  // What the read finds: the other entry done, or still under way (its pipeline session is set
  // before its broker session replaces this page's).
  const reads = [{ workspace: other, session: other }, { workspace: { userId: '42', projectId: '7' }, session: other }];
  for (const [setAside, read] of [[false, reads[0]], [true, reads[0]], [true, reads[1]]]) {
    let current = 2;
    const { run, names, claims } = workspace({ handlers: {
      estimate_exposure_and_apply: (args) => { if (args.claim !== current) throw new Error(stale); return { cameras: [] }; },
      workspace_claim: () => ({ claim: current, ...read, previewPort: null }),
    } });
    run('switchScreen("workspace")');
    await run('handleEnterWorkspace()');
    run('stopWorkspaceMqttRuntimePolling()');
    if (setAside) run('__VREX__.program = { check: async () => "ok", status: () => "proven", line: () => "set-aside" }');
    // Another page entered: its claim is the program's now.
    current = claims.next();
    const mark = names().length;
    await assert.rejects(run('vrexCamera.estimateExposureAndApply(1)'), (error) => error.message === stale);
    const sent = names().slice(mark);
    assert.deepEqual(sent, setAside ? ['workspace_claim', 'estimate_exposure_and_apply'] : ['estimate_exposure_and_apply', 'workspace_claim'], String(setAside));
    assert.deepEqual([run('state.workspaceHeld'), run('els.workspaceMovedText.textContent')], [false, MOVED], String(setAside));
    // Known now: the next one reads nothing more.
    await assert.rejects(run('vrexCamera.estimateExposureAndApply(1)'));
    assert.deepEqual(names().slice(mark + 2), ['estimate_exposure_and_apply']);
  }
});

test('the count of a flood of protocol errors that stopped is written once its interval is over', async () => {
  const { run, logs } = session();
  // The interval's end comes at once.
  run('const realSetTimeout = setTimeout; setTimeout = (fn, ms, ...rest) => realSetTimeout(fn, Math.min(ms, 10), ...rest);');
  const t0 = Date.now();
  for (let i = 0; i < 35; i += 1) run(`logProtocolError('error ${i}', ${t0 + i})`);
  assert.equal(logs.length, 30);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(logs.slice(30), ['MQTT protocol errors (5 similar lines suppressed)']);
  // A later error starts a burst of its own.
  run(`logProtocolError('error later', ${t0 + 60000})`);
  assert.equal(logs.at(-1), 'error later');
});
