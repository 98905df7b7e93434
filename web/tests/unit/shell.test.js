'use strict';
// The page's shell without a document: the command wrapper, the configuration's
// addresses, storage that fails, and the pure helpers every flow uses.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { WEB_DIR, loadPage, memoryStorage, pageBinding, throwingStorage } = require('./page-context.js');

function pageWithProgram(globals = {}) {
  const calls = [];
  const program = {
    core: {
      invoke: (command, args) => {
        calls.push([command, JSON.stringify(args)]);
        return Promise.resolve(null);
      },
    },
  };
  return { page: loadPage({ globals: { __VREX__: program, ...globals } }), calls };
}

// Every method with example values, its command and the exact argument object on the wire.
const METHODS = [
  ['sdkVersion', [], 'sdk_version', {}],
  ['getLastError', [], 'get_last_error', {}],
  ['listDevices', [], 'list_devices', {}],
  ['lastListDevicesTrace', [], 'last_list_devices_trace', {}],
  ['diagnostics', [], 'diagnostics', {}],
  ['stopPreviewStream', [], 'stop_preview_stream', {}],
  ['workspaceMqttRuntime', [], 'workspace_mqtt_runtime', {}],
  ['samplingDevicesRuntime', [], 'sampling_devices_runtime', {}],
  ['controlledPhotoResult', [], 'controlled_photo_result', {}],
  ['clearControlledPhotoResult', [], 'clear_controlled_photo_result', {}],
  ['getUploadProgress', [], 'get_upload_progress', {}],
  ['workspaceMqttIdentity', [], 'workspace_mqtt_identity', {}],
  ['workspaceClaim', [], 'workspace_claim', {}],
  ['leaveWorkspaceMqtt', [], 'leave_workspace_mqtt', {}],
  ['requestAppStatus', [], 'request_app_status', {}],
  ['readCapturePreparationSettings', [], 'read_capture_preparation_settings', {}],
  ['capturePipelineStatus', [], 'capture_pipeline_status', {}],
  ['capturePipelineResumeUpload', [], 'capture_pipeline_resume_upload', {}],
  ['capturePipelineRetryAll', [], 'capture_pipeline_retry_all', {}],
  ['clearPipelineSession', [], 'clear_pipeline_session', {}],
  ['connectCamera', ['camera-a'], 'connect_camera', { deviceId: 'camera-a' }],
  ['disconnectCamera', ['camera-a'], 'disconnect_camera', { deviceId: 'camera-a' }],
  ['getCameraStatus', ['camera-a'], 'get_camera_status', { deviceId: 'camera-a' }],
  ['getResolution', ['camera-a'], 'get_resolution', { deviceId: 'camera-a' }],
  ['getFps', ['camera-a'], 'get_fps', { deviceId: 'camera-a' }],
  ['getExposure', ['camera-a'], 'get_exposure', { deviceId: 'camera-a' }],
  ['captureFrame', ['camera-a'], 'capture_frame', { deviceId: 'camera-a' }],
  ['startPreviewStream', ['camera-a'], 'start_preview_stream', { deviceId: 'camera-a' }],
  ['stopRecording', ['camera-a'], 'stop_recording', { deviceId: 'camera-a' }],
  ['getRecordingInfo', ['camera-a'], 'get_recording_info', { deviceId: 'camera-a' }],
  ['saveFrameImage', [{ path: 'a.png' }], 'save_frame_image', { request: { path: 'a.png' } }],
  ['createImageThumbnail', [{ a: 1 }], 'create_image_thumbnail', { request: { a: 1 } }],
  ['saveThumbnail', [{ a: 1 }], 'save_thumbnail', { request: { a: 1 } }],
  ['createImageZip', [{ a: 1 }], 'create_image_zip', { request: { a: 1 } }],
  ['runCaptureWorkflow', [{ mode: 'video' }], 'run_capture_workflow', { request: { mode: 'video' } }],
  ['runBatchCaptureWorkflow', [{ mode: 'image' }], 'run_batch_capture_workflow', { request: { mode: 'image' } }],
  ['frontendLog', [{ level: 'info', source: 's', message: 'm' }], 'frontend_log',
    { request: { level: 'info', source: 's', message: 'm' } }],
  ['setSamplingDevicesReady', [{ deviceIds: ['a'] }], 'set_sampling_devices_ready', { request: { deviceIds: ['a'] } }],
  ['uploadCaptureFiles', [{ a: 1 }], 'upload_capture_files', { request: { a: 1 } }],
  ['enterWorkspaceMqtt', [{ a: 1 }], 'enter_workspace_mqtt', { request: { a: 1 } }],
  ['setPipelineSession', [{ a: 1 }], 'set_pipeline_session', { request: { a: 1 } }],
  ['setResolution', ['camera-a', 1920, 1080], 'set_resolution', { deviceId: 'camera-a', width: 1920, height: 1080 }],
  ['setFps', ['camera-a', 16], 'set_fps', { deviceId: 'camera-a', fps: 16 }],
  ['setExposure', ['camera-a', 8.334], 'set_exposure', { deviceId: 'camera-a', exposureMs: 8.334 }],
  ['startRecording', ['camera-a', { fps: 16 }], 'start_recording', { deviceId: 'camera-a', request: { fps: 16 } }],
  ['estimateExposureAndApply', [0.8], 'estimate_exposure_and_apply', { brightness: 0.8 }],
  ['cancelCurrentCapture', [0.6], 'cancel_current_capture', { brightness: 0.6 }],
  ['workspaceMqttPublish', ['start_gamma_black', { p: 1 }], 'workspace_mqtt_publish',
    { action: 'start_gamma_black', data: { p: 1 }, retain: false }],
  ['openExternalUrl', ['https://example.com'], 'open_external_url', { url: 'https://example.com' }],
  ['capturePipelineRetryUnit', ['u1'], 'capture_pipeline_retry_unit', { unitId: 'u1' }],
  ['capturePipelineCancelBatch', ['b1'], 'capture_pipeline_cancel_batch', { batchId: 'b1' }],
  ['clearCaptureCache', ['all'], 'clear_capture_cache', { mode: 'all', force: false }],
];

