'use strict';
// The pipeline panel's texts and decisions, in both languages where the operator reads them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page-context.js');

const page = loadPage();
const en = loadPage({ language: 'en-US' });

test('the phase texts, idle for no phase and unknown for anything else', () => {
  const cases = [
    ['capturing', '采集中', 'Capturing'], ['encoding', '编码中', 'Encoding'], ['uploading', '上传中', 'Uploading'],
    ['paused_auth', '登录已过期，上传已暂停', 'Sign-in expired. Uploads paused.'],
    ['paused_env', '服务器环境不一致，上传已暂停', 'Server environment changed. Uploads paused.'],
    ['idle', '管线空闲', 'Pipeline idle'], [undefined, '管线空闲', 'Pipeline idle'], ['toString', '管线状态未知', 'Pipeline status unknown'],
    ['other', '管线状态未知', 'Pipeline status unknown'],
  ];
  for (const [phase, zh, english] of cases) {
    assert.equal(page.pipelinePhaseText({ phase }), zh, String(phase));
    assert.equal(en.t(page.pipelinePhaseText({ phase })), english, String(phase));
  }
  assert.equal(page.pipelinePhaseText(null), '管线空闲');
});

test('each unit once, and an idle pipeline with units left says what they wait for', () => {
  // [status, {encode, waiting, failed, uploaded, outstanding}, phase text, English]
  const cases = [
    [{ phase: 'idle', pendingUpload: 4, failed: 4 }, [0, 0, 4, 0, 4], '有失败单元待重试', 'Failed units are waiting for a retry'],
    [{ phase: 'idle', pendingUpload: 6, failed: 4, uploaded: 1 }, [0, 2, 4, 1, 6], '等待上传', 'Waiting to upload'],
    [{ phase: 'idle', pendingEncode: 2, failed: 1 }, [2, 0, 1, 0, 3], '等待编码', 'Waiting to encode'],
    // Interrupted units failed their encoding: only the other failed units wait for upload too.
    [{ phase: 'idle', pendingUpload: 2, failed: 3, interrupted: 2 }, [0, 1, 3, 0, 4], '等待上传', 'Waiting to upload'],
    [{ phase: 'idle', failed: 2, interrupted: 2 }, [0, 0, 2, 0, 2], '有采集中断的单元待丢弃', 'Units of interrupted captures are waiting to be discarded'],
    [{ phase: 'uploading', pendingUpload: 3 }, [0, 3, 0, 0, 3], '上传中', 'Uploading'],
    [{ phase: 'idle', uploaded: 5 }, [0, 0, 0, 5, 0], '管线空闲', 'Pipeline idle'],
    [{ phase: 'idle', pendingUpload: -2, failed: 'x' }, [0, 0, 0, 0, 0], '管线空闲', 'Pipeline idle'],
    [null, [0, 0, 0, 0, 0], '管线空闲', 'Pipeline idle'],
  ];
  for (const [status, units, zh, english] of cases) {
    const counted = page.pipelineUnitCounts(status);
    assert.deepEqual([counted.encode, counted.waiting, counted.failed, counted.uploaded, counted.outstanding], units, JSON.stringify(status));
    assert.equal(page.pipelinePhaseText(status), zh, JSON.stringify(status));
    assert.equal(en.t(page.pipelinePhaseText(status)), english, JSON.stringify(status));
  }
});

test('an uploaded unit whose location is not registered yet is not done, and an idle pipeline says so', () => {
  const status = { phase: 'idle', uploaded: 4, unregistered: 3 };
  const counted = page.pipelineUnitCounts(status);
  assert.deepEqual([counted.unregistered, counted.uploaded, counted.outstanding], [3, 1, 3]);
  assert.equal(page.pipelineProgressPercent(status), 25);
  assert.equal(page.pipelinePhaseText(status), '采集位置待登记');
  assert.equal(en.t(page.pipelinePhaseText(status)), 'Capture locations waiting to be registered');
  assert.equal(page.resumeUploadPrompt(status), '有 3 个已上传单元的采集位置尚未登记');
  assert.equal(en.t(page.resumeUploadPrompt(status)), '3 uploaded units are waiting for their capture location to be registered');
  // Never more than were uploaded; an older program's status has no such count.
  assert.equal(page.pipelineUnitCounts({ uploaded: 1, unregistered: 5 }).unregistered, 1);
  assert.equal(page.pipelineUnitCounts({ uploaded: 2 }).uploaded, 2);
  assert.equal(page.pipelinePhaseText({ phase: 'idle', pendingUpload: 1, uploaded: 1, unregistered: 1 }), '等待上传');
});

