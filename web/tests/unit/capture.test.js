'use strict';
// The capture side of the workspace without a document: the sampling registry and its
// registration, the capture settings, the projector switch, auto exposure, and the capture run
// with its progress, outcome and the controlled-capture mirror, against a program stand-in that
// records every command (the browser tests drive the real program).
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadPage, recordingProgram } = require('./page-context.js');

const envelope = (code, params = {}) => 'vrexerr:' + JSON.stringify({ code, params });

// An element stand-in with the few members the page uses.
function fakeElement(props = {}) {
  const classes = new Set(props.classes || []);
  const listeners = {};
  return {
    value: '', checked: false, disabled: false, textContent: '', attributes: {},
    classList: {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
      toggle: (name, on) => ((on === undefined ? !classes.has(name) : on) ? classes.add(name) : classes.delete(name)),
    },
    setAttribute(name, value) { this.attributes[name] = String(value); },
    getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; },
    addEventListener: (type, listener) => { (listeners[type] = listeners[type] || []).push(listener); },
    removeEventListener: (type, listener) => { listeners[type] = (listeners[type] || []).filter((l) => l !== listener); },
    click() { for (const listener of [...(listeners.click || [])]) listener({ target: this }); },
    focus() {},
    querySelectorAll: () => props.children || [],
    ...props,
  };
}

function pageWithProgram(handlers = {}, { language = 'zh-CN' } = {}) {
  const { program, calls, logs } = recordingProgram(handlers);
  const toasts = [];
  const page = loadPage({ globals: { __VREX__: program, setTimeout, clearTimeout, setInterval, clearInterval }, language });
  const run = (code) => vm.runInContext(code, page);
  const presets = [fakeElement({ attributes: { 'data-settle': '300' } }), fakeElement({ attributes: { 'data-settle': '500' } })];
  page.__elements = {
    exposureSlider: fakeElement({ value: '5' }), exposureInput: fakeElement(), exposureValue: fakeElement(),
    frameInfo: fakeElement(), widthInput: fakeElement({ value: '320' }), heightInput: fakeElement({ value: '240' }),
    fpsInput: fakeElement({ value: '30' }), workspaceStatus: fakeElement(),
    protocolBrightnessInput: fakeElement({ value: '1' }), protocolBrightnessValue: fakeElement(),
    projectorSwitchInput: fakeElement(), passivePrepareInput: fakeElement(), startRecordBtn: fakeElement(),
    autoExposureBtn: fakeElement(), autoExposureBtnLabel: fakeElement(),
    captureModeVideoInput: fakeElement({ checked: true }), captureModeImageInput: fakeElement(),
    imageSettleRow: fakeElement(), imageSettleSeg: fakeElement({ children: presets }),
    imagePatternSettleMsInput: fakeElement({ value: '300' }),
    captureLoadingModal: fakeElement({ classes: ['hidden'] }), captureLoadingTitle: fakeElement(),
    captureLoadingMessage: fakeElement(), captureLoadingSpinner: fakeElement(), captureCancelBtn: fakeElement(),
    captureLoadingConfirmBtn: fakeElement(), taskPanel: fakeElement({ classes: ['hidden'] }), taskFab: fakeElement(),
    unuploadedCaptureModal: fakeElement({ classes: ['hidden'] }), uploadUnuploadedCaptureBtn: fakeElement(),
    discardUnuploadedCaptureBtn: fakeElement(), unuploadedCaptureBackdrop: fakeElement(),
  };
  run('Object.assign(els, __elements)');
  page.__toasts = toasts;
  run('showToast = (message) => __toasts.push(wordedText(message))');
  const els = page.__elements;
  return { page, run, els, calls, logs, toasts, names: () => calls.map(([command]) => command), presets };
}

const registrations = (calls) => calls.filter(([command]) => command === 'set_sampling_devices_ready').map(([, args]) => args.request);
const inWorkspace = (run) => run('state.mqttInfo = { clientId: "c" }; state.runtime.pcReady = true; state.runtime.canStartActiveCapture = true');
const listed = (...ids) => ids.map((id) => ({ device_id: id, device_name: 'Cam ' + id }));

test('brightness: clamped to 0.2..1, anything non-numeric reads as 1, written with two decimals', () => {
  const { page, run, els } = pageWithProgram();
  const cases = [[1.3, 1], [0.1, 0.2], [0.55, 0.55], ['0.4', 0.4], ['abc', 1], [Number.NaN, 1], [Infinity, 1], [null, 1], ['', 1]];
  for (const [value, expected] of cases) assert.equal(page.clampProtocolBrightness(value), expected, String(value));
  els.protocolBrightnessInput.value = '1.3';
  assert.equal(run('getProtocolBrightness()'), 1);
  assert.equal(els.protocolBrightnessInput.value, '1.00');
  assert.equal(els.protocolBrightnessValue.textContent, '1.00');
});

test('settle time: the field is clamped and rounded, the stored value picks a preset or the custom field', async () => {
  const { page, run, els, presets } = pageWithProgram({ read_capture_preparation_settings: () => ({ imagePatternSettleMs: 500 }) });
  const field = els.imagePatternSettleMsInput;
  for (const [typed, expected] of [['7000', 5000], ['120', 300], ['', 300], ['432.6', 433], ['x', 300]]) {
    run('selectImageSettlePreset(300)');
    run('activateImageSettleCustom()');
    field.value = typed;
    assert.equal(run('getImagePatternSettleMs()'), expected, typed);
    assert.equal(field.value, String(expected));
  }
  await page.loadInitialImagePatternSettleMs();
  assert.equal(run('settleSource'), 'preset');
  assert.equal(run('getImagePatternSettleMs()'), 500);
  assert.ok(presets[1].classList.contains('on') && !presets[0].classList.contains('on'));
  assert.equal(field.value, '500');

  const custom = pageWithProgram({ read_capture_preparation_settings: () => ({ imagePatternSettleMs: 800 }) });
  await custom.page.loadInitialImagePatternSettleMs();
  assert.equal(custom.run('settleSource'), 'custom');
  assert.equal(custom.els.imagePatternSettleMsInput.value, '800');
  assert.ok(!custom.presets[0].classList.contains('on') && !custom.presets[1].classList.contains('on'));

  const failing = pageWithProgram({ read_capture_preparation_settings: () => { throw new Error('io'); } });
  failing.run('applyImageSettleFromValue(900)');
  await failing.page.loadInitialImagePatternSettleMs();
  assert.equal(failing.run('getImagePatternSettleMs()'), 300);
  assert.equal(failing.page.getImageIntervalMs(), 100);
});

