'use strict';
// The error catalogue and the display functions of the page's scripts: every failure
// becomes one message in the active language, never an envelope or a bare code.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadPage, pageScripts, HAN, WEB_DIR } = require('./page-context.js');

const envelope = (code, params) => 'vrexerr:' + JSON.stringify(params === undefined ? { code } : { code, params });
const pages = { 'zh-CN': loadPage({ language: 'zh-CN' }), 'en-US': loadPage({ language: 'en-US' }) };
const zh = pages['zh-CN'];
const en = pages['en-US'];

// The codes of the program, by area, and the codes its later fixes raise.
const AREA_COUNTS = {
  camera: 31, bridge: 2, capture: 24, capture_workflow: 1, controlled_photo: 8, auto_exposure: 16, preview: 5,
  pipeline: 51, upload: 30, mqtt: 33, app: 4, app_update: 4, internal: 1,
};
const BEYOND = ['bridge.library_unavailable', 'bridge.function_unavailable', 'app.invalid_url', 'mqtt.invalid_business_username',
  'mqtt.invalid_project_id', 'capture.invalid_path_segment', 'capture.projector_ids_duplicated',
  'mqtt.string_too_long', 'mqtt.packet_too_large', 'mqtt.packet_read_stalled',
  'auto_exposure.mask_too_small', 'app_update.check_failed', 'app_update.download_failed', 'app_update.signature_refused',
  'app_update.restart_failed', 'app_update.package_refused', 'app_update.install_failed', 'app_update.install_incomplete',
  'app_update.install_busy', 'app_update.capture_running', 'pipeline.recovery_in_progress', 'mqtt.packet_write_stalled', 'mqtt.connection_lost',
  'mqtt.session_lost', 'mqtt.too_many_projector_ids',
  'capture.camera_warmup_failed', 'capture.frame_capture_failed',
  'pipeline.unit_file_outside_cache', 'pipeline.unit_file_not_regular',
  'camera.thumbnail_too_large', 'camera.disconnected', 'capture.recording_short',
  'pipeline.store_held', 'pipeline.store_lock_failed', 'capture.workspace_mismatch', 'pipeline.unit_busy',
  'app_update.installing', 'mqtt.unreadable_message', 'workspace.claim_stale', 'workspace.claim_lost',
  'app_update.station_held', 'workspace.left'];

test('the catalogue holds every code of the program with both languages', () => {
  const codes = Object.keys(en.AppI18n.errors);
  assert.equal(codes.length, 210 + BEYOND.length);
  const perArea = {};
  for (const code of codes) {
    if (BEYOND.includes(code)) continue;
    const area = code.slice(0, code.indexOf('.'));
    perArea[area] = (perArea[area] || 0) + 1;
  }
  assert.deepEqual(perArea, AREA_COUNTS);
  const upload = ['1001', '1002', '1003', '1004', '1005', '2001', '2002', '2003', '2004', '2005', '2006', '2007', '2008',
    '3001', '3002', '3003', '3004', '3005', '3006', '4001', '4002', '4003', '4004', '4005', '4006', '4007', '5001'];
  for (const number of upload) assert.ok(en.AppI18n.hasCode('upload.' + number), number);

  for (const code of codes) {
    assert.match(code, /^[a-z_]+\.[a-z0-9_]+$/);
    const entry = en.AppI18n.errors[code];
    assert.ok(HAN.test(entry['zh-CN']), `${code} zh-CN`);
    assert.ok(entry['en-US'] !== '' && !HAN.test(entry['en-US']), `${code} en-US`);
    // Both languages use the same placeholders.
    const names = (text) => (text.match(/\{[A-Za-z0-9_]+\}/g) || []).sort();
    assert.deepEqual(names(entry['zh-CN']), names(entry['en-US']), code);
  }
  assert.equal(en.AppI18n.errors['capture.spill_failed'], en.AppI18n.errors['capture_workflow.spill_failed']);
  assert.equal(en.AppI18n.errors['mqtt.missing_project_id'], en.AppI18n.errors['upload.1002']);
});

