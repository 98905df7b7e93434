'use strict';
// The camera side of the workspace without a document: the exposure stops, the failure texts,
// the frame conversion, and the camera actions against a program stand-in that records every
// command (the browser test drives the real program).
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadPage, recordingProgram } = require('./page-context.js');

const envelope = (code, params = {}) => 'vrexerr:' + JSON.stringify({ code, params });

// A page whose program answers from `handlers` (command -> function of the arguments) and
// records every call but the log lines; `gate` holds a command until its promise resolves.
function pageWithProgram(handlers = {}, { language = 'zh-CN' } = {}) {
  const { program, calls, logs, tell } = recordingProgram(handlers);
  const page = loadPage({ globals: { __VREX__: program, setTimeout, clearTimeout, setInterval, clearInterval }, language });
  const run = (code) => vm.runInContext(code, page);
  // Stand-ins of the few elements whose values the flows read and write.
  run(`els.exposureSlider = { value: '5', disabled: false };
       els.exposureInput = { value: '' };
       els.exposureValue = { textContent: '' };
       els.frameInfo = { textContent: '' };
       els.widthInput = { value: '' }; els.heightInput = { value: '' }; els.fpsInput = { value: '' };`);
  return { page, run, calls, logs, tell, names: () => calls.map(([command]) => command) };
}

const FRAME = (ts) => ({ width: 2, height: 1, channels: 3, step: 6, timestamp_us: ts, data: [1, 2, 3, 4, 5, 6] });

function cameraHandlers(overrides = {}) {
  let ts = 0;
  return {
    list_devices: () => [{ device_id: 'cam-a', device_name: 'A', manufacturer: 'Kelo', plugin_id: 'KeloCamera' }],
    last_list_devices_trace: () => 'source=sdk_direct',
    capture_frame: () => FRAME(++ts),
    get_resolution: () => ({ width: 1280, height: 1024 }),
    get_fps: () => 60,
    get_exposure: () => 16.667,
    set_exposure: (args) => ({ exposureMs: args.exposureMs, fps: 1000 / args.exposureMs }),
    start_preview_stream: () => ({ url: 'http://127.0.0.1:1/preview.mjpeg', port: 1, fps: 30, jpegQuality: 75 }),
    ...overrides,
  };
}

test('the sixteen stops, their labels and milliseconds', () => {
  const { run } = pageWithProgram();
  const table = run('EXPOSURE_STOPS.map((stop) => [stop.label, exposureStopToMs(stop).toFixed(3)])');
  assert.deepEqual(JSON.parse(JSON.stringify(table)), [
    ['1/240', '4.167'], ['1/120', '8.333'], ['1/80', '12.500'], ['1/60', '16.667'], ['1/40', '25.000'], ['1/30', '33.333'],
    ['1/20', '50.000'], ['1/15', '66.667'], ['1/10', '100.000'], ['1/8', '125.000'], ['1/5', '200.000'], ['1/4', '250.000'],
    ['1/3', '333.333'], ['1/2', '500.000'], ['3/4', '750.000'], ['1.0', '1000.000']]);
  assert.equal(run('EXPOSURE_DEFAULT_INDEX'), 5);
});

test('the nearest stop: the default for no usable value, the lower one on a tie', () => {
  const { page } = pageWithProgram();
  const cases = [[0, 5], [-5, 5], [Number.NaN, 5], [Infinity, 5], ['16.667', 5], [null, 5], [1000, 15], [5000, 15],
    [4.167, 0], [1, 0], [16.6, 3], [33.333, 5],
    // Midway between 1/240 (4.1667) and 1/120 (8.3333), and between 1/8 and 1/5.
    [6.25, 0], [162.5, 9]];
  for (const [value, index] of cases) assert.equal(page.nearestExposureStopIndex(value), index, String(value));
});

test('the slider writes the milliseconds with three decimals and the shutter label', () => {
  const { run } = pageWithProgram();
  const read = () => run('[els.exposureInput.value, els.exposureValue.textContent, els.exposureSlider.value]');
  run('els.exposureSlider.value = "3"; syncExposureSlider()');
  assert.deepEqual([...read()], ['16.667', '1/60', '3']);
  run('els.exposureSlider.value = "99"; syncExposureSlider()');
  assert.deepEqual([...read()].slice(0, 2), ['33.333', '1/30']);
  run('setExposureInputValue(1000)');
  assert.deepEqual([...read()], ['1000.000', '1.0', '15']);
  run('setExposureInputValue("50")');
  assert.deepEqual([...read()], ['1000.000', '1.0', '15']);
});

test('transient frame failures are told by their displayed message in the active language', () => {
  const zh = pageWithProgram().page;
  const en = pageWithProgram({}, { language: 'en-US' }).page;
  // [failure, transient in Chinese, transient in English]
  const cases = [
    [envelope('bridge.call_failed_with_message', { message: 'captureFrame returned false', code: '-3' }), true, true],
    ['CaptureFrame Returned FALSE', true, true],
    // Only the English wording of the bare bridge failure says "code -1".
    [envelope('bridge.call_failed', { code: '-1' }), false, true],
    ['bridge said code -1', true, true],
    [new Error('frame capture is busy'), true, true],
    [envelope('camera.busy', { device_id: 'a', owner: 'preview' }), false, false],
    ['timeout', false, false],
    [null, false, false],
  ];
  for (const [failure, inChinese, inEnglish] of cases) {
    assert.equal(zh.isTransientFrameCaptureError(failure), inChinese, 'zh ' + String(failure));
    assert.equal(en.isTransientFrameCaptureError(failure), inEnglish, 'en ' + String(failure));
  }
});