test('the registration lists every known camera in first-listed order, vanished ones not ready', async () => {
  const { page, run, calls } = pageWithProgram();
  inWorkspace(run);
  page.rememberEnumeratedSamplingDevices(listed('A', 'B'));
  run('state.devices = ' + JSON.stringify(listed('A', 'C')));
  run('["A", "B", "C"].forEach((id) => state.selectedDeviceIds.add(id))');
  page.rememberCameraSettings('A', 40, 25);
  page.rememberCameraSettings('C', 40, Number.NaN);
  page.rememberCameraSettings('B', 40, 25);
  await page.publishSelectedDevicesStatus({ markInitReady: true, reason: 'prepare_devices', force: true, capturePreparationSettings: { imagePatternSettleMs: 300 } });
  const [request] = registrations(calls);
  assert.deepEqual(request, {
    devices: [
      { deviceId: 'A', deviceName: 'Cam A', ready: true, initReady: true, cameraSettings: { exposureMs: 40, fps: 25 } },
      { deviceId: 'B', deviceName: 'Cam B', ready: false, initReady: false },
      { deviceId: 'C', deviceName: 'Cam C', ready: true, initReady: true },
    ],
    capturePreparationSettings: { imagePatternSettleMs: 300 },
  });
  assert.equal(run('state.samplingPrepared'), true);
  assert.deepEqual([...page.getSelectedSamplingDeviceIds()], ['A', 'C']);
  assert.equal(page.getSamplingDeviceDisplayName('B'), 'Cam B');
  assert.equal(page.getSamplingDeviceDisplayName('never'), 'never');
  assert.equal(page.getSamplingDeviceDisplayName('  '), '');
});

test('the signature keeps an unforced repeat out; a failed registration clears it so the same one is sent again', async () => {
  let fail = false;
  const { page, run, calls } = pageWithProgram({ set_sampling_devices_ready: () => { if (fail) throw new Error('down'); return {}; } });
  await page.publishSelectedDevicesStatus({ reason: 'refresh_devices' });
  assert.equal(registrations(calls).length, 0, 'outside a workspace nothing is sent');
  inWorkspace(run);
  run('state.devices = ' + JSON.stringify(listed('A')) + '; state.selectedDeviceIds.add("A")');
  assert.equal(await page.publishSelectedDevicesStatus({ reason: 'refresh_devices' }), true);
  assert.equal(await page.publishSelectedDevicesStatus({ reason: 'refresh_devices' }), false);
  assert.equal(await page.publishSelectedDevicesStatus({ reason: 'sampling_selection_changed', force: true }), true);
  assert.equal(registrations(calls).length, 2);
  run('state.selectedDeviceIds.delete("A")');
  fail = true;
  await assert.rejects(page.publishSelectedDevicesStatus({ reason: 'refresh_devices' }), /down/);
  assert.equal(run('state.lastSamplingStatusSignature'), '');
  fail = false;
  assert.equal(await page.publishSelectedDevicesStatus({ reason: 'refresh_devices' }), true);
  assert.equal(registrations(calls).length, 4);
});

test('stored camera settings need both values finite and above 0', () => {
  const { page } = pageWithProgram();
  const plain = (value) => JSON.parse(JSON.stringify(value));
  assert.deepEqual(plain(page.requireAppliedCameraSettings({ exposureMs: 40, fps: 25 })), { exposureMs: 40, fps: 25 });
  for (const bad of [{ exposureMs: 40 }, { exposureMs: 'x', fps: 25 }, { exposureMs: 0, fps: 25 }, { exposureMs: 40, fps: -1 }, null]) {
    assert.throws(() => page.requireAppliedCameraSettings(bad), /相机曝光或帧率读回值无效/, JSON.stringify(bad));
  }
  page.rememberCameraSettings(' ', 40, 25);
  page.rememberCameraSettings('A', 40, null);
  assert.equal(page.getCameraSettingsForDevice('A'), null);
  page.rememberCameraSettings('A', 33.3, 30);
  assert.deepEqual(plain(page.getCameraSettingsForDevice('A')), { exposureMs: 33.3, fps: 30 });
});

test('preparation: one registration with the new state, inside the cool-down it waits, outside a workspace it fails', async () => {
  const { run, els, calls, toasts, logs } = pageWithProgram();
  run('state.devices = ' + JSON.stringify(listed('A', 'B')) + '; state.selectedDeviceIds.add("A"); state.selectedDeviceIds.add("B")');
  els.passivePrepareInput.checked = true;
  await run('onPassivePrepareChange()');
  assert.equal(registrations(calls).length, 0);
  assert.deepEqual(toasts, ['请先进入工作区再准备相机']);
  assert.equal(els.passivePrepareInput.checked, false);
  assert.equal(run('state.cameraActionBusy'), false);
  assert.notEqual(els.workspaceStatus.textContent, '已完成 2 台相机准备');

  inWorkspace(run);
  run('state.cameraActionCooldownUntil = Date.now() + 400');
  els.passivePrepareInput.checked = true;
  const started = Date.now();
  await run('onPassivePrepareChange()');
  assert.ok(Date.now() - started >= 380, 'waited out the cool-down');
  const sent = registrations(calls);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].devices.map((item) => item.initReady), [true, true]);
  assert.deepEqual(sent[0].capturePreparationSettings, { imagePatternSettleMs: 300 });
  assert.equal(els.workspaceStatus.textContent, '已完成 2 台相机准备');
  assert.equal(els.passivePrepareInput.checked, true);
  assert.ok(logs.includes('Capture preparation completed: Cam A, Cam B, imagePatternSettleMs=300'));

  run('state.cameraActionCooldownUntil = 0');
  els.passivePrepareInput.checked = false;
  await run('onPassivePrepareChange()');
  assert.deepEqual(registrations(calls)[1].devices.map((item) => item.initReady), [false, false]);
  assert.equal(els.workspaceStatus.textContent, '已取消准备');
});

test('a failing preparation leaves the switch off and the action lock released', async () => {
  const { run, els, toasts } = pageWithProgram({ set_sampling_devices_ready: () => { throw envelope('mqtt.not_connected'); } });
  inWorkspace(run);
  run('state.devices = ' + JSON.stringify(listed('A')) + '; state.selectedDeviceIds.add("A")');
  els.passivePrepareInput.checked = true;
  await run('onPassivePrepareChange()');
  assert.equal(els.passivePrepareInput.checked, false);
  assert.equal(run('state.cameraActionBusy'), false);
  assert.equal(toasts.length, 1);
  assert.ok(!/vrexerr/.test(toasts[0]));
});

