'use strict';
// The language layer without a document: the initial language, translation with `t`, and the
// tables it translates with.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, memoryStorage, throwingStorage, HAN } = require('./page-context.js');

const STORAGE_KEY = 'vrexcamera.language';

test('the initial language: a stored choice first, then the browser language', () => {
  const cases = [
    { name: 'stored en-US', storage: memoryStorage({ [STORAGE_KEY]: 'en-US' }), browser: 'zh-CN', expected: 'en-US' },
    { name: 'stored zh-CN', storage: memoryStorage({ [STORAGE_KEY]: 'zh-CN' }), browser: 'en-GB', expected: 'zh-CN' },
    { name: 'stored junk', storage: memoryStorage({ [STORAGE_KEY]: 'fr-FR' }), browser: 'zh-TW', expected: 'zh-CN' },
    { name: 'stored in another case', storage: memoryStorage({ [STORAGE_KEY]: 'EN-us' }), browser: 'zh', expected: 'zh-CN' },
    { name: 'storage that throws', storage: throwingStorage(), browser: 'en-GB', expected: 'en-US' },
    { name: 'storage that throws, Chinese browser', storage: throwingStorage(), browser: 'ZH-tw', expected: 'zh-CN' },
    { name: 'nothing stored, zh-TW', storage: memoryStorage(), browser: 'zh-TW', expected: 'zh-CN' },
    { name: 'nothing stored, en-GB', storage: memoryStorage(), browser: 'en-GB', expected: 'en-US' },
    { name: 'no storage, no browser language', storage: undefined, browser: undefined, expected: 'en-US' },
  ];
  for (const { name, storage, browser, expected } of cases) {
    const globals = {};
    if (storage) globals.localStorage = storage;
    if (browser !== undefined) globals.navigator = { language: browser };
    assert.equal(loadPage({ globals }).AppI18n.getLanguage(), expected, name);
  }
  // A window whose storage getter itself throws.
  const globals = { navigator: { language: 'zh-CN' } };
  Object.defineProperty(globals, 'localStorage', { get() { throw new Error('denied'); } });
  assert.equal(loadPage({ globals }).AppI18n.getLanguage(), 'zh-CN');
});

test('setLanguage keeps a supported choice, ignores others and survives storage that throws', () => {
  const storage = memoryStorage();
  const page = loadPage({ globals: { localStorage: storage, navigator: { language: 'zh-CN' } } });
  page.AppI18n.setLanguage('en-US');
  assert.equal(page.AppI18n.getLanguage(), 'en-US');
  assert.equal(storage.values.get(STORAGE_KEY), 'en-US');
  for (const junk of ['fr', '', null, undefined, 'zh-cn', 42]) page.AppI18n.setLanguage(junk);
  assert.equal(page.AppI18n.getLanguage(), 'en-US');
  assert.equal(storage.values.get(STORAGE_KEY), 'en-US');

  const failing = loadPage({ globals: { localStorage: throwingStorage(), navigator: { language: 'zh-CN' } } });
  failing.AppI18n.setLanguage('en-US');
  assert.equal(failing.AppI18n.getLanguage(), 'en-US');
  assert.equal(failing.t('登录'), 'Sign in');
  // The same function under two names.
  assert.equal(failing.t, failing.AppI18n.t);
});