test('every placeholder filled with a value leaves no brace, undefined or null', () => {
  for (const [language, page] of Object.entries(pages)) {
    for (const [code, entry] of Object.entries(page.AppI18n.errors)) {
      const params = {};
      for (const [, name] of entry[language].matchAll(/\{([A-Za-z0-9_]+)\}/g)) params[name] = 'X';
      const text = page.AppI18n.error(code, params);
      assert.ok(text !== '', code);
      assert.doesNotMatch(text, /[{}]|undefined|null/, `${language} ${code}: ${text}`);
      assert.equal(page.getErrorMessage(envelope(code, params)), text, code);
    }
  }
});

test('error and hasCode: unknown codes, missing and extra parameters', () => {
  for (const code of ['does.not.exist', 'toString', '__proto__', 'constructor', '', null, undefined, 7]) {
    assert.equal(en.AppI18n.hasCode(code), false, String(code));
    assert.equal(en.AppI18n.error(code, {}), '', String(code));
  }
  assert.equal(en.AppI18n.error('camera.busy'), 'The camera is busy with {owner}. Wait for the current task to finish and retry.');
  assert.equal(en.AppI18n.error('camera.busy', { owner: null }), 'The camera is busy with {owner}. Wait for the current task to finish and retry.');
  assert.equal(en.AppI18n.error('bridge.call_failed', { code: -3, unused: 'x' }), 'Camera SDK call failed (code -3).');
  assert.equal(en.AppI18n.error('internal.state_poisoned', { component: 'sampling_devices.map' }),
    'Internal state error. Restart the app and try again.');
  // A value that is itself a placeholder is inserted as it stands, not filled again.
  assert.equal(en.AppI18n.error('camera.reserve_failed', { device_id: '{error}', error: 'busy' }), 'Failed to reserve camera {error}: busy');
});

test('who holds the capture or the camera reads as the work it is, not as an internal owner name', () => {
  const zh = pages['zh-CN'];
  const cases = [
    ['capture.session_busy', 'Manual', '已有采集任务正在进行（图片或视频采集），请先结束当前任务。',
      'Another capture is already running (an image or video capture). Finish it first.'],
    ['capture.session_busy', 'AutoExposure', '已有采集任务正在进行（自动曝光），请先结束当前任务。',
      'Another capture is already running (auto exposure). Finish it first.'],
    ['capture.session_busy', 'ControlledPhoto', '已有采集任务正在进行（受控采集），请先结束当前任务。',
      'Another capture is already running (a controlled capture). Finish it first.'],
    ['camera.busy', 'manual_capture', '相机正被占用（图片或视频采集），请等待当前任务结束后重试。',
      'The camera is busy with an image or video capture. Wait for the current task to finish and retry.'],
    ['camera.busy', 'preview', '相机正被占用（实时预览），请等待当前任务结束后重试。',
      'The camera is busy with the live preview. Wait for the current task to finish and retry.'],
    // An owner the page does not know stands as the program sent it.
    ['camera.busy', 'someone else', '相机正被占用（someone else），请等待当前任务结束后重试。',
      'The camera is busy with someone else. Wait for the current task to finish and retry.'],
  ];
  for (const [code, owner, chinese, english] of cases) {
    assert.equal(zh.getErrorMessage(envelope(code, { owner })), chinese, `${code} ${owner}`);
    assert.equal(en.getErrorMessage(envelope(code, { owner })), english, `${code} ${owner}`);
  }
});