test('the projector switch publishes the example pattern and the black, and returns when the PC is not ready', async () => {
  const runtime = { pcReady: true, canStartActiveCapture: true, projectorIds: [1], lastError: '' };
  const { run, els, calls, toasts } = pageWithProgram({ request_app_status: () => runtime });
  inWorkspace(run);
  run('state.devices = ' + JSON.stringify(listed('A')) + '; state.selectedDeviceId = "A"');
  els.projectorSwitchInput.checked = true;
  await run('onProjectorSwitchChange()');
  run('state.cameraActionCooldownUntil = 0');
  els.projectorSwitchInput.checked = false;
  await run('onProjectorSwitchChange()');
  const published = calls.filter(([command]) => command === 'workspace_mqtt_publish').map(([, args]) => args);
  assert.deepEqual(published, [
    { action: 'show_pattern_example', data: { projector_ids: [], brightness: 1 }, retain: false },
    { action: 'start_gamma_black', data: { device_id: 'A' }, retain: false },
  ]);
  assert.equal(els.workspaceStatus.textContent, '已发送熄灭投影指令');

  // The projector side's last message could not be read: the record holds the JSON reader's words.
  runtime.pcReady = false;
  runtime.lastError = 'key must be a string at line 1 column 1';
  run('state.cameraActionCooldownUntil = 0');
  els.projectorSwitchInput.checked = true;
  await run('onProjectorSwitchChange()');
  assert.equal(els.projectorSwitchInput.checked, false);
  assert.deepEqual(toasts, ['投影端的上一条消息无法读取（key must be a string at line 1 column 1）。']);
  runtime.lastError = '';
  run('state.cameraActionCooldownUntil = Date.now() + 200');
  els.projectorSwitchInput.checked = true;
  await run('onProjectorSwitchChange()');
  assert.equal(els.projectorSwitchInput.checked, false, 'a change inside the cool-down is carried out, not dropped');
  assert.equal(toasts[1], 'PC端未就绪，无法点亮投影');
});

// A workspace poll that mirrors the program's record while a readiness request is out: the
// request's later answer stands, and the action it was asked for is refused on it.
test('a readiness answer that comes after a poll stands, and the projector and the start are refused on "not ready"', async () => {
  const actions = [
    ['the projector switch', 'els.projectorSwitchInput.checked = true; onProjectorSwitchChange()', 'PC端未就绪，无法点亮投影'],
    ['the start button', 'onStartCaptureClick()', '当前状态不允许开始采集'],
  ];
  for (const [what, start, refusal] of actions) {
    let answer = null;
    const { run, els, names, toasts } = pageWithProgram({
      request_app_status: () => new Promise((resolve) => { answer = resolve; }),
      workspace_mqtt_runtime: () => ({ pcReady: true, canStartActiveCapture: true, projectorIds: [1, 2] }),
    });
    inWorkspace(run);
    run('state.devices = ' + JSON.stringify(listed('A')) + '; state.selectedDeviceIds.add("A")');
    const action = run(start);
    while (!answer) await new Promise((resolve) => setImmediate(resolve));
    await run('syncWorkspaceMqttRuntime({ silent: true })');
    assert.equal(run('state.runtime.pcReady'), true, what + ': the poll mirrored its record');
    answer({ pcReady: false, canStartActiveCapture: false, projectorIds: [1, 2], lastError: '' });
    await action;
    assert.deepEqual(JSON.parse(JSON.stringify(run('[state.runtime.pcReady, state.runtime.canStartActiveCapture]'))), [false, false], what);
    assert.ok(!names().some((command) => ['workspace_mqtt_publish', 'run_batch_capture_workflow'].includes(command)), what + ': ' + names().join(','));
    assert.deepEqual(toasts, [refusal], what);
    assert.equal(els.projectorSwitchInput.checked, false, what);
    assert.equal(els.startRecordBtn.disabled, true, what);
  }
});

test('auto exposure: the result moves the slider, is stored, the switch goes off; not ready asks nothing', async () => {
  const result = { cameras: [{ deviceId: 'A', deviceName: 'Cam A', estimatedExposureMs: 32, fps: 30.1234 }, { deviceId: 'B', estimatedExposureMs: 60, fps: 15 }] };
  let fail = null;
  const { page, run, els, calls, toasts, logs } = pageWithProgram({
    estimate_exposure_and_apply: () => { if (fail) throw fail; return result; },
    list_devices: () => listed('A', 'B'),
  });
  inWorkspace(run);
  run('state.devices = ' + JSON.stringify(listed('A', 'B')) + '; state.selectedDeviceId = "A"; state.selectedDeviceIds.add("A")');
  els.projectorSwitchInput.checked = true;
  run('state.runtime.pcReady = false; state.runtime.lastError = ""');
  await page.onAutoExposureClick();
  assert.deepEqual(toasts, ['自动曝光失败：PC端未就绪，无法执行自动曝光']);
  assert.equal(els.projectorSwitchInput.checked, true);
  assert.equal(els.autoExposureBtnLabel.textContent, '自动曝光');
  assert.ok(!calls.some(([command]) => command === 'estimate_exposure_and_apply'));

  run('state.runtime.pcReady = true');
  await page.onAutoExposureClick();
  assert.deepEqual(calls.find(([command]) => command === 'estimate_exposure_and_apply')[1], { brightness: 1 });
  assert.equal(els.autoExposureBtnLabel.textContent, '已应用');
  assert.equal(els.exposureSlider.value, '5', '32 ms is nearest to 1/30');
  assert.equal(els.fpsInput.value, '30.123');
  assert.equal(els.projectorSwitchInput.checked, false);
  assert.equal(run('state.autoExposureBusy'), false);
  assert.ok(logs.includes('Auto exposure applied: Cam A: 32ms | B: 60ms'));
  const [registration] = registrations(calls);
  assert.deepEqual(registration.devices[0].cameraSettings, { exposureMs: 32, fps: 30.1234 });

  els.projectorSwitchInput.checked = true;
  fail = envelope('auto_exposure.no_ready_devices');
  await page.onAutoExposureClick();
  assert.equal(els.projectorSwitchInput.checked, false, 'a request that reached the program unticks the switch');
  assert.equal(els.autoExposureBtnLabel.textContent, '自动曝光');
  assert.match(toasts[1], /^自动曝光失败：/);
});

// The ends of an auto exposure that were not its own: this page's leaving (the program answers
// workspace.left, or another refusal once the page entered elsewhere after it) is told as such and
// never blames another page; another page's entry is told once, and a live preview this page had
// is not started again in a workspace that is no longer its own.
test('auto exposure ended by this page leaving says so; one that another page overtook is refused once, with no preview started again', async () => {
  const LEFT = '自动曝光已中途结束：本页已离开工作区，没有应用曝光。';
  for (const [what, answer, leaves] of [
    ['the program ended it for the leaving', envelope('workspace.left'), false],
    ['the page left and entered elsewhere first', envelope('workspace.claim_lost'), true],
  ]) {
    let reject;
    const { page, run, toasts } = pageWithProgram({ estimate_exposure_and_apply: () => new Promise((_, no) => { reject = no; }) });
    inWorkspace(run);
    const pressed = page.onAutoExposureClick();
    while (!reject) await new Promise((resolve) => setImmediate(resolve));
    if (leaves) run('noteWorkspaceLeftDuringAutoExposure()');
    reject(answer);
    await pressed;
    assert.deepEqual(toasts, [LEFT], what);
  }

  let reject;
  const { page, run, toasts, names } = pageWithProgram({
    estimate_exposure_and_apply: () => new Promise((_, no) => { reject = no; }),
    workspace_claim: () => ({ claim: 4, workspace: { userId: '42', projectId: '8' }, session: { userId: '42', projectId: '8' } }),
    start_preview_stream: () => ({ url: 'http://127.0.0.1:9/k/preview.mjpeg', port: 9 }),
  });
  inWorkspace(run);
  run(`state.user = { userId: 42 }; state.selectedProject = { projectId: 7 }; setWorkspaceClaim(3); setWorkspaceHeld(true);
       state.devices = ${JSON.stringify(listed('A'))}; state.selectedDeviceId = "A"; state.isConnected = true;
       state.previewStreamActive = true; state.previewStreamUrl = "http://127.0.0.1:9/k/preview.mjpeg"`);
  const pressed = page.onAutoExposureClick();
  while (!reject) await new Promise((resolve) => setImmediate(resolve));
  reject(envelope('workspace.claim_lost'));
  await pressed;
  assert.equal(toasts.length, 1, toasts.join(' | '));
  assert.match(toasts[0], /^自动曝光失败：另一个页面/);
  assert.equal(run('state.workspaceHeld'), false);
  assert.ok(!names().includes('start_preview_stream'), names().join(','));
});