test('t in English: sentences before words, numbers, swaps, failure prefixes, white space', () => {
  const { t } = loadPage({ language: 'en-US' });
  const cases = [
    ['采集进度 42%', 'Capture progress 42%'],
    ['登录并选择采集项目，进入设备控制与采集流程。', 'Sign in and select a project to start capturing.'],
    ['主动录制完成，成功 2 台，失败 1 台，共 6 个文件。', 'Recording completed: 2 succeeded, 1 failed, 6 files.'],
    ['相机曝光过高（80.000ms），最高只能达到 12.500FPS，无法支持结构光条纹所需的 16FPS，不能执行视频录制模式。请将曝光调整到 62.5ms 以内。',
      'Camera exposure is too long (80.000 ms), so the camera can only reach 12.500 FPS and cannot support the 16 FPS required by the structured-light pattern. Video recording mode cannot run. Set the exposure to 62.5 ms or shorter.'],
    ['相机曝光无效（-1.000ms），无法支持结构光条纹所需的 16FPS，不能执行视频录制模式。',
      'Invalid camera exposure (-1.000 ms). The camera cannot support the 16 FPS the structured-light pattern needs, so video recording mode cannot run.'],
    ['已加载 10 / 17，下滑继续加载', 'Loaded 10 of 17 · scroll for more'],
    ['项目已全部加载，共 17 个', 'All 17 projects loaded'],
    ['共 17 个项目，已加载 10 个', '10 of 17 projects loaded'],
    ['采集进度 42% · 待编码 1 · 待上传 2 · 已上传 3 · 失败 4', 'Capture progress 42% · To encode 1 · To upload 2 · Uploaded 3 · Failed 4'],
    ['积压 24 MiB', 'Backlog 24 MiB'],
    ['磁盘空间不足：需要 20.0 GiB（含预留 10.0 GiB、历史待处理 raw 5.0 GiB / mp4 2.0 GiB），可用 3.0 GiB',
      'Not enough disk space: need 20.0 GiB (reserve 10.0 GiB, pending raw 5.0 GiB / mp4 2.0 GiB), available 3.0 GiB'],
    ['更新失败：network error', 'Update failed: network error'],
    ['受控采集上传失败：network error', 'Controlled capture upload failed: network error'],
    ['自动曝光失败：The PC is not ready to run auto exposure', 'Auto exposure failed: The PC is not ready to run auto exposure'],
    ['终止采集失败：camera busy', 'Failed to cancel capture: camera busy'],
    ['用户不存在或者Passworderror', 'The user does not exist or the password is incorrect.'],
    ['  项目列表\n', '  Projects\n'],
    ['\t上传中 ', '\tUploading '],
    ['', ''],
    ['   ', '   '],
    ['\n', '\n'],
    ['E_INVALIDARG', 'E_INVALIDARG'],
    ['Camera SDK call failed (code -3).', 'Camera SDK call failed (code -3).'],
    ['与', 'and'],
  ];
  for (const [source, expected] of cases) assert.equal(t(source), expected, JSON.stringify(source));
  assert.equal(t(undefined), '');
  assert.equal(t(null), '');
  assert.equal(t(42), '42');
});

test('t in Chinese changes nothing', () => {
  const { t } = loadPage({ language: 'zh-CN' });
  for (const text of ['采集进度 42%', '共 17 个项目，已加载 10 个', '用户不存在或者Passworderror', '  项目列表\n', 'Sign in']) {
    assert.equal(t(text), text);
  }
});

// The English texts the page must show, each with its Chinese source: the page's labels, notices,
// questions and its sentences with their numbers and names.
const ENGLISH_TEXTS = require('../fixtures/english-texts.json');

test('every text of the English fixture reads exactly so in English, and stays as written in Chinese', () => {
  const en = loadPage({ language: 'en-US' });
  const zh = loadPage({ language: 'zh-CN' });
  const wrong = [];
  for (const [source, english] of ENGLISH_TEXTS) {
    const shown = en.t(source);
    if (shown !== english) wrong.push(`${JSON.stringify(source)}: ${JSON.stringify(shown)}, not ${JSON.stringify(english)}`);
    assert.equal(zh.t(source), source);
  }
  assert.deepEqual(wrong, []);
  // Each Chinese text once, so no pair hides another.
  assert.equal(new Set(ENGLISH_TEXTS.map(([source]) => source)).size, ENGLISH_TEXTS.length);
});

test('every exact phrase reads in English without a Chinese character', () => {
  const { t, AppI18n } = loadPage({ language: 'en-US' });
  const phrases = Object.keys(AppI18n.exact);
  assert.equal(phrases.length, 287);
  for (const phrase of phrases) {
    const english = t(phrase);
    assert.equal(english, AppI18n.exact[phrase], phrase);
    assert.ok(english.trim() !== '' && !HAN.test(english), `${phrase} -> ${english}`);
  }
  // Labels are given without a final stop.
  for (const label of ['登录', '项目列表', '加载更多', '上传中', '检测中', '不可用']) assert.doesNotMatch(t(label), /\.$/);
});