test('the wrapper has 52 methods, each sending its command with exactly its named arguments', async () => {
  const { page, calls } = pageWithProgram();
  assert.equal(Object.keys(page.vrexCamera).length, 52);
  assert.equal(pageBinding(page, 'vrexCamera'), page.vrexCamera);
  assert.deepEqual(Object.keys(page.vrexCamera).sort(), METHODS.map(([name]) => name).sort());
  for (const [name, values, command, body] of METHODS) {
    calls.length = 0;
    await page.vrexCamera[name](...values);
    assert.deepEqual(calls, [[command, JSON.stringify(body)]], name);
    assert.ok(!/handle/i.test(calls[0][1]), name + ' sends a handle');
  }
  // Defaults give way to what the caller passes.
  calls.length = 0;
  await page.vrexCamera.workspaceMqttPublish('a', {}, true);
  await page.vrexCamera.clearCaptureCache('all', true);
  assert.deepEqual(calls.map(([, body]) => JSON.parse(body)), [{ action: 'a', data: {}, retain: true }, { mode: 'all', force: true }]);
});

// The commands the program checks the claim of, as its command table lists them.
function programClaimedCommands() {
  const source = fs.readFileSync(path.join(WEB_DIR, '..', 'src', 'app', 'program_commands.cpp'), 'utf8');
  const list = /kCommandsActingOnTheWorkspace\[\] = \{([^}]*)\};/.exec(source);
  assert.ok(list, 'the program\'s list of the commands that act on the workspace');
  return new Set([...list[1].matchAll(/"([a-z_]+)"/g)].map((match) => match[1]));
}

test('a page that entered sends its claim with exactly the commands the program checks it on, also once another entry replaced it', async () => {
  const claimed = programClaimedCommands();
  assert.ok(claimed.has('leave_workspace_mqtt') && claimed.has('estimate_exposure_and_apply') && !claimed.has('list_devices'));
  for (const replaced of [false, true]) {
    const { page, calls } = pageWithProgram();
    page.setWorkspaceClaim(5);
    if (replaced) page.noteProgramClaim(6, 'moved');
    const sent = new Set();
    for (const [name, values, command, body] of METHODS) {
      calls.length = 0;
      await page.vrexCamera[name](...values);
      const args = JSON.parse(calls[0][1]);
      if (claimed.has(command)) {
        assert.deepEqual(args, { ...body, claim: 5 }, name);
        sent.add(command);
      } else {
        assert.deepEqual(args, body, name);
      }
    }
    // Every checked command the page can send goes through the wrapper.
    assert.deepEqual([...claimed].filter((command) => !sent.has(command)), ['set_gain', 'enable_auto_gain']);
  }
  // Before any entry, none.
  const { page, calls } = pageWithProgram();
  await page.vrexCamera.leaveWorkspaceMqtt();
  assert.deepEqual(calls, [['leave_workspace_mqtt', '{}']]);
});