// The projectors lit: a brightness changed while a camera action runs reaches them once it has
// ended, the slider's last value, once; with the switch turned off meanwhile nothing is sent.
test('a brightness change during a camera action goes to the lit projectors once the action ends', async () => {
  const runtime = { pcReady: true, canStartActiveCapture: true, projectorIds: [1], lastError: '' };
  for (const switchedOff of [false, true]) {
    const { run, els, calls } = pageWithProgram({ request_app_status: () => runtime });
    inWorkspace(run);
    els.projectorSwitchInput.checked = true;
    run('state.cameraActionCooldownUntil = 0');
    let finish;
    run('__busy = runCameraAction("refresh_frame", () => new Promise((resolve) => { __finish = resolve; }))');
    finish = run('__finish');
    els.protocolBrightnessInput.value = '0.6';
    run('onProtocolBrightnessChange()');
    els.protocolBrightnessInput.value = '0.75';
    run('onProtocolBrightnessChange()');
    if (switchedOff) els.projectorSwitchInput.checked = false;
    const published = () => calls.filter(([command]) => command === 'workspace_mqtt_publish').map(([, args]) => args.data.brightness);
    assert.deepEqual(published(), [], 'sent while the action ran');
    finish();
    await run('__busy');
    const end = Date.now() + 5000;
    while (Date.now() < end && (switchedOff ? Date.now() < end - 4000 : published().length === 0)) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    while (run('state.cameraActionBusy')) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(published(), switchedOff ? [] : [0.75], switchedOff ? 'switched off' : 'switched on');
  }
});

test('progress percent of counts and of a running video unit', () => {
  const { page, run } = pageWithProgram();
  for (const [completed, total, expected] of [[0, 24, 0], [1, 24, 4], [24, 24, 100], [30, 24, 100], [-3, 24, 0], [5, 0, 0]]) {
    assert.equal(page.progressPercent(completed, total), expected, `${completed}/${total}`);
  }
  const now = 1_000_000;
  run(`state.runtime.captureProgressMode = 'video'; state.runtime.captureProgressCompletedUnits = 1; state.runtime.captureProgressTotalUnits = 4`);
  for (const [elapsed, expected] of [[7500, 37], [15000, 50], [30000, 50], [-100, 25]]) {
    run(`state.runtime.captureProgressCurrentUnitStartedAtMs = ${now - elapsed}`);
    assert.equal(page.activeCaptureProgressPercent(now), expected, String(elapsed));
  }
  run(`state.runtime.captureProgressMode = 'image'; state.runtime.captureProgressCompletedUnits = 12; state.runtime.captureProgressTotalUnits = 24; state.runtime.captureProgressCurrentUnitStartedAtMs = ${now - 14000}`);
  assert.equal(page.activeCaptureProgressPercent(now), 50);
});

test('reconciling device results: one row per requested id in order, unknown and repeated ones dropped, incomplete ones failed', () => {
  const { page, run, logs } = pageWithProgram();
  run('state.devices = ' + JSON.stringify(listed('A', 'B', 'C')));
  const video = (id) => ({ deviceId: id, deviceName: 'N' + id, locationId: 'L' + id, mode: 'video', videos: [{ objectName: id }], images: [], zips: [] });
  const rows = JSON.parse(JSON.stringify(page.reconcileBatchCaptureDeviceResults(['A', 'B', 'C'],
    [video('C'), video('X'), { ...video('A'), deviceId: ' A ' }, { ...video('A'), deviceName: 'second' }], 'video', 1)));
  assert.deepEqual(rows.map((row) => [row.deviceId, row.deviceName, row.error || 'ok']),
    [['A', 'NA', 'ok'], ['B', 'Cam B', '后端未返回该设备的采集结果'], ['C', 'NC', 'ok']]);
  assert.ok(logs.includes('Batch capture ignored unknown device result: X'));
  assert.ok(logs.includes('Batch capture ignored duplicate device result: A'));

  // A device must bring one video per projector, and in image mode one zip per projector as well.
  const files = (n) => Array.from({ length: n }, () => ({}));
  const counts = [
    ['image', 1, 1, '采集结果不完整：预期 2 个投影结果，实际 videos=1, zips=1'],
    ['image', 2, 1, '采集结果不完整：预期 2 个投影结果，实际 videos=2, zips=1'],
    ['image', 2, 3, '采集结果不完整：预期 2 个投影结果，实际 videos=2, zips=3'],
    ['image', 2, 2, null],
    ['video', 2, 0, null],
    ['video', 3, 0, '采集结果不完整：预期 2 个投影结果，实际 videos=3, zips=0'],
  ];
  for (const [mode, videos, zips, error] of counts) {
    const [row] = page.reconcileBatchCaptureDeviceResults(['A'], [{ deviceId: 'A', videos: files(videos), zips: files(zips), images: files(1) }], mode, 2);
    const label = `${mode} videos=${videos} zips=${zips}`;
    assert.equal(row.error || null, error, label);
    assert.deepEqual([row.videos.length, row.zips.length, row.images.length], error ? [0, 0, 0] : [videos, zips, 1], label);
  }
  const [failed] = page.reconcileBatchCaptureDeviceResults(['A'], [{ deviceId: 'A', videos: [{}], error: 'open failed' }], 'video', 1);
  assert.deepEqual([failed.error, failed.videos.length], ['open failed', 0]);
});

test('the summary line, and a run that failed everywhere cannot be completed', () => {
  const { page } = pageWithProgram();
  const workflow = {
    mode: 'video', active: true, completed: false,
    deviceResults: [{ samplingDeviceId: 'a', samplingDeviceName: 'Camera A', videos: [{}], images: [], zips: [] }],
    failedDeviceResults: [{ samplingDeviceId: 'b', samplingDeviceName: 'Camera B', error: 'open failed' }],
  };
  assert.equal(page.renderCaptureWorkflowSummary(workflow),
    '主动录制完成 | 成功设备数: 1 | 失败设备数: 1 | 采集文件数: 1 | Camera A: 1 个视频文件 | Camera B: 失败 - open failed');
  assert.throws(() => page.completeCaptureWorkflow({ ...workflow, deviceResults: [] }), /所有参与采集设备均采集失败/);
  const en = pageWithProgram({}, { language: 'en-US' });
  assert.throws(() => en.page.completeCaptureWorkflow({ deviceResults: [] }), (error) => en.page.getErrorMessage(error) === 'Capture failed on all selected devices');
});