// One text per sentence template, in list order, and what it reads in English.
const TEMPLATE_SAMPLES = [
  ['读取相机曝光失败（timeout），不能执行视频录制模式（结构光条纹需要 16FPS）。',
    'Failed to read the camera exposure (timeout). Video recording mode cannot run: the structured-light pattern needs 16 FPS.'],
  ['相机曝光过高（80.000ms），最高只能达到 12.500FPS，无法支持结构光条纹所需的 16FPS，不能执行视频录制模式。请将曝光调整到 62.5ms 以内。', null],
  ['相机曝光无效（-1.000ms），无法支持结构光条纹所需的 16FPS，不能执行视频录制模式。', null],
  ['仍有 3 个未上传单元，清空会丢失数据，请二次确认', '3 units are not uploaded yet. Clearing will lose data; confirm again.'],
  ['磁盘空间不足：需要 1.5 GiB（含预留 1.0 GiB、历史待处理 raw 0.2 GiB / mp4 0.3 GiB），可用 0.5 GiB', null],
  ['图片采集部分完成：1 台相机失败，其余相机的编码和上传将在后台继续',
    'Image capture partly completed: 1 camera(s) failed. Encoding and uploading for the other cameras continue in the background.'],
  ['主动录制部分完成：2 台相机失败，其余相机的编码和上传将在后台继续',
    'Recording partly completed: 2 camera(s) failed. Encoding and uploading for the other cameras continue in the background.'],
  ['单帧预览失败：此相机不在线，请刷新设备列表', 'Single-frame preview failed: This camera is offline. Refresh the device list.'],
  ['投影仪 2 图案序号 5 取帧失败：', 'Projector 2, pattern index 5: frame capture failed: '],
  ['编码失败：ffmpeg exited', 'Encoding failed: ffmpeg exited'],
  ['上传已暂停：auth', 'Uploads paused: auth'],
  ['device-location 记录失败：HTTP 500', 'Device-location record failed: HTTP 500'],
  ['采集进度 7% · 待编码 1 · 待上传 0 · 已上传 0 · 失败 0', null],
  ['待编码 0 · 待上传 0 · 已上传 0 · 失败 0', 'To encode 0 · To upload 0 · Uploaded 0 · Failed 0'],
  ['有 2 个单元等待上传，1 个失败单元可重试', '2 units waiting to upload, 1 failed units can be retried'],
  ['有 4 个已编码单元等待上传', '4 encoded units are waiting to upload'],
  ['有 5 个失败单元，可重试', '5 failed units can be retried'],
  ['有 3 个已上传单元的采集位置尚未登记', '3 uploaded units are waiting for their capture location to be registered'],
  ['有 2 个单元的采集被中断，无法重试，可丢弃', '2 units were interrupted while being captured: they cannot be retried, only discarded'],
  ['积压 0 B', 'Backlog 0 B'],
  ['任务用时 53s', 'Task time 53s'],
  ['采集进度 100%', 'Capture progress 100%'],
  ['登录并选择采集项目，进入设备控制与采集流程。', null],
  ['没有账号？请先到 Zanthore 渲染端应用注册', 'No account? Register in the Zanthore rendering application.'],
  ['上一次主动采集结果尚未上传，继续采集会放弃当前结果。', null],
  ['正在采集中，采集过程保证相机的稳定性，不要遮挡相机的采集画面', null],
  ['图片采集完成，点击确定后采集结果将自动加入上传队列', null],
  ['主动录制完成，点击确定后采集结果将自动加入上传队列', null],
  ['受控采集完成，正在自动上传文件...', null],
  ['无法连接云端服务，请检查网络或服务地址（https://api.example）', null],
  ['请求失败(502)', 'Request failed (502)'],
  ['相机名称：Cam A · 已连接', 'Camera: Cam A · Connected'],
  ['相机名称：Cam B · 未连接', 'Camera: Cam B · Disconnected'],
  ['成功设备数: 2', 'Devices succeeded: 2'],
  ['失败设备数: 1', 'Devices failed: 1'],
  ['采集文件数: 48', 'Captured files: 48'],
  ['视频文件数: 2', 'Video files: 2'],
  ['采集视频数: 3', 'Captured videos: 3'],
  ['投影仪 1: 图片视频已生成', 'Projector 1: image video generated'],
  ['投影仪 2: 视频与缩略图已生成', 'Projector 2: video and thumbnail generated'],
  ['采集结果不完整：预期 2 个投影结果，实际 videos=1, zips=0', 'Incomplete capture result: expected 2 projector results; videos=1, zips=0'],
  ['已上传 6 个文件 · 已通知控制端', 'Uploaded 6 files · Controller notified'],
  ['已完成 2/3 个视频上传。', 'Completed 2/3 video uploads.'],
  ['正在上传第 2/3 个视频', 'Uploading video 2/3'],
  ['已上传 3/3 个视频。', 'Uploaded 3/3 videos.'],
  ['受控采集上传失败：network error', 'Controlled capture upload failed: network error'],
  ['终止采集失败：camera busy', 'Failed to cancel capture: camera busy'],
  ['采集失败：disk full', 'Capture failed: disk full'],
  ['相机连接失败：timeout', 'Camera connection failed: timeout'],
  ['上传失败：HTTP 403', 'Upload failed: HTTP 403'],
  ['自动曝光失败：no frames', 'Auto exposure failed: no frames'],
  ['实时预览恢复失败：closed', 'Live preview recovery failed: closed'],
  ['MQTT协议不匹配：v2', 'MQTT protocol mismatch: v2'],
  ['PC受控采集中 40%', 'PC controlled capture in progress 40%'],
  ['已加载 10 / 17，下滑继续加载', 'Loaded 10 of 17 · scroll for more'],
  ['项目已全部加载，共 17 个', 'All 17 projects loaded'],
  ['发现 3 台相机', 'Found 3 cameras'],
  ['已完成 2 台相机准备', 'Prepared 2 cameras'],
  ['共 17 个项目，已加载 10 个', '10 of 17 projects loaded'],
  ['图片采集完成，成功 2 台，失败 0 台，共 4 个视频文件。', 'Image capture completed: 2 succeeded, 0 failed, 4 video files.'],
  ['主动录制完成，成功 2 台，失败 1 台，共 6 个文件。', 'Recording completed: 2 succeeded, 1 failed, 6 files.'],
  ['发现新版本 v1.2.3\n\n更新内容：\n', 'New version v1.2.3 available\n\nWhat\'s new:\n'],
  ['发现强制更新版本 v2.0.0，即将自动升级', 'Mandatory update v2.0.0 found. Upgrading automatically...'],
  ['强制更新 v2.0.0 将在当前的采集或录制结束后自动安装',
    'Mandatory update v2.0.0 will be installed automatically once the current capture or recording has ended'],
  ['检查更新失败：offline', 'Failed to check for updates: offline'],
  ['更新失败：disk full', 'Update failed: disk full'],
  ['重启失败：exec failed', 'Restart failed: exec failed'],
  ['请勿遮挡相机画面', 'Do not block the camera view'],
];