test('a connection failure reads as offline or as the failure itself, in both languages', () => {
  const zh = pageWithProgram().page;
  const en = pageWithProgram({}, { language: 'en-US' }).page;
  const offline = [
    'ICaptureGraphBuilder2::RenderStream failed: E_INVALIDARG: Invalid argument',
    'ICaptureGraphBuilder2::RenderStream failed:E_INVALIDARG',
    'icapturegraphbuilder2::renderstream failed:   e_invalidarg (camera front, 1280x720)',
    envelope('camera.device_unavailable'),
    envelope('camera.reserve_failed', { device_id: 'a', error: 'x' }),
    envelope('camera.connect_failed', { device_id: 'a', error: 'x' }),
    'device not found',
    'Camera is offline',
    'camera no longer exists',
  ];
  for (const failure of offline) {
    assert.equal(zh.getCameraConnectionErrorMessage(failure), '此相机不在线，请刷新设备列表', failure);
    assert.equal(en.getCameraConnectionErrorMessage(failure), 'This camera is offline. Refresh the device list.', failure);
  }
  assert.equal(zh.getCameraConnectionErrorMessage('permission denied'), '相机连接失败：permission denied');
  assert.equal(en.getCameraConnectionErrorMessage('permission denied'), 'Camera connection failed: permission denied');
  assert.equal(zh.getCameraConnectionErrorMessage('RenderStream failed: E_INVALIDARG'), '相机连接失败：RenderStream failed: E_INVALIDARG');
  assert.equal(en.getCameraConnectionErrorMessage(envelope('camera.busy', { device_id: 'a', owner: 'preview' })),
    'Camera connection failed: The camera is busy with the live preview. Wait for the current task to finish and retry.');
});

test('a frame becomes RGBA: B,G,R swapped, grey for one channel, alpha from the fourth byte, rows by step', () => {
  const { page } = pageWithProgram();
  const pixels = (frame) => Array.from(page.frameToImageData(frame).data);
  assert.deepEqual(pixels({ width: 2, height: 1, channels: 3, step: 6, data: [1, 2, 3, 4, 5, 6] }), [3, 2, 1, 255, 6, 5, 4, 255]);
  assert.deepEqual(pixels({ width: 1, height: 2, channels: 1, step: 4, data: [7, 0, 0, 0, 9, 0, 0, 0] }), [7, 7, 7, 255, 9, 9, 9, 255]);
  assert.deepEqual(pixels({ width: 1, height: 1, channels: 4, step: 4, data: [10, 20, 30, 40] }), [30, 20, 10, 40]);
  assert.throws(() => page.frameToImageData({ width: 1, height: 1, channels: 2, step: 2, data: [0, 0] }), /Unsupported preview channels: 2/);
});

test('a frame record is read from its bytes, the data straight into bytes and its pixels drawn; other answers are parsed whole', () => {
  const bytesOf = (text) => new TextEncoder().encode(text);
  for (const globals of [{}, { TextDecoder }]) {
    const page = loadPage({ globals });
    const read = (text) => page.readFrameRecord(bytesOf(text));
    const plain = (record) => JSON.parse(JSON.stringify({ ...record, data: Array.from(record.data) }));
    const pixels = (frame) => Array.from(page.frameToImageData(frame).data);
    // As the program writes it, and with the data anywhere among the keys; the pixels drawn while
    // reading are those of the record's data.
    let record = read('{"width":2,"height":1,"channels":3,"step":6,"timestamp_us":5,"data":[1,2,3,4,5,255]}');
    assert.equal(record.data.constructor.name, 'Uint8Array');
    assert.deepEqual(plain(record), { width: 2, height: 1, channels: 3, step: 6, timestamp_us: 5, data: [1, 2, 3, 4, 5, 255] });
    assert.deepEqual(pixels(record), [3, 2, 1, 255, 255, 5, 4, 255]);
    record = read('{"width":2,"height":2,"channels":1,"step":2,"data":[0,10,100,200],"timestamp_us":7}');
    assert.equal(record.data.constructor.name, 'Uint8Array');
    assert.deepEqual(plain(record), { width: 2, height: 2, channels: 1, step: 2, data: [0, 10, 100, 200], timestamp_us: 7 });
    assert.deepEqual(pixels(record), [0, 0, 0, 255, 10, 10, 10, 255, 100, 100, 100, 255, 200, 200, 200, 255]);
    // The keys after the data say the last word on the sizes: the pixels follow them.
    record = read('{"width":1,"height":1,"channels":4,"step":4,"timestamp_us":0,"data":[1,2,3,4],"channels":1}');
    assert.deepEqual(pixels(record), [1, 1, 1, 255]);
    assert.deepEqual(Array.from(read('{"width":0,"height":0,"channels":1,"step":0,"timestamp_us":0,"data":[]}').data), []);
    // Not the program's record: parsed whole, as any answer.
    for (const [text, data] of [
      ['{"width":1,"height":"1","channels":1,"step":1,"timestamp_us":0,"data":[7]}', [7]],
      ['{"data":[0,10,100,200],"width":2,"height":2,"channels":1,"step":2,"timestamp_us":7}', [0, 10, 100, 200]],  // sizes after the data
    ]) {
      record = read(text);
      assert.ok(Array.isArray(record.data), text);
      assert.deepEqual(JSON.parse(JSON.stringify(record.data)), data, text);
    }
    assert.equal(read(''), null);
    assert.equal(read('null'), null);
    assert.throws(() => read('{"width":1,"data":[1,'), { name: 'SyntaxError' });
  }
});