test('controlled capture mirror: progress, the end text once, waiting phases leave the status alone', async () => {
  const { page, run, els, calls } = pageWithProgram();
  const poll = async (fields) => {
    run('Object.assign(state.runtime, ' + JSON.stringify(fields) + ')');
    await page.syncCaptureFromRuntime({ progressWasActive: false });
  };
  await poll({ controlledPhotoActive: true, controlledPhotoPhase: 'waiting_take_photo', controlledPhotoCapturedCount: 6, controlledPhotoExpectedCount: 24 });
  assert.equal(els.workspaceStatus.textContent, 'PC受控采集中 25%');
  assert.equal(els.captureLoadingTitle.textContent, '受控采集任务');
  assert.equal(els.captureLoadingMessage.textContent, '采集进度 25%');
  assert.equal(els.captureCancelBtn.classList.contains('hidden'), false);
  await poll({ controlledPhotoPhase: 'cancelling' });
  assert.equal(els.captureLoadingMessage.textContent, '正在终止受控采集...');
  assert.equal(els.captureCancelBtn.classList.contains('hidden'), true);
  await poll({ controlledPhotoActive: false, controlledPhotoPhase: 'completed' });
  assert.equal(els.workspaceStatus.textContent, '受控采集完成，编码和上传将在后台继续');
  assert.equal(run('state.captureLoadingModalLocked'), false);
  assert.equal(els.taskPanel.classList.contains('hidden'), false);
  const statusCalls = calls.filter(([command]) => command === 'capture_pipeline_status').length;
  els.captureLoadingMessage.textContent = 'untouched';
  await poll({ controlledPhotoPhase: 'completed' });
  assert.equal(els.captureLoadingMessage.textContent, 'untouched', 'the final modal is rendered once');
  assert.equal(calls.filter(([command]) => command === 'capture_pipeline_status').length, statusCalls);
  els.workspaceStatus.textContent = 'kept';
  await poll({ controlledPhotoPhase: 'waiting_take_photo' });
  assert.equal(els.workspaceStatus.textContent, 'kept');
  assert.deepEqual(['completed', 'failed', 'cancelled', 'idle', ''].map((phase) => page.controlledCaptureEndStatusText(phase)),
    ['受控采集完成，编码和上传将在后台继续', '受控采集失败，请检查 PC 端状态后重试。', '受控采集已终止，本次结果不会上传', '', '']);
});

function captureRun(handlers = {}, setup = '') {
  const runtime = { pcReady: true, canStartActiveCapture: true, projectorIds: [1] };
  const context = pageWithProgram({
    request_app_status: () => runtime,
    workspace_mqtt_runtime: () => runtime,
    capture_pipeline_status: () => ({ active: true, phase: 'idle', pendingEncode: 0, pendingUpload: 0, failed: 0 }),
    ...handlers,
  });
  inWorkspace(context.run);
  context.run('state.devices = ' + JSON.stringify(listed('A', 'B')) + '; state.selectedDeviceIds.add("A"); state.selectedDeviceIds.add("B");' +
    'state.user = { user: { userId: 7 } }; state.selectedProject = { projectId: 42 }; state.runtime.projectorIds = [1];' + setup);
  return { ...context, runtime };
}

test('an image run sends its request, shows the completion and releases the preparation', async () => {
  const unit = (id) => ({ deviceId: id, locationId: 'L' + id, mode: 'image', videos: [{ objectName: id + '.mp4' }], images: [], zips: [{ objectName: id + '.zip' }] });
  const { run, els, calls, logs } = captureRun({ run_batch_capture_workflow: () => ({ batchId: 'b1', mode: 'image', devices: [unit('A'), unit('B')] }) },
    'els.captureModeImageInput.checked = true; els.captureModeVideoInput.checked = false; state.samplingPrepared = true');
  await run('onStartCaptureClick()');
  const request = calls.find(([command]) => command === 'run_batch_capture_workflow')[1].request;
  assert.deepEqual(request, {
    deviceIds: ['A', 'B'], mode: 'image', userId: '7', projectId: '42', projectorIds: [1], brightness: 1, fps: 30, width: 320,
    height: 240, useHardwareEncoding: true, imagePatternSettleMs: 300, imageIntervalMs: 100,
  });
  assert.equal(els.captureLoadingMessage.textContent, '图片采集完成，编码和上传将在后台继续');
  assert.equal(els.captureLoadingConfirmBtn.classList.contains('hidden'), false);
  assert.equal(run('state.captureWorkflow.completed'), true);
  assert.equal(run('state.samplingPrepared'), false);
  const released = registrations(calls).at(-1);
  assert.deepEqual(released.devices.map((item) => item.initReady), [false, false]);
  assert.ok(logs.some((line) => line.startsWith('图片采集完成 | 成功设备数: 2 | 失败设备数: 0 | 采集文件数: 2')));
  run('bindCaptureSettingsEvents()');
  els.captureLoadingConfirmBtn.click();
  assert.equal(els.captureLoadingModal.classList.contains('hidden'), true);
  assert.equal(els.taskPanel.classList.contains('hidden'), false);
});

// The live preview stops for a capture and for auto exposure: while they run, the status line,
// which said that it started, says that it stopped, as the button and the picture's line do.
test('while a capture or auto exposure holds the live preview stopped, the status line says it stopped', async () => {
  const unit = { deviceId: 'A', locationId: 'LA', mode: 'video', videos: [{ objectName: 'A.mp4' }], images: [], zips: [] };
  let status = () => '';
  const seen = (answer) => () => {
    seen.status = status();
    return answer;
  };
  const flows = [
    ['a capture', 'run_batch_capture_workflow', seen({ batchId: 'b1', mode: 'video', devices: [unit] }), 'onStartCaptureClick()'],
    ['auto exposure', 'estimate_exposure_and_apply', seen({ cameras: [{ deviceId: 'A', estimatedExposureMs: 32, fps: 30 }] }),
      'onAutoExposureClick()'],
  ];
  for (const [flow, command, answer, click] of flows) {
    const { run, els } = captureRun({ start_preview_stream: () => ({ url: 'http://127.0.0.1:1/stream' }), list_devices: () => listed('A'),
      [command]: answer }, 'state.selectedDeviceIds.delete("B"); state.selectedDeviceId = "A"; state.isConnected = true;');
    status = () => els.workspaceStatus.textContent;
    await run('startLivePreview()');
    assert.equal(status(), '实时预览已启动', flow);
    seen.status = null;
    await run(click);
    assert.equal(seen.status, '实时预览已停止', flow);
  }
  // What a flow said after the start stays: a stop says nothing over it.
  const { run, els } = captureRun({ start_preview_stream: () => ({ url: 'http://127.0.0.1:1/stream' }) },
    'state.selectedDeviceId = "A"; state.isConnected = true;');
  await run('startLivePreview()');
  run('updateStatus("查找相机中")');
  await run('stopLivePreview()');
  assert.equal(els.workspaceStatus.textContent, '查找相机中');
});