test('messages of envelopes, plain texts and records in both languages', () => {
  const rawSize = envelope('camera.raw_frame_size_mismatch', { actual: '512', expected: '1024', path: 'C:\\capture\\unit-1.raw' });
  const cases = [
    [envelope('auto_exposure.no_ready_sampling_devices'), '没有已就绪的采样相机，无法执行自动曝光。',
      'No ready sampling cameras are registered, so auto exposure cannot run.'],
    [envelope('auto_exposure.mqtt_wait_timeout', { action: '点亮投影' }), '等待投影端 点亮投影 响应超时。', null],
    [{ code: 3005, message: envelope('upload.3005'), detail: 'unexpected end of file' }, '读取对象存储响应失败。',
      'Failed to read the object storage response.'],
    ['已退出登录', '已退出登录', 'Signed out'],
    ['E_INVALIDARG', 'E_INVALIDARG', 'E_INVALIDARG'],
    ['用户不存在或者Passworderror', '用户不存在或者Passworderror', 'The user does not exist or the password is incorrect.'],
    [envelope('capture.pc_not_ready'), 'PC 端未就绪，无法开始采集。', 'The PC is not ready to start capture.'],
    [envelope('camera.busy', { owner: 'manual capture' }), '相机正被占用（manual capture），请等待当前任务结束后重试。',
      'The camera is busy with manual capture. Wait for the current task to finish and retry.'],
    [envelope('camera.busy'), '相机正被占用（{owner}），请等待当前任务结束后重试。',
      'The camera is busy with {owner}. Wait for the current task to finish and retry.'],
    // Nested envelopes resolve innermost first, to any depth.
    [envelope('pipeline.encode_failed', { error: rawSize }), '编码失败：原始画面文件大小不符：C:\\capture\\unit-1.raw，期望 1024，实际 512。',
      'Encoding failed: Raw frame file size mismatch: C:\\capture\\unit-1.raw, expected 1024, got 512.'],
    // A camera lost in a run: the program's coded failure reads as the page words a failed frame.
    [envelope('capture.frame_capture_failed', { projector_id: '1', index: '5', error: envelope('camera.device_unavailable') }),
      '投影仪 1 图案序号 5 取帧失败：相机不可用，请刷新设备列表后重试。',
      'Projector 1, pattern index 5: frame capture failed: The camera is unavailable. Refresh the device list and try again.'],
    [envelope('capture.gamma_black_failed', { error: envelope('capture.gamma_black_timeout'), projector_id: '2' }),
      '投影仪 2 黑场切换失败：等待投影端黑场就绪超时，请检查投影端连接。', null],
    [envelope('pipeline.upload_failed', { error: envelope('upload.3005') }), '上传失败：读取对象存储响应失败。',
      'Upload failed: Failed to read the object storage response.'],
    [envelope('pipeline.upload_failed', { error: envelope('pipeline.encode_failed', { error: envelope('capture.cancelled') }) }),
      '上传失败：编码失败：采集已取消。', 'Upload failed: Encoding failed: Capture was cancelled.'],
    // A nested envelope with an unknown code still shows no envelope.
    [envelope('pipeline.encode_failed', { error: envelope('no.such_code') }), '编码失败：操作失败，请重试（no.such_code）',
      'Encoding failed: Something went wrong. Please try again.（no.such_code）'],
    // Unknown codes: the generic text and the code, never the envelope.
    [envelope('not.a.real.code', { a: '1' }), '操作失败，请重试（not.a.real.code）', 'Something went wrong. Please try again.（not.a.real.code）'],
    // Parameters of any kind are accepted.
    [envelope('bridge.call_failed', { code: -3 }), '相机 SDK 调用失败（错误码 -3）。', 'Camera SDK call failed (code -3).'],
    [envelope('capture.unknown_device', { device_id: { id: 'cam' } }), '未知的相机：{"id":"cam"}', 'Unknown camera: {"id":"cam"}'],
    ['vrexerr:{"code":"capture.cancelled","params":null}', '采集已取消。', 'Capture was cancelled.'],
    ['vrexerr:{"code":"capture.cancelled","params":"junk"}', '采集已取消。', 'Capture was cancelled.'],
  ];
  for (const [failure, chinese, english] of cases) {
    assert.equal(zh.getErrorMessage(failure), chinese, JSON.stringify(failure));
    if (english !== null) assert.equal(en.getErrorMessage(failure), english, JSON.stringify(failure));
    for (const page of [zh, en]) assert.ok(!page.getErrorMessage(failure).includes('vrexerr:'));
  }
});