test('without the framework every command rejects, with a reason in both languages', async () => {
  const page = loadPage();
  await assert.rejects(page.vrexCamera.sdkVersion(), (error) => {
    assert.equal(error.message, '程序运行环境不可用，无法调用命令');
    return true;
  });
  const english = loadPage({ language: 'en-US' });
  const message = await english.vrexCamera.listDevices().catch((error) => english.getErrorMessage(error));
  assert.doesNotMatch(message, /\p{Script=Han}/u);
  // A framework whose invoke throws at once rejects as well.
  const { page: throwing } = pageWithProgram();
  throwing.__VREX__.core.invoke = () => { throw new Error('boom'); };
  await assert.rejects(throwing.invoke('x'), /boom/);
});

// The framework refuses to reach a program that cannot prove it served the page, names its refusal
// by `program` and words it in English; the page shows its own words, in the page's language, as
// it shows the program's failures. Arguments with a secret go out only after a fresh proof.
test('the framework\'s refusals read in the page\'s language; secret arguments ask for a fresh proof', async () => {
  const failure = (kind, text) => Object.assign(new Error(text), { program: kind });
  const cases = [
    ['refused', '此端口上的程序无法证明是提供此页面的程序，已不再向它发送任何内容',
      'The program on this port could not prove that it served this page; nothing more is sent to it.'],
    ['no-answer', '提供此页面的程序没有响应', 'The program that served this page does not answer.'],
    ['restarted', '程序已重新启动，页面将重新开始', 'The program has restarted; the page starts over.'],
  ];
  for (const language of ['zh-CN', 'en-US']) {
    for (const [kind, zh, en] of cases) {
      const options = [];
      const program = { core: { invoke: (command, args, given) => {
        options.push([command, given]);
        return Promise.reject(failure(kind, 'the framework\'s own English'));
      } } };
      const page = loadPage({ globals: { __VREX__: program }, language });
      const shown = await page.vrexCamera.captureFrame('cam').catch((error) => page.getErrorMessage(error));
      assert.equal(shown, language === 'zh-CN' ? zh : en, kind);
      // A frame read as it arrives, and one taken and dropped, fail as every command does.
      const streaming = { core: { invoke: program.core.invoke, invokeStream: () => Promise.reject(failure(kind, 'the framework\'s own English')) } };
      const framePage = loadPage({ globals: { __VREX__: streaming }, language });
      for (const take of ['fetchCameraFrame', 'discardCameraFrame']) {
        const frameShown = await framePage[take]('cam').catch((error) => framePage.getErrorMessage(error));
        assert.equal(frameShown, language === 'zh-CN' ? zh : en, `${take}: ${kind}`);
      }
      await page.vrexCamera.setPipelineSession({ authToken: 't' }).catch(() => {});
      await page.invoke('check_app_update', { authToken: 't' }).catch(() => {});
      assert.equal(JSON.stringify(options), JSON.stringify([['capture_frame', null], ['set_pipeline_session', { secret: true }],
        ['check_app_update', { secret: true }]]));
    }
  }
  // The program's own rejections pass as they are.
  const program = { core: { invoke: () => Promise.reject('vrexerr:{"code":"camera.busy","params":{}}') } };
  const page = loadPage({ globals: { __VREX__: program } });
  await assert.rejects(page.vrexCamera.listDevices(), (error) => error === 'vrexerr:{"code":"camera.busy","params":{}}');
});