test('the percentage counts uploaded units among all units, each once', () => {
  const cases = [
    [{ uploaded: 1, pendingUpload: 3 }, 25], [{ uploaded: 8, failed: 2 }, 80], [{ uploaded: 3, pendingEncode: 1 }, 75],
    [{ uploaded: 1, pendingUpload: 1, failed: 1 }, 50],
    [{ uploaded: 200, pendingUpload: 1 }, 100], [{ uploaded: -5, pendingUpload: -2 }, 100], [{}, 100], [null, 100],
    [{ uploaded: 0, failed: 4 }, 0], [{ uploaded: '2', pendingUpload: null, failed: 'x' }, 100],
  ];
  for (const [status, percent] of cases) assert.equal(page.pipelineProgressPercent(status), percent, JSON.stringify(status));
});

test('bytes in binary units with one decimal dropped when it is zero', () => {
  const cases = [[0, '0 B'], [-1, '0 B'], [Number.NaN, '0 B'], ['x', '0 B'], [null, '0 B'], [512, '512 B'], [1023.6, '1024 B'],
    [1024, '1 KiB'], [1536, '1.5 KiB'], [24 * 1024 ** 2, '24 MiB'], [15.2 * 1024 ** 3, '15.2 GiB']];
  for (const [bytes, text] of cases) assert.equal(page.formatPendingBytes(bytes), text, String(bytes));
});

test('a new capture may start unless a stopped backlog is there', () => {
  const cases = [
    [null, true], [{ active: false }, false], [{ active: true, phase: 'idle' }, true], [{ active: true, pendingUpload: 2 }, false],
    [{ active: true, failed: 1 }, false], [{ active: true, phase: 'uploading', pendingUpload: 2 }, true],
    [{ active: true, phase: 'encoding', pendingUpload: 2 }, true], [{ active: true, phase: 'paused_auth', pendingUpload: 1 }, false],
  ];
  for (const [status, allowed] of cases) assert.equal(page.canStartNewCapture(status), allowed, JSON.stringify(status));
});

test('the prompt and the counts line, in both languages', () => {
  const cases = [
    // The status's counts as they are: failed uploads are among the units waiting for upload.
    [{ pendingUpload: 3, failed: 2 }, '有 3 个单元等待上传，2 个失败单元可重试', '3 units waiting to upload, 2 failed units can be retried'],
    [{ pendingUpload: 2, failed: 2 }, '有 2 个单元等待上传，2 个失败单元可重试', '2 units waiting to upload, 2 failed units can be retried'],
    [{ pendingUpload: 3 }, '有 3 个已编码单元等待上传', '3 encoded units are waiting to upload'],
    [{ failed: 2 }, '有 2 个失败单元，可重试', '2 failed units can be retried'],
    [{ phase: 'paused_auth', pendingUpload: 3 }, '登录已过期，请重新登录后再上传', 'Sign-in expired. Sign in again to resume uploads.'],
    [{ phase: 'paused_env' }, '服务器地址与上次会话不一致，请切换回原服务器后再上传',
      'The server endpoint differs from the previous session. Switch back before uploading.'],
    [{ phase: 'idle' }, '', ''], [null, '', ''],
  ];
  for (const [status, zh, english] of cases) {
    assert.equal(page.resumeUploadPrompt(status), zh, JSON.stringify(status));
    assert.equal(en.t(page.resumeUploadPrompt(status)), english, JSON.stringify(status));
  }
  const counts = page.pipelineCountsText({ pendingEncode: 1, pendingUpload: 2, uploaded: 3, failed: -4 });
  assert.equal(counts, '待编码 1 · 待上传 2 · 已上传 3 · 失败 0');
  assert.equal(en.t(counts), 'To encode 1 · To upload 2 · Uploaded 3 · Failed 0');
  assert.equal(page.pipelineCountsText(null), '待编码 0 · 待上传 0 · 已上传 0 · 失败 0');
});

test('seconds and the progress duration', () => {
  for (const [ms, text] of [[0, '0s'], [120000, '120s'], [999, '1s'], [-5000, '0s'], ['x', '0s']]) assert.equal(page.formatSeconds(ms), text, String(ms));
  const cases = [[[60000, 50], '60/120s'], [[30000, 25], '30/120s'], [[1000, 100], '1/1s'], [[1000, 0], '-/-'], [[Number.NaN, 50], '0/0s'],
    [[1000, 'x'], '-/-'], [[1000, 250], '1/1s']];
  for (const [args, text] of cases) assert.equal(page.formatProgressDuration(...args), text, args.join(','));
});