test('a run in which one camera failed names it and its reason in both languages, and the device list marks it', async () => {
  const lostFrame = 'frame capture failed for projector 1, index 5: ' +
    envelope('bridge.call_failed_with_message', { code: '-1', message: 'MVS camera is not connected' });
  const unit = { deviceId: 'A', locationId: 'LA', mode: 'image', videos: [{ objectName: 'A.mp4' }], images: [], zips: [{ objectName: 'A.zip' }] };
  for (const [language, message, reason, shown] of [
    ['zh-CN', '图片采集部分完成：1 台相机失败，其余相机的编码和上传将在后台继续', '投影仪 1 图案序号 5 取帧失败：相机 SDK 调用失败：MVS camera is not connected（错误码 -1）', '采集失败'],
    ['en-US', '图片采集部分完成：1 台相机失败，其余相机的编码和上传将在后台继续',
      'Projector 1, pattern index 5: frame capture failed: Camera SDK call failed: MVS camera is not connected (code -1)', 'Capture failed']]) {
    const { run, els, page } = captureRun({ run_batch_capture_workflow: () => ({ batchId: 'b1', mode: 'image', devices: [unit, { deviceId: 'B', deviceName: 'Cam <B>', error: lostFrame }] }) },
      'els.captureModeImageInput.checked = true; els.captureModeVideoInput.checked = false;');
    page.__elements.captureLoadingDetails = fakeElement({ classes: ['hidden'] });
    page.__elements.deviceList = fakeElement({ innerHTML: '' });
    run('els.captureLoadingDetails = __elements.captureLoadingDetails; els.deviceList = __elements.deviceList; AppI18n.setLanguage(' + JSON.stringify(language) + ')');
    await run('onStartCaptureClick()');
    // The message is page text that the language layer translates; the names and reasons are
    // written in the active language and left alone.
    assert.equal(els.captureLoadingMessage.textContent, message);
    assert.equal(els.captureLoadingConfirmBtn.classList.contains('hidden'), false);
    assert.equal(els.captureLoadingDetails.classList.contains('hidden'), false);
    assert.equal(els.captureLoadingDetails.innerHTML, `<li data-i18n-skip><span class="failure-name">Cam &lt;B&gt;</span>${language === 'zh-CN' ? '：' : ': '}` +
      `<span class="failure-reason">${reason}</span></li>`);
    assert.equal(run('state.captureWorkflow.completed'), true);
    const row = els.deviceList.innerHTML.split('<div class="device-item').find((html) => html.includes('data-device-id="B"'));
    assert.match(row, /capture-failed/);
    assert.ok(row.includes(`<div class="device-state" data-i18n-skip title="${reason}">${shown}</div>`), row);
    // The next run starts without the marks of this one.
    run('resetCaptureWorkflow()');
    assert.equal(run('Object.keys(state.captureFailedByDeviceId).length'), 0);
  }
  const english = loadPage({ language: 'en-US' });
  assert.equal(english.t('图片采集部分完成：1 台相机失败，其余相机的编码和上传将在后台继续'),
    'Image capture partly completed: 1 camera(s) failed. Encoding and uploading for the other cameras continue in the background.');
});

test('a camera the running batch finds gone shows lost at the next poll, and the end names it once from the catalogue', async () => {
  const cause = envelope('bridge.call_failed_with_message', { code: '-1',
    message: 'camera_error: MV_CC_OpenDevice failed [camera_code=5, source=MVS, native=2147483659]' });
  const lostA = { deviceId: 'A', deviceName: 'Cam A', mode: 'video', locationId: '', videos: [], images: [], zips: [],
    error: envelope('camera.disconnected', { device_id: 'A', error: cause }) };
  const okB = { deviceId: 'B', locationId: 'LB', mode: 'video', videos: [{ objectName: 'B.mp4' }], images: [], zips: [] };
  for (const [language, reason, gone] of [
    ['zh-CN', '相机已断开，请检查相机的线缆和电源，重新接入后再采集。', '连接已断开'],
    ['en-US', 'The camera was disconnected. Check its cable and power, and capture again once it is back.', 'Connection lost']]) {
    let finish;
    const ended = new Promise((resolve) => { finish = resolve; });
    const { run, els, page, runtime, toasts, calls } = captureRun({
      run_batch_capture_workflow: () => ended.then(() => ({ batchId: 'b1', mode: 'video', outcome: 'partial', devices: [lostA, okB] })),
    }, 'state.cameraReadyByDeviceId = { A: true, B: true };');
    page.__elements.captureLoadingDetails = fakeElement({ classes: ['hidden'] });
    page.__elements.deviceList = fakeElement({ innerHTML: '' });
    run('els.captureLoadingDetails = __elements.captureLoadingDetails; els.deviceList = __elements.deviceList; AppI18n.setLanguage(' + JSON.stringify(language) + ')');
    const rowOf = (id) => els.deviceList.innerHTML.split('<div class="device-item').find((html) => html.includes(`data-device-id="${id}"`));
    const started = run('onStartCaptureClick()');
    for (let i = 0; i < 50 && !calls.some(([command]) => command === 'run_batch_capture_workflow'); i += 1) await new Promise(setImmediate);
    assert.equal(run('state.captureWorkflow.active'), true, 'the run is under way');
    run('renderDevices()');
    assert.match(rowOf('A'), /class="dot ok"/);

    // The program names the camera gone while it goes on with the next one.
    Object.assign(runtime, { captureProgressActive: true, captureProgressMode: 'video', captureProgressTotalUnits: 2,
      captureProgressLostDeviceIds: ['A'] });
    await run('syncWorkspaceMqttRuntime({ silent: true })');
    assert.equal(run('state.captureWorkflow.active'), true);
    assert.match(rowOf('A'), /class="dot lost"/);
    assert.match(rowOf('B'), /class="dot ok"/);
    assert.equal(toasts.length, 1);
    // Once shown, the same list of the same run marks nothing again, even after the camera was seen back.
    run('state.lostDeviceIds.delete("A")');
    await run('syncWorkspaceMqttRuntime({ silent: true })');
    assert.equal(run('state.lostDeviceIds.has("A")'), false);
    run('state.lostDeviceIds.add("A")');

    finish();
    await started;
    assert.equal(els.captureLoadingMessage.textContent, '主动录制部分完成：1 台相机失败，其余相机的编码和上传将在后台继续');
    assert.equal(els.captureLoadingDetails.innerHTML, `<li data-i18n-skip><span class="failure-name">Cam A</span>${language === 'zh-CN' ? '：' : ': '}` +
      `<span class="failure-reason">${reason}</span></li>`);
    assert.ok(rowOf('A').includes(`<div class="device-state" data-i18n-skip title="">${gone}</div>`), rowOf('A'));
  }
});