test('malformed envelopes are shown as plain text through the language layer', () => {
  const malformed = ['vrexerr:', 'vrexerr:{bad json', 'vrexerr:[]', 'vrexerr:null', 'vrexerr:"text"', 'vrexerr:{"params":{}}',
    'vrexerr:{"code":7}', ' vrexerr:{"code":"capture.cancelled"}', 'VREXERR:{"code":"capture.cancelled"}'];
  for (const text of malformed) {
    assert.equal(en.readErrorEnvelope(text), null, text);
    assert.equal(en.translateErrorMessage(text), text, text);
    assert.equal(zh.getErrorMessage(text), text, text);
  }
  assert.equal(en.translateErrorMessage('vrexerr:{bad 上传失败：x'), 'vrexerr:{bad Upload failed: x');
  for (const value of [undefined, null, 42, {}, ['vrexerr:{"code":"a.b"}']]) assert.equal(en.readErrorEnvelope(value), null);
  const read = en.readErrorEnvelope('vrexerr:{"code":"camera.busy","params":{"owner":"preview"}}');
  assert.equal(read.code, 'camera.busy');
  assert.equal(read.params.owner, 'preview');
  assert.deepEqual(Object.keys(en.readErrorEnvelope('vrexerr:{"code":"capture.cancelled"}').params), []);
});

test('rawErrorMessage: the text that any failure value carries', () => {
  const cyclic = { name: 'loop' };
  cyclic.self = cyclic;
  const error = new Error('disk full');
  const cases = [
    [undefined, '未知错误'], [null, '未知错误'], ['', '未知错误'], [0, '未知错误'], [false, '未知错误'],
    ['timeout', 'timeout'],
    [{ message: 'from message', error: 'from error' }, 'from message'],
    [{ message: '', error: 'from error' }, 'from error'],
    [{ message: 42, error: 'from error' }, 'from error'],
    [error, 'disk full'],
    [{ code: 3005, detail: 'x' }, '{"code":3005,"detail":"x"}'],
    [cyclic, '[object Object]'],
    [17, '17'],
    [true, 'true'],
    [10n, '10'],
  ];
  for (const [failure, expected] of cases) assert.equal(en.rawErrorMessage(failure), expected, String(expected));
  // A record whose members throw is still shown.
  const hostile = { get message() { throw new Error('no'); } };
  assert.equal(typeof en.rawErrorMessage(hostile), 'string');
  assert.equal(en.getErrorMessage(undefined), 'Unknown error');
  assert.equal(zh.getErrorMessage(undefined), '未知错误');
  assert.equal(en.getErrorMessage(cyclic), '[object Object]');
});

test('isCaptureCancelledError tells the operator\'s cancel from a failure', () => {
  const cases = [
    [envelope('capture.cancelled'), true],
    ['capture_cancelled', true],
    [new Error('workflow: capture_cancelled by operator'), true],
    [{ message: envelope('capture.cancelled') }, true],
    [envelope('capture.timeout'), false],
    ['timeout', false],
    [envelope('pipeline.encode_failed', { error: 'capture_cancelled' }), false],
    [undefined, false],
  ];
  for (const [failure, expected] of cases) assert.equal(en.isCaptureCancelledError(failure), expected, String(failure));
});

test('without the language layer the display still shows no envelope', () => {
  const context = vm.createContext({});
  // Every script of the page but the language layer and the configuration the build makes.
  for (const script of pageScripts().filter((name) => !name.startsWith('i18n') && name !== 'config.js')) {
    const file = path.join(WEB_DIR, script);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  assert.equal(context.getErrorMessage(envelope('capture.cancelled')), '操作失败，请重试（capture.cancelled）');
  assert.equal(context.getErrorMessage('plain text'), 'plain text');
  assert.equal(context.getErrorMessage(null), '未知错误');
});

test('the display constants', () => {
  const [prefix, offline, generic, unknown] = vm.runInContext(
    '[ERROR_ENVELOPE_PREFIX, CAMERA_OFFLINE_ERROR_CODES, GENERIC_ERROR_TEXT, UNKNOWN_ERROR_TEXT]', en);
  assert.equal(prefix, 'vrexerr:');
  assert.deepEqual(Array.from(offline), ['camera.device_unavailable', 'camera.reserve_failed', 'camera.connect_failed']);
  assert.equal(en.t(generic), 'Something went wrong. Please try again.');
  assert.equal(en.t(unknown), 'Unknown error');
});