test('a record that starts as the program writes it but breaks off, or holds other than height x step bytes, is refused and says why', () => {
  const page = loadPage({ globals: { TextDecoder } });
  const head = '{"width":1,"height":1,"channels":1,"step":2,"timestamp_us":0,"data":';
  for (const [data, reason] of [
    ['[1]}', /^Error: Unreadable frame record: 1 bytes of data where height x step is 2 at byte 70$/],
    ['[1,2,3]}', /^Error: Unreadable frame record: more data than height x step \(2 bytes\) at byte 74$/],
    ['[1,2', /^Error: Unreadable frame record: the answer ended after 1 of 2 bytes of data$/],
    ['[1,', /the answer ended after 1 of 2 bytes of data/],
    ['[', /the answer ended after 0 of 2 bytes of data/],
    ['[1,2]', /the text after the data is not the rest of the record/],
    ['[1,2],"x"}', /the text after the data is not the rest of the record/],
    ['[1,256]}', /a number that is not a byte at byte 73/],
    ['[1,1.5]}', /"\." among the data's numbers at byte 72/],
    ['[ 1,2]}', /" " among the data's numbers at byte 69/],
    ['[1,,2]}', /a missing number at byte 71/],
    ['[,1,2]}', /a missing number at byte 69/],
    ['[1,2,]}', /a missing number at byte 73/],
    ['[07,1]}', /a leading zero at byte 70/],
    ['[1,2]' + ' '.repeat(70 * 1024) + '}', /more than 65536 bytes after the data/],
  ]) {
    // Whole, and a byte at a time: the same reason at the same place.
    const bytes = new TextEncoder().encode(head + data);
    assert.throws(() => page.readFrameRecord(bytes), reason, data);
    const reader = page.frameRecordReader();
    assert.throws(() => {
      for (let at = 0; at < bytes.length; at += 1) reader.push(bytes.subarray(at, at + 1));
      reader.finish();
    }, reason, data + ' (a byte at a time)');
  }
});

test('a record read as it arrives is the same wherever the chunks break it, and no chunk is kept after it was read', async () => {
  const page = loadPage({ globals: { TextDecoder } });
  const plain = (record) => JSON.parse(JSON.stringify({ ...record, data: Array.from(record.data) }));
  const texts = [
    // Rows of four bytes with a padding byte each; numbers of one, two and three digits.
    '{"width":1,"height":3,"channels":3,"step":4,"timestamp_us":9,"data":[0,7,77,255,128,1,10,100,9,99,199,200]}',
    // Sizes the canvas cannot show: the record is read all the same.
    '{"width":3,"height":2,"channels":2,"step":6,"timestamp_us":9,"data":[0,7,77,255,128,1,10,100,9,99,199,200]}',
    // Not the program's record: parsed whole.
    '{"data":[0,10,100],"width":3,"height":1,"channels":1,"step":3,"timestamp_us":7}',
  ];
  for (const text of texts) {
    const expected = JSON.parse(text);
    const expectedPixels = expected.channels === 2 ? null : Array.from(page.frameToImageData(expected).data);
    const bytes = new TextEncoder().encode(text);
    for (let size = 1; size <= bytes.length; size += 1) {
      // One buffer for every chunk, overwritten once the reader has it, as a stream read into one
      // buffer does.
      const scratch = new Uint8Array(size);
      const reader = page.frameRecordReader();
      for (let at = 0; at < bytes.length; at += size) {
        const chunk = bytes.subarray(at, at + size);
        scratch.set(chunk);
        reader.push(scratch.subarray(0, chunk.length));
        scratch.fill(57);
      }
      const record = reader.finish();
      assert.deepEqual(plain(record), expected, `${text} in chunks of ${size}`);
      if (expectedPixels) assert.deepEqual(Array.from(page.frameToImageData(record).data), expectedPixels, `${text} in chunks of ${size}`);
    }
  }
  // A byte stream is read into one buffer filled again for each chunk.
  const bytes = new TextEncoder().encode(texts[0]);
  let pulls = 0;
  const stream = new ReadableStream({
    type: 'bytes',
    pull(controller) {
      const at = pulls * 5;
      pulls += 1;
      if (at < bytes.length) {
        controller.enqueue(bytes.slice(at, at + 5));
        return;
      }
      controller.close();
      // A read waiting with its buffer ends once that buffer is given back empty.
      if (controller.byobRequest) controller.byobRequest.respond(0);
    },
  });
  assert.deepEqual(plain(await page.readFrameStream(stream)), JSON.parse(texts[0]));
  assert.equal(pulls, Math.ceil(bytes.length / 5) + 1);

  // A record found broken is not read to its end: the stream is cancelled and the reason given.
  const broken = new TextEncoder().encode('{"width":1,"height":1000,"channels":1,"step":1,"timestamp_us":0,"data":[1,x' + ',1'.repeat(998) + ']}');
  let cancelled = 0;
  let sent = 0;
  const endless = new ReadableStream({
    pull(controller) {
      controller.enqueue(broken.slice(sent, sent + 100));
      sent += 100;
    },
    cancel() { cancelled += 1; },
  }, { highWaterMark: 0 });
  await assert.rejects(page.readFrameStream(endless), /^Error: Unreadable frame record: "x" among the data's numbers at byte 74$/);
  assert.equal(cancelled, 1);
  assert.equal(sent, 100);
});

test('a frame from a bridge that streams answers is read as it arrives, and dropped frames are not read', async () => {
  const { page, run, names } = pageWithProgram(cameraHandlers());
  const program = run('__VREX__');
  let read = 0;
  let cancelled = 0;
  program.core.invokeStream = async (command, args) => {
    const bytes = new TextEncoder().encode(JSON.stringify(await program.core.invoke(command, args)));
    return new ReadableStream({
      pull(controller) {
        read += 1;
        controller.enqueue(bytes.slice(0, 10));
        controller.enqueue(bytes.slice(10));
        controller.close();
      },
      cancel() { cancelled += 1; },
    }, { highWaterMark: 0 });
  };
  run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  const frame = await page.captureLatestFrame({ discardFrames: 2 });
  assert.equal(read, 1, 'only the frame shown is read');
  assert.equal(cancelled, 2, 'the two dropped frames are not');
  assert.equal(frame.timestamp_us, 3);
  assert.equal(frame.data.constructor.name, 'Uint8Array');
  assert.equal(run('els.frameInfo.textContent'), '2 x 1 | ch=3 | step=6 | ts=3');
  assert.deepEqual(names(), ['capture_frame', 'capture_frame', 'capture_frame']);
});

test('two discarded frames show the third frame and its timestamp', async () => {
  const { page, run, names } = pageWithProgram(cameraHandlers());
  run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  const frame = await page.captureLatestFrame({ discardFrames: 2 });
  assert.equal(frame.timestamp_us, 3);
  assert.equal(run('els.frameInfo.textContent'), '2 x 1 | ch=3 | step=6 | ts=3');
  assert.deepEqual(names(), ['capture_frame', 'capture_frame', 'capture_frame']);
  assert.equal(run('state.frameBusy'), false);
});

test('a single frame on an unconnected camera connects first and is not refused as busy', async () => {
  const { page, run, names } = pageWithProgram(cameraHandlers());
  run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a";');
  await page.captureLatestFrameWithRetry({ context: 'preview frame refresh', resumePreview: false });
  assert.deepEqual(names(), ['connect_camera', 'get_resolution', 'get_fps', 'get_exposure', 'capture_frame', 'capture_frame']);
  assert.equal(run('state.isConnected'), true);
  assert.equal(run('els.exposureSlider.value'), '3');
});

test('a camera held by a live preview no page shows is freed and connected; one held by other work, or by this page\'s own preview, is not', async () => {
  // [the owner the program names, this page shows a preview, the commands, connected]
  const cases = [
    ['preview', false, ['connect_camera', 'stop_preview_stream', 'connect_camera'], true],
    ['auto_exposure', false, ['connect_camera'], false],
    ['preview', true, ['connect_camera'], false],
  ];
  for (const [owner, showing, sent, connected] of cases) {
    let refusals = 1;
    const { page, run, names } = pageWithProgram(cameraHandlers({
      connect_camera: () => {
        if (refusals-- > 0) throw envelope('camera.busy', { device_id: 'cam-a', owner });
        return true;
      },
    }));
    run(`state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.previewStreamActive = ${showing};`);
    const outcome = await page.ensureConnected().then(() => 'connected', (error) => page.getErrorMessage(error));
    const what = `${owner}, showing=${showing}`;
    // Connected, it goes on to read the settings and take a first frame.
    assert.deepEqual(connected ? names().slice(0, sent.length) : names(), sent, what);
    assert.equal(outcome === 'connected', connected, `${what}: ${outcome}`);
  }
});

test('frame retries: transient failures are retried, others end at once with the attempts made', async () => {
  let failures = 2;
  const flaky = pageWithProgram(cameraHandlers({
    capture_frame: () => {
      if (failures-- > 0) throw new Error(envelope('bridge.call_failed_with_message', { message: 'captureFrame returned false', code: '-3' }));
      return FRAME(1);
    },
  }));
  flaky.run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await flaky.page.captureLatestFrameWithRetry({ delayMs: 1 });
  assert.equal(flaky.names().length, 3);

  const hard = pageWithProgram(cameraHandlers({ capture_frame: () => { throw new Error('timeout'); } }));
  hard.run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await assert.rejects(hard.page.captureLatestFrameWithRetry({ context: 'x', delayMs: 1 }), /^Error: x failed after 1 attempt\(s\): timeout$/);

  const always = pageWithProgram(cameraHandlers({ capture_frame: () => { throw new Error('code -1'); } }));
  always.run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await assert.rejects(always.page.captureLatestFrameWithRetry({ context: 'y', delayMs: 1 }), /y failed after 9 attempt\(s\): code -1/);
  assert.equal(always.names().length, 9);
});

const STREAM = Object.freeze({ url: 'http://127.0.0.1:1/preview.mjpeg', port: 1, fps: 30, jpegQuality: 75 });
const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// Waits a bounded number of turns for the page to get there.
async function turnsUntil(predicate, what) {
  for (let turn = 0; turn < 200; turn += 1) {
    if (predicate()) return;
    await nextTurn();
  }
  assert.fail('never came: ' + what);
}

test('a stop while a preview start is out ends once that start has stopped its stream again; a single frame asked meanwhile comes after it', async () => {
  let answer = null;
  const { page, run, names } = pageWithProgram(cameraHandlers({
    start_preview_stream: () => new Promise((resolve) => { answer = resolve; }),
  }));
  run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  const started = page.startLivePreview('cam-a');
  await turnsUntil(() => answer !== null, 'the start sent');
  let stopped = false;
  const stopping = page.stopLivePreview().then(() => { stopped = true; });
  await nextTurn();
  assert.equal(stopped, false, 'the stop waits for the start that is out');
  const before = names().length;
  answer(STREAM);
  assert.equal(await started, null);
  await stopping;
  assert.deepEqual(names().slice(before), ['stop_preview_stream']);
  assert.deepEqual([...run('[state.previewStreamActive, state.previewStreamUrl, state.isCapturing]')], [false, '', false]);

  answer = null;
  const again = page.startLivePreview('cam-a');
  await turnsUntil(() => answer !== null, 'the second start sent');
  const mark = names().length;
  run('state.cameraActionCooldownUntil = 0; onRefreshFrameClick();');
  await nextTurn();
  answer(STREAM);
  assert.equal(await again, null);
  await turnsUntil(() => names().includes('capture_frame'), 'the frame');
  assert.deepEqual(names().slice(mark), ['stop_preview_stream', 'capture_frame']);
});

test('choosing another camera during a live preview ends once the preview runs on it: busy until then, and a single frame after it stops that stream first', async () => {
  let answer = null;
  const { run, calls, names } = pageWithProgram(cameraHandlers({
    start_preview_stream: (args) => (args.deviceId === 'cam-b' ? new Promise((resolve) => { answer = resolve; }) : STREAM),
  }));
  run('state.devices = [{ device_id: "cam-a" }, { device_id: "cam-b" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await run('startLivePreview()');
  const chosen = run('runCameraAction("select_device", () => selectDevice("cam-b"))');
  await turnsUntil(() => answer !== null, 'the preview started on the chosen camera');
  assert.equal(run('state.cameraActionBusy'), true, 'the page looks busy while the preview starts');
  answer(STREAM);
  await chosen;
  assert.deepEqual([...run('[state.selectedDeviceId, state.previewStreamActive, state.cameraActionBusy]')], ['cam-b', true, false]);
  const mark = names().length;
  run('state.cameraActionCooldownUntil = 0; onRefreshFrameClick();');
  await turnsUntil(() => names().includes('capture_frame', mark), 'the frame');
  assert.deepEqual(names().slice(mark), ['stop_preview_stream', 'capture_frame']);
  assert.equal(calls.at(-1)[1].deviceId, 'cam-b');
});

test('applying 1/60 sends 16.667, warms up before the settings read and resumes the preview', async () => {
  const { run, calls, names } = pageWithProgram(cameraHandlers());
  run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await run('startLivePreview()');
  run('els.exposureSlider.value = "3"; syncExposureSlider();');
  calls.length = 0;
  await run('runCameraAction("apply_settings", applyExposureSettings)');
  assert.deepEqual(calls.find(([command]) => command === 'set_exposure')[1], { deviceId: 'cam-a', exposureMs: 16.667 });
  assert.deepEqual(names(), ['stop_preview_stream', 'set_exposure', 'capture_frame', 'capture_frame', 'capture_frame', 'capture_frame',
    'get_resolution', 'get_fps', 'get_exposure', 'start_preview_stream']);
  assert.equal(run('els.fpsInput.value'), '60');
  assert.equal(run('state.previewStreamActive'), true);
});

test('an invalid read-back fails the apply before any frame is taken', async () => {
  const { run, names, logs } = pageWithProgram(cameraHandlers({ set_exposure: () => ({ exposureMs: 16.667, fps: 0 }) }));
  run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await run('onApplySettingsClick()');
  await turnsUntil(() => run('!state.cameraActionBusy'), 'the failed apply');
  assert.deepEqual(names(), ['set_exposure', 'get_exposure']);
  assert.equal(run('els.exposureSlider.value'), '3', 'the camera\'s 16.667 ms shown again');
  assert.ok(logs.includes('Apply settings failed: 相机曝光或帧率读回值无效'), logs.join('\n'));
});

// The page of an apply: a connected camera at 62.5 ms (1/15 shown), its toasts recorded, and the
// slider moved to `stop` before 执行.
function pageApplying(handlers, stop) {
  const { run, page, calls, logs, names } = pageWithProgram(cameraHandlers({ get_exposure: () => 62.5, ...handlers }));
  showingElements(run);
  page.__toasts = [];
  run('showToast = (message) => __toasts.push(wordedText(message))');
  run(`state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;
       setExposureInputValue(62.5); els.exposureSlider.value = "${stop}"; syncExposureSlider();`);
  const apply = async () => {
    calls.length = 0;
    await run('onApplySettingsClick()');
    await turnsUntil(() => run('!state.cameraActionBusy'), 'the apply over');
  };
  const shown = () => [...run('[els.exposureSlider.value, els.exposureValue.textContent, els.exposureInput.value]')];
  return { run, page, calls, logs, names, apply, shown, toasts: page.__toasts };
}

test('a stop the camera refuses is only logged, and the slider shows the camera\'s exposure again', async () => {
  const refusal = envelope('bridge.call_failed_with_message',
    { code: '-1', message: 'camera_error: The camera refused the frame rate 32 fps: 0x8004A200 (The specified media type is invalid.)' });
  // The camera reads back, or cannot be read and the slider shows what it showed before.
  for (const [reading, label] of [[() => 62.5, 'read'], [() => { throw new Error('camera gone'); }, 'not read']]) {
    const { apply, shown, toasts, logs, names, run } = pageApplying({ set_exposure: () => { throw new Error(refusal); }, get_exposure: reading }, '5');
    assert.deepEqual(shown(), ['5', '1/30', '33.333'], label);
    await apply();
    assert.deepEqual(names(), ['set_exposure', 'get_exposure'], label);
    assert.deepEqual(shown(), ['7', '1/15', '66.667'], label);
    assert.deepEqual(toasts, [], label);
    assert.equal(run('els.workspaceStatus.textContent'), '', label);
    assert.ok(logs.some((line) => line.startsWith('Apply settings failed: 相机 SDK 调用失败：camera_error: The camera refused the frame rate 32 fps')),
      logs.join('\n'));
  }
});

test('on a tab whose workspace another page took, 执行 is refused as a single frame is: said on the status line and in a toast, the slider back', async () => {
  const taken = envelope('workspace.claim_stale');
  const refusedText = '另一个页面已进入或离开了程序的工作区，本页已不持有它，此操作没有执行。请重新进入项目。';
  for (const language of ['zh-CN', 'en-US']) {
    const { apply, shown, toasts, names, run } = pageApplying({ connect_camera: () => { throw new Error(taken); } }, '13');
    // The workspace taken: the page holds no camera any more.
    run('clearCameraConnections()');
    if (language === 'en-US') run('AppI18n.setLanguage("en-US")');
    await apply();
    assert.deepEqual(names(), ['connect_camera'], 'the camera is not read for a page that does not hold it');
    assert.deepEqual(shown(), ['7', '1/15', '66.667']);
    const said = language === 'zh-CN' ? '应用曝光失败：' + refusedText
      : 'Applying the exposure failed: ' + run('getErrorMessage(' + JSON.stringify(taken) + ')');
    assert.deepEqual(toasts, [said]);
    assert.equal(run('els.workspaceStatus.textContent'), said);
    assert.doesNotMatch(said, language === 'en-US' ? /[\u4e00-\u9fff]/ : /vrexerr/);
  }
  // A page that never read a camera goes back to the starting stop.
  const { run, page } = pageWithProgram(cameraHandlers({ connect_camera: () => { throw new Error(taken); } }));
  showingElements(run);
  run('state.devices = [{ device_id: "cam-a" }]; els.exposureSlider.value = "13"; syncExposureSlider();');
  await page.showApplyFailure(new Error(taken), 'cam-a');
  assert.equal(run('els.exposureSlider.value'), '5');
});

test('no resume after refresh_frame or live_preview; a second action within the cool-down is refused and logged', async () => {
  for (const label of ['refresh_frame', 'live_preview']) {
    const { run, names } = pageWithProgram(cameraHandlers());
    run('state.selectedDeviceId = "cam-a"; state.isConnected = true;');
    await run('startLivePreview()');
    const before = names().length;
    await run(`runCameraAction(${JSON.stringify(label)}, () => stopLivePreview({ clearImage: false }))`);
    assert.deepEqual(names().slice(before), ['stop_preview_stream'], label);
    assert.equal(run('state.previewStreamActive'), false, label);
  }
  const { page, logs } = pageWithProgram(cameraHandlers());
  let ran = 0;
  const action = () => { ran += 1; };
  await page.runCameraAction('refresh_devices', action);
  await page.runCameraAction('refresh_devices', action);
  assert.equal(ran, 1);
  assert.ok(logs.some((line) => line.startsWith('[camera-flow] camera_action_ignored | label=refresh_devices')), logs.join('\n'));
  // With waitForCooldown the action waits the cool-down out instead of being refused.
  await page.runCameraAction('prepare_devices', action, { waitForCooldown: true });
  assert.equal(ran, 2);
  await new Promise((resolve) => setTimeout(resolve, 520));
  await page.runCameraAction('refresh_devices', action);
  assert.equal(ran, 3);
});

test('after a camera action the buttons that start one stay disabled for the cool-down, and come back when it ends', async () => {
  const { run, page } = pageWithProgram(cameraHandlers());
  run(`for (const id of ['refreshFrameBtn', 'livePreviewBtn', 'applySettingsBtn', 'refreshDevices']) els[id] = { disabled: false, textContent: '' };
       globalThis.rowControls = { tick: { disabled: false }, main: { disabled: false } };
       els.deviceList = { innerHTML: '', querySelectorAll: (selector) => selector === '.device-tick' ? [rowControls.tick]
         : selector === '.device-main' ? [rowControls.main] : [] };
       state.devices = [{ device_id: 'cam-a' }, { device_id: 'cam-b' }]; state.selectedDeviceId = 'cam-a'; state.isConnected = true;`);
  // [single frame, live preview, apply, refresh devices, choosing a camera, its tick, the exposure slider]
  const disabled = () => JSON.parse(JSON.stringify(run(`[els.refreshFrameBtn.disabled, els.livePreviewBtn.disabled, els.applySettingsBtn.disabled,
    els.refreshDevices.disabled, rowControls.main.disabled, rowControls.tick.disabled, els.exposureSlider.disabled]`)));
  // Choosing another camera: the single frame pressed at once would be refused, so it cannot be pressed.
  await page.runCameraAction('select_device', () => {});
  assert.deepEqual(disabled(), [true, true, true, true, true, false, false]);
  assert.match(run('els.deviceList.innerHTML'), /class="device-main"[^>]* disabled>/);
  assert.doesNotMatch(run('els.deviceList.innerHTML'), /class="device-tick"[^>]* disabled>/);
  const left = run('state.cameraActionCooldownUntil - Date.now()');
  assert.ok(left > 0 && left <= 500, String(left));
  await new Promise((resolve) => setTimeout(resolve, left + 30));
  assert.deepEqual(disabled(), [false, false, false, false, false, false, false], 'the cool-down over');
});

test('a failing listing with a connected camera releases it and lists once more; without one it fails', async () => {
  let failures = 1;
  const connected = pageWithProgram(cameraHandlers({
    list_devices: () => {
      if (failures-- > 0) throw new Error('enumeration failed');
      return [{ device_id: 'cam-b' }, { device_id: 'cam-a' }];
    },
  }));
  connected.run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await connected.page.refreshDevices();
  assert.deepEqual(connected.names(), ['list_devices', 'disconnect_camera', 'list_devices', 'last_list_devices_trace']);
  assert.deepEqual([...connected.run('state.devices.map((d) => d.device_id)')], ['cam-b', 'cam-a']);
  assert.deepEqual([...connected.run('[state.selectedDeviceId, state.isConnected, state.devicesRefreshing]')], ['cam-a', false, false]);

  const idle = pageWithProgram(cameraHandlers({ list_devices: () => { throw new Error('enumeration failed'); } }));
  await assert.rejects(idle.page.refreshDevices(), /enumeration failed/);
  assert.deepEqual(idle.names(), ['list_devices']);
  assert.equal(idle.run('state.devicesRefreshing'), false);
});

test('a refresh drops vanished cameras: marked ones are disconnected, the current one replaced by the first', async () => {
  const { run, names } = pageWithProgram(cameraHandlers({ list_devices: () => [{ device_id: 'cam-c' }] }));
  run(`state.devices = [{ device_id: "cam-a" }, { device_id: "cam-b" }]; state.selectedDeviceId = "cam-a";
       state.cameraReadyByDeviceId = { "cam-b": true }; state.selectedDeviceIds = new Set(["cam-a", "cam-b"]);`);
  await run('refreshDevices()');
  assert.deepEqual(names(), ['list_devices', 'last_list_devices_trace', 'disconnect_camera']);
  assert.deepEqual([...run('[state.selectedDeviceId, Object.keys(state.cameraReadyByDeviceId).length, state.selectedDeviceIds.size]')],
    ['cam-c', 0, 0]);
});

test('release disconnects the marked cameras and the current one once; with nothing connected it sends nothing', async () => {
  const { run, calls } = pageWithProgram(cameraHandlers({ disconnect_camera: () => { throw new Error('gone'); } }));
  run('state.selectedDeviceId = "cam-a"; state.isConnected = true; state.cameraReadyByDeviceId = { "cam-a": true, "cam-b": true };');
  await run('releaseCurrentCamera()');
  assert.deepEqual(calls.map(([command, args]) => command + ':' + (args.deviceId || '')), ['disconnect_camera:cam-a', 'disconnect_camera:cam-b']);
  assert.deepEqual([...run('[state.isConnected, Object.keys(state.cameraReadyByDeviceId).length]')], [false, 0]);
  calls.length = 0;
  await run('releaseCurrentCamera()');
  assert.deepEqual(calls, []);
});

test('a camera counts as connected when it is current and connected, or marked for sampling', () => {
  const { run, page } = pageWithProgram();
  run('state.selectedDeviceId = "cam-a"; state.isConnected = true; state.cameraReadyByDeviceId = { "cam-b": true };');
  const cases = [['cam-a', true], ['cam-b', true], ['cam-c', false], ['', false], ['  ', false], [null, false]];
  for (const [id, connected] of cases) assert.equal(page.isDeviceConnected(id), connected, String(id));
  run('state.isConnected = false');
  assert.equal(page.isDeviceConnected('cam-a'), false);
});

// Stand-ins of the elements that show a camera's state.
// Another page's entry, or a capture it starts, stops the program's one live preview: the page
// that showed that stream shows it stopped, without a command of its own; one that shows another
// stream (a later start of its own) keeps it.
test('a live preview the program stopped for another page is shown stopped; a stop of another stream changes nothing', async () => {
  const { page, run, tell, names } = pageWithProgram(cameraHandlers({
    start_preview_stream: () => ({ url: 'http://127.0.0.1:41234/k/preview.mjpeg', port: 41234, fps: 30, jpegQuality: 75 }),
  }));
  showingElements(run);
  run('state.selectedDeviceId = "cam-a"; state.isConnected = true;');
  await run('listenToProgram()');
  await page.startLivePreview('cam-a');
  assert.equal(run('els.workspaceStatus.textContent'), '实时预览已启动');
  const before = names().length;
  tell('preview-stopped', { port: 41235, reason: 'restart' });
  assert.equal(run('state.previewStreamActive'), true);
  tell('preview-stopped', { port: 41234, reason: 'command' });
  assert.deepEqual([...run('[state.previewStreamActive, state.previewStreamUrl, state.isCapturing]')], [false, '', false]);
  assert.deepEqual([run('els.workspaceStatus.textContent'), run('els.frameInfo.textContent')], ['实时预览已停止', '实时预览已停止']);
  assert.deepEqual(names().slice(before), []);
});

function showingElements(run) {
  run(`const shown = () => ({ textContent: '', className: '', classes: new Set(),
         classList: { toggle(name, on) { if (on) this.owner.classes.add(name); else this.owner.classes.delete(name); },
           add(name) { this.owner.classes.add(name); }, remove(name) { this.owner.classes.delete(name); } } });
       for (const id of ['previewNotice', 'statusDot', 'workspaceStatus']) { els[id] = shown(); els[id].classList.owner = els[id]; }`);
}

test('a connected camera missing from two listings in a row is lost until it is listed again; its live view stops and comes back with it', async () => {
  let listed = [{ device_id: 'cam-a' }, { device_id: 'cam-b' }];
  const { run, page, calls } = pageWithProgram(cameraHandlers({ list_devices: () => listed, stop_preview_stream: () => null }));
  showingElements(run);
  run('els.livePreviewBtn = { textContent: "", disabled: false }; els.previewTitle = { textContent: "" };');
  run(`state.devices = [{ device_id: "cam-a" }, { device_id: "cam-b" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;
       state.cameraReadyByDeviceId = { "cam-b": true }; state.previewStreamActive = true;`);
  const lost = () => [...run('[...state.lostDeviceIds]')].sort();
  // Only every other poll lists, and none while a camera action runs.
  run('state.cameraActionBusy = true; watchConnectedCameras(); watchConnectedCameras(); state.cameraActionBusy = false;');
  assert.deepEqual(calls, []);

  listed = [{ device_id: 'cam-b' }];
  await page.checkConnectedCameras();
  assert.deepEqual(lost(), [], 'one listing without it is not yet a loss');
  await page.checkConnectedCameras();
  assert.deepEqual(lost(), ['cam-a']);
  assert.deepEqual([page.isDeviceConnected('cam-a'), page.isDeviceConnected('cam-b')], [false, true]);
  assert.equal(run('els.statusDot.className'), 'dot lost');
  assert.equal(run('els.workspaceStatus.textContent'), '相机连接已断开');
  assert.match(run('els.previewNotice.textContent'), /^相机连接已断开，实时画面已停止更新/);
  assert.equal(run('els.previewNotice.classes.has("hidden")'), false);
  // The live view of the lost camera is stopped in the program too, and the buttons say so.
  assert.deepEqual(calls.map(([command]) => command).filter((command) => command.includes('preview_stream')),
    ['stop_preview_stream']);
  assert.equal(run('state.previewStreamActive'), false);
  assert.equal(run('els.livePreviewBtn.textContent'), '实时预览');
  assert.equal(run('els.previewTitle.textContent'), '单帧画面');

  // Listed again: shown connected; the live preview starts again and reopens the camera itself.
  listed = [{ device_id: 'cam-a' }, { device_id: 'cam-b' }];
  await page.checkConnectedCameras();
  assert.deepEqual(lost(), []);
  assert.equal(run('els.statusDot.className'), 'dot ok');
  assert.equal(run('els.previewNotice.classes.has("hidden")'), true);
  assert.deepEqual(calls.filter(([command]) => command === 'start_preview_stream').map(([, args]) => args.deviceId), ['cam-a']);
  assert.equal(run('state.previewStreamActive'), true);
  assert.equal(run('els.livePreviewBtn.textContent'), '停止预览');
  assert.ok(!calls.some(([command]) => command === 'connect_camera'));

  // A lost marked camera without a preview is reopened when it is back.
  listed = [{ device_id: 'cam-a' }];
  await page.checkConnectedCameras();
  await page.checkConnectedCameras();
  assert.deepEqual(lost(), ['cam-b']);
  listed = [{ device_id: 'cam-a' }, { device_id: 'cam-b' }];
  await page.checkConnectedCameras();
  assert.deepEqual(calls.filter(([command]) => command === 'connect_camera').map(([, args]) => args.deviceId), ['cam-b']);
});

test('a failed single frame is said on screen: offline at once when the camera is no longer listed, else the cause', async () => {
  const failing = () => { throw new Error(envelope('bridge.call_failed_with_message', { code: '-1', message: 'MV_CC_OpenDevice failed' })); };
  for (const [devices, shown] of [[[], '单帧预览失败：此相机不在线，请刷新设备列表'],
    [[{ device_id: 'cam-a' }], '单帧预览失败：相机 SDK 调用失败：MV_CC_OpenDevice failed（错误码 -1）']]) {
    const { run, page } = pageWithProgram(cameraHandlers({ capture_frame: failing, list_devices: () => devices }));
    showingElements(run);
    run('state.devices = [{ device_id: "cam-a" }]; state.selectedDeviceId = "cam-a"; state.isConnected = true;');
    await assert.rejects(page.captureLatestFrameWithRetry({ retries: 0, context: 'preview frame refresh' }).catch(async (error) => {
      await page.showFrameFailure(error);
      throw error;
    }));
    assert.equal(run('els.workspaceStatus.textContent'), shown);
    assert.equal(page.isDeviceConnected('cam-a'), devices.length > 0);
  }
});