test('run outcomes: all failed, cancelled, refused', async () => {
  const failing = captureRun({ run_batch_capture_workflow: () => ({ devices: [{ deviceId: 'A', error: 'open failed' }] }) });
  await failing.run('onStartCaptureClick()');
  assert.equal(failing.els.captureLoadingMessage.textContent, 'Cam A: open failed；Cam B: 后端未返回该设备的采集结果');
  assert.equal(failing.run('state.captureWorkflow.completed'), false);

  const cancelled = captureRun({ run_batch_capture_workflow: () => { throw envelope('capture.cancelled'); } });
  await cancelled.run('onStartCaptureClick()');
  assert.equal(cancelled.els.captureLoadingMessage.textContent, '采集已终止，本次结果不会上传');
  assert.equal(cancelled.toasts.length, 0);

  const refused = captureRun({ run_batch_capture_workflow: () => { throw envelope('capture.session_busy', { owner: 'auto_exposure' }); } },
    'state.samplingPrepared = true');
  await refused.run('onStartCaptureClick()');
  assert.equal(refused.els.captureLoadingModal.classList.contains('hidden'), true);
  assert.equal(refused.toasts.length, 1, 'a refused run is shown, not only logged');
  assert.ok(!/vrexerr/.test(refused.toasts[0]));
  assert.equal(refused.run('state.captureWorkflow.active'), false);
  // The session is another run's: the preparation it may rely on is not released.
  assert.equal(refused.run('state.samplingPrepared'), true);
  assert.equal(registrations(refused.calls).length, 0);

  // Refused while a controlled capture holds the session: its progress stays on screen.
  const controlled = captureRun({ run_batch_capture_workflow: () => { throw envelope('capture.session_busy', { owner: 'controlled_photo' }); } },
    'state.runtime.controlledPhotoActive = true; state.runtime.controlledPhotoPhase = "waiting_take_photo"; state.runtime.controlledPhotoCapturedCount = 1;' +
    'state.runtime.controlledPhotoExpectedCount = 4; state.captureCancelBusy = true;');
  await controlled.run('onStartCaptureClick()');
  assert.equal(controlled.els.captureLoadingModal.classList.contains('hidden'), false);
  assert.equal(controlled.els.captureLoadingTitle.textContent, '受控采集任务');
  assert.equal(controlled.els.captureLoadingMessage.textContent, '采集进度 25%');
  assert.equal(controlled.run('state.captureCancelBusy'), true, 'the cancel under way is the controlled capture\'s');

  const notReady = captureRun({}, '');
  notReady.runtime.canStartActiveCapture = false;
  await notReady.run('onStartCaptureClick()');
  assert.deepEqual(notReady.toasts, ['当前状态不允许开始采集']);
  assert.ok(!notReady.calls.some(([command]) => command === 'run_batch_capture_workflow'));
});

test('a run ended by a confirmed leave or by the program\'s end shows no failure; one that failed on its own ends its dialog with the reason', async () => {
  // Leaving and the program's end both end the run as a lost broker session, as a real loss does.
  const lost = envelope('capture.show_pattern_failed', { projector_id: 2, index: 6, error: envelope('mqtt.session_inactive') });
  const lostText = '投影仪 2 显示第 6 张条纹失败：MQTT 会话未连接，请重新进入项目。';
  const full = envelope('capture.spill_failed', { error: envelope('pipeline.spill_append_failed', { path: 'frames.raw.part', error: 'No space left on device' }) });
  const fullText = '落盘失败，采集终止：写入落盘文件失败：frames.raw.part（No space left on device）';
  // [what, ending the run once it is under way, the runtime answered after it, the run's failure,
  // what the dialog ends with (null: it closes)]
  const cases = [
    ['a confirmed logout', (run) => run('showAppConfirm = async () => true; leaveAfterAsking("退出登录", logout)'), () => ({}), lost, null],
    ['the program\'s end', () => null, () => { throw 'the program is closing'; }, lost, null],
    ['the disk filled', () => null, () => ({}), full, '采集失败：' + fullText],
  ];
  for (const [what, end, runtimeAfter, failure, dialog] of cases) {
    let fail;
    const { run, els, toasts, logs } = captureRun({
      run_batch_capture_workflow: () => new Promise((_, reject) => { fail = reject; }),
      workspace_mqtt_runtime: runtimeAfter,
    }, 'state.screen = "workspace";');
    const started = run('onStartCaptureClick()');
    while (!fail) await new Promise(setImmediate);
    await end(run);
    fail(failure);
    await started;
    assert.deepEqual(toasts, [], what);
    assert.equal(els.captureLoadingModal.classList.contains('hidden'), dialog === null, what);
    if (dialog !== null) {
      assert.equal(els.captureLoadingMessage.textContent, dialog, what);
      assert.deepEqual([els.captureLoadingConfirmBtn.classList.contains('hidden'), els.captureLoadingSpinner.classList.contains('hidden'),
        els.captureCancelBtn.classList.contains('hidden')], [false, true, true], what);
    }
    assert.equal(run('state.captureWorkflow.active'), false, what);
    assert.ok(logs.some((line) => line.includes(failure === lost ? lostText : fullText)), `${what}: the end is logged`);
    if (what === 'a confirmed logout') assert.equal(run('state.screen'), 'login');
  }
});

test('a run the program refuses for the projector side\'s unreadable message says so; another bare failure stays as it came', async () => {
  const unreadable = 'key must be a string at line 1 column 1';
  // [the run's failure, the record's last error once it failed, what the dialog ends with]
  const cases = [
    [unreadable, unreadable, '采集失败：投影端的上一条消息无法读取（key must be a string at line 1 column 1）。'],
    ['task 12 failed', '', '采集失败：task 12 failed'],
    [unreadable, '', '采集失败：' + unreadable],
  ];
  for (const [failure, lastError, dialog] of cases) {
    // The message came after the page's own look at the readiness, before the program's.
    let refused = false;
    const ready = { pcReady: true, canStartActiveCapture: true, projectorIds: [1], lastError: '' };
    const after = { pcReady: false, canStartActiveCapture: false, projectorIds: [1], lastError };
    const { run, els } = captureRun({
      run_batch_capture_workflow: () => { refused = true; throw failure; },
      request_app_status: () => (refused ? after : ready),
    });
    await run('onStartCaptureClick()');
    assert.equal(els.captureLoadingMessage.textContent, dialog, failure);
  }
  // The page's own look finds it: the start is refused in the words of the language switched to.
  const notReady = captureRun({});
  Object.assign(notReady.runtime, { pcReady: false, canStartActiveCapture: false, lastError: unreadable });
  notReady.run('showToast = (message) => __toasts.push(message)');
  await notReady.run('onStartCaptureClick()');
  assert.ok(!notReady.calls.some(([command]) => command === 'run_batch_capture_workflow'));
  notReady.run('AppI18n.setLanguage("en-US")');
  assert.deepEqual(notReady.toasts.map((toast) => notReady.page.wordedText(toast)),
    ['The last message from the projector side could not be read (key must be a string at line 1 column 1).']);
});