test('a sample of every sentence template reads in English, numbers kept', () => {
  const { t, AppI18n } = loadPage({ language: 'en-US' });
  assert.equal(AppI18n.replacements.length, 87);
  assert.equal(TEMPLATE_SAMPLES.length, 68);
  TEMPLATE_SAMPLES.forEach(([source, expected], index) => {
    const english = t(source);
    const label = `template ${index + 1}: ${source}`;
    if (expected !== null) assert.equal(english, expected, label);
    assert.ok(!HAN.test(english), `${label} -> ${english}`);
    for (const number of source.match(/-?\d+(\.\d+)?/g) || []) assert.ok(english.includes(number), `${label} keeps ${number}`);
    // The sample is this template's: it matches its own pattern.
    const pattern = AppI18n.replacements[index][0];
    assert.ok(new RegExp(pattern.source).test(source), label);
  });
});

test('word fallbacks translate the commonest words of texts no template covers', () => {
  const { t } = loadPage({ language: 'en-US' });
  assert.equal(t('第 3 个'), 'item 3');
  assert.equal(t('投影仪错误'), 'projectorerror');
  assert.equal(t('无法上传'), 'Unable to upload');
  // A mixed text comes out mixed; what no table covers stays.
  assert.equal(t('相机温度'), 'camera温度');
});