test('the API and update bases follow the env, trimmed of trailing slashes', () => {
  const config = {
    VITE_API_BASE_URL: 'http://any',
    VITE_API_BASE_URL_TEST: 'http://test',
    VITE_API_BASE_URL_PROD: 'http://prod',
    VITE_UPDATE_BASE_URL_TEST: ' http://update-test// ',
    VITE_UPDATE_BASE_URL_PROD: 'http://update-prod/',
  };
  const cases = [
    [{ ...config, env: 'test' }, 'http://test', 'http://update-test/api/app/version/pc-camera/latest'],
    [{ ...config, env: 'PROD' }, 'http://prod', 'http://update-prod/api/app/version/pc-camera/latest'],
    [{ ...config, env: 'dev' }, 'http://any', 'http://update-test/api/app/version/pc-camera/latest'],
    [{ ...config }, 'http://any', 'http://update-test/api/app/version/pc-camera/latest'],
    [{ ...config, env: 'prod', VITE_API_BASE_URL_PROD: '' }, 'http://any', 'http://update-test/api/app/version/pc-camera/latest'.replace('test', 'prod')],
    [{ env: 'prod' }, '', ''],
  ];
  for (const [APP_CONFIG, api, update] of cases) {
    const page = loadPage({ globals: { APP_CONFIG } });
    assert.equal(page.getConfiguredApiBaseUrl(), api, JSON.stringify(APP_CONFIG));
    assert.equal(page.getUpdateEndpoint(), update, JSON.stringify(APP_CONFIG));
  }
  // No configuration at all, served over http: the page's own origin.
  const served = loadPage({ globals: { location: { protocol: 'http:', origin: 'http://127.0.0.1:5000' } } });
  assert.equal(served.getConfiguredApiBaseUrl(), 'http://127.0.0.1:5000');
  const file = loadPage({ globals: { location: { protocol: 'file:', origin: 'null' } } });
  assert.equal(file.getConfiguredApiBaseUrl(), '');
});

test('storage that fails reads its fallback and drops writes; empty values remove their keys', () => {
  const broken = loadPage({ globals: { localStorage: throwingStorage() } });
  assert.equal(pageBinding(broken, 'state').rememberMe, true);
  assert.equal(pageBinding(broken, 'state').selectedProject, null);
  assert.doesNotThrow(() => {
    broken.storageSet('k', 'v');
    broken.storageSetJson('k', { a: 1 });
    broken.storageRemove('k');
    broken.persistSession();
  });
  assert.equal(broken.storageGet('k', 'fallback'), 'fallback');

  const storage = memoryStorage({
    'vrexcamera.auth.rememberMe': 'false',
    'vrexcamera.project.selected': '{not json',
  });
  const page = loadPage({ globals: { localStorage: storage } });
  const state = pageBinding(page, 'state');
  assert.equal(state.rememberMe, false);
  assert.equal(state.selectedProject, null);
  page.storageSet('a', 'x');
  page.storageSet('a', '');
  page.storageSetJson('b', { projectId: 1 });
  page.storageSetJson('b', false);
  assert.equal(storage.values.has('a'), false);
  assert.equal(storage.values.has('b'), false);
  state.rememberMe = true;
  state.selectedProject = { projectId: 7, projectName: '项目' };
  page.persistSession();
  assert.equal(storage.getItem('vrexcamera.auth.rememberMe'), 'true');
  assert.deepEqual(JSON.parse(storage.getItem('vrexcamera.project.selected')), { projectId: 7, projectName: '项目' });
});

test('masking, path redaction, escaping, numbers and log values', () => {
  const page = loadPage();
  const masks = [['', '<empty>'], ['  ', '<empty>'], ['ab@x.cn', 'ab***@x.cn'], ['a@x.cn', 'a***'], ['@x', '@***'],
    ['plain', 'p***'], ['operator@example.com', 'op***@example.com']];
  for (const [value, masked] of masks) assert.equal(page.maskEmail(value), masked, value);
  assert.equal(page.sanitizeApiPath('/v1/x?token=abc&page=2&AuthToken=q&password=p#f&clientId=c'),
    '/v1/x?token=<redacted>&page=2&AuthToken=<redacted>&password=<redacted>#f&clientId=<redacted>');
  assert.equal(page.sanitizeApiPath('/v1/x?mytoken=1'), '/v1/x?mytoken=1');
  assert.equal(page.escapeHtml(`<a href="x">Tom & Jerry's</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
  const numbers = [[33.3333, '33.333'], [30, '30'], [30.1000, '30.1'], [Infinity, 'Infinity'], [NaN, 'NaN']];
  for (const [value, text] of numbers) assert.equal(page.formatSettingNumber(value), text);
  assert.equal(page.formatSettingNumber(1.23456, 1), '1.2');
  assert.equal(page.encodeLogValue('a b&c'), 'a+b%26c');
});