test('a start refused on a failed readiness request says why in the language switched to, whole', async () => {
  const { run, page, toasts } = captureRun({ request_app_status: () => { throw envelope('mqtt.session_inactive'); } });
  // The toast as the page gives it: worded again after a switch of language.
  run('showToast = (message) => __toasts.push(message)');
  await run('onStartCaptureClick()');
  assert.equal(toasts.length, 1);
  assert.equal(page.wordedText(toasts[0]), 'MQTT 会话未连接，请重新进入项目。');
  run('AppI18n.setLanguage("en-US")');
  assert.equal(page.wordedText(toasts[0]), 'The MQTT session is not connected. Enter the project again.');
});

test('one run per start: clicks while a start or its run is under way send nothing, and the modal stays with the run', async () => {
  let answer = null;
  const { run, els, calls } = captureRun({ run_batch_capture_workflow: () => new Promise((resolve) => { answer = resolve; }) });
  const count = (name) => calls.filter(([command]) => command === name).length;
  const first = run('onStartCaptureClick()');
  assert.equal(els.startRecordBtn.disabled, true, 'the button is disabled before anything is awaited');
  await run('onStartCaptureClick()');
  while (!answer) await new Promise((resolve) => setImmediate(resolve));
  await run('onStartCaptureClick()');
  assert.equal(count('run_batch_capture_workflow'), 1);
  assert.equal(count('request_app_status'), 2, 'the readiness of one start: its click and its run');
  assert.equal(els.startRecordBtn.disabled, true);
  assert.equal(els.captureLoadingModal.classList.contains('hidden'), false);
  assert.equal(els.captureLoadingMessage.textContent, '采集进度 0%');
  assert.equal(els.captureCancelBtn.classList.contains('hidden'), false);
  const unit = (id) => ({ deviceId: id, videos: [{}], images: [], zips: [] });
  answer({ batchId: 'b', mode: 'video', devices: [unit('A'), unit('B')] });
  await first;
  assert.equal(els.captureLoadingMessage.textContent, '主动录制完成，编码和上传将在后台继续');
  assert.equal(els.startRecordBtn.disabled, false, 'a new start is possible once the run is over');
});

test('the backlog gate asks once: upload and go on, discard and go on, backdrop stops', async () => {
  for (const [button, expected] of [['uploadUnuploadedCaptureBtn', 'capture_pipeline_resume_upload'], ['discardUnuploadedCaptureBtn', 'clear_capture_cache'], ['unuploadedCaptureBackdrop', null]]) {
    const { run, els, calls } = captureRun({ run_batch_capture_workflow: () => ({ devices: [] }) }, 'state.pipeline = { active: false }');
    const started = run('onStartCaptureClick()');
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(els.unuploadedCaptureModal.classList.contains('hidden'), false, button);
    els[button].click();
    await started;
    assert.equal(els.unuploadedCaptureModal.classList.contains('hidden'), true);
    const names = calls.map(([command]) => command);
    if (expected) assert.ok(names.includes(expected), button);
    if (expected === 'clear_capture_cache') assert.deepEqual(calls.find(([command]) => command === expected)[1], { mode: 'all', force: true });
    assert.equal(names.includes('run_batch_capture_workflow'), expected !== null, button);
  }
});

test('cancel: nothing running closes the modal with its toast; in flight it is disabled; a run that ended keeps its message; a failing cancel shows the final modal', async () => {
  const idle = captureRun({ cancel_current_capture: () => 'idle' }, 'showAppConfirm = async () => true');
  idle.run('renderCaptureLoadingModal({ cancelVisible: true })');
  await idle.page.onCaptureCancelClick();
  assert.deepEqual(idle.calls.find(([command]) => command === 'cancel_current_capture')[1], { brightness: 1 });
  assert.equal(idle.els.captureLoadingModal.classList.contains('hidden'), true);
  assert.deepEqual(idle.toasts, ['当前没有正在运行的采集']);
  assert.equal(idle.run('state.captureCancelBusy'), false);

  // While the cancel is on its way the button shows it and is disabled, and a second click sends nothing.
  let cancelled = null;
  const busy = captureRun({ cancel_current_capture: () => new Promise((resolve) => { cancelled = resolve; }) },
    'showAppConfirm = async () => true; state.captureWorkflow = createEmptyCaptureWorkflow("image")');
  const cancelling = busy.page.onCaptureCancelClick();
  while (!cancelled) await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual([busy.els.captureCancelBtn.disabled, busy.els.captureCancelBtn.textContent], [true, '正在终止...']);
  assert.equal(busy.els.captureLoadingMessage.textContent, '正在终止采集并释放相机...');
  await busy.page.onCaptureCancelClick();
  assert.equal(busy.calls.filter(([command]) => command === 'cancel_current_capture').length, 1);
  // The program finished the run before the cancel reached it: no "nothing runs", the run's outcome is shown.
  cancelled('idle');
  await cancelling;
  assert.deepEqual(busy.toasts, []);
  assert.equal(busy.els.captureLoadingModal.classList.contains('hidden'), false);
  assert.equal(busy.run('state.captureCancelBusy'), false);

  // The run ended while the question was open: its final message stays and nothing is sent.
  const late = captureRun({ cancel_current_capture: () => 'idle' }, 'state.captureWorkflow = createEmptyCaptureWorkflow("image")');
  late.run(`showAppConfirm = async () => {
    completeCaptureWorkflow(Object.assign(state.captureWorkflow, { deviceResults: [{}] }));
    renderFinalCaptureModal('图片采集完成，编码和上传将在后台继续');
    return true;
  }`);
  await late.page.onCaptureCancelClick();
  assert.equal(late.els.captureLoadingMessage.textContent, '图片采集完成，编码和上传将在后台继续');
  assert.equal(late.els.captureLoadingModal.classList.contains('hidden'), false);
  assert.equal(late.els.captureLoadingConfirmBtn.classList.contains('hidden'), false);
  assert.deepEqual(late.toasts, []);
  assert.ok(!late.calls.some(([command]) => command === 'cancel_current_capture'));

  const failing = captureRun({ cancel_current_capture: () => { throw new Error('broken'); } }, 'showAppConfirm = async () => true');
  await failing.page.onCaptureCancelClick();
  assert.equal(failing.els.captureLoadingMessage.textContent, '终止采集失败：broken');
  assert.equal(failing.run('state.captureCancelBusy'), false);

  const declined = captureRun({}, 'showAppConfirm = async () => false');
  await declined.page.onCaptureCancelClick();
  assert.ok(!declined.calls.some(([command]) => command === 'cancel_current_capture'));
});
