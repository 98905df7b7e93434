// Texts and decisions of the pipeline panel drawn from a pipeline status: phase, units, progress,
// backlog, whether a new capture may start, the prompt and task durations. They touch no document,
// never fail, take null for "no status yet", and are published as globals of the page.
(function (global) {
  'use strict';

  const PHASE_TEXTS = Object.freeze({
    capturing: '采集中',
    encoding: '编码中',
    uploading: '上传中',
    paused_auth: '登录已过期，上传已暂停',
    paused_env: '服务器环境不一致，上传已暂停',
    idle: '管线空闲',
  });
  const UNKNOWN_PHASE_TEXT = '管线状态未知';
  const KIB = 1024;
  const BYTE_UNITS = Object.freeze([[KIB * KIB * KIB, ' GiB'], [KIB * KIB, ' MiB'], [KIB, ' KiB']]);

  function count(status, key) {
    const value = status && typeof status === 'object' ? Number(status[key]) : 0;
    return Number.isFinite(value) && value > 0 ? value : 0;
  }

  function phaseOf(status) {
    const phase = status && typeof status === 'object' ? status.phase : undefined;
    return phase === undefined || phase === null ? 'idle' : String(phase);
  }

  // Each unit once. A unit whose upload failed is counted by the status both as waiting for upload
  // and as failed, a unit whose encoding failed only as failed; the record tells apart only the
  // encoding failures whose capture was interrupted (their frames are gone, so no retry helps), so
  // the other failed ones are taken as upload failures as far as the waiting count allows (exact
  // unless units wait for upload while others failed to encode). An uploaded unit is done once the
  // service has registered its capture location; until then it is outstanding.
  function pipelineUnitCounts(status) {
    const encode = count(status, 'pendingEncode');
    const pendingUpload = count(status, 'pendingUpload');
    const failed = count(status, 'failed');
    const interrupted = Math.min(count(status, 'interrupted'), failed);
    const retryable = failed - interrupted;
    const unregistered = Math.min(count(status, 'unregistered'), count(status, 'uploaded'));
    const uploaded = count(status, 'uploaded') - unregistered;
    const waiting = pendingUpload - Math.min(pendingUpload, retryable);
    return {
      encode, waiting, failed, retryable, interrupted, unregistered, uploaded, outstanding: encode + waiting + failed + unregistered,
    };
  }

  // An idle pipeline with units left over says what they wait for.
  function pipelinePhaseText(status) {
    const phase = phaseOf(status);
    if (phase === 'idle') {
      const units = pipelineUnitCounts(status);
      if (units.encode > 0) return '等待编码';
      if (units.waiting > 0) return '等待上传';
      if (units.retryable > 0) return '有失败单元待重试';
      if (units.interrupted > 0) return '有采集中断的单元待丢弃';
      if (units.unregistered > 0) return '采集位置待登记';
    }
    return Object.prototype.hasOwnProperty.call(PHASE_TEXTS, phase) ? PHASE_TEXTS[phase] : UNKNOWN_PHASE_TEXT;
  }

  function pipelineProgressPercent(status) {
    const { uploaded, outstanding } = pipelineUnitCounts(status);
    const total = uploaded + outstanding;
    if (total === 0) return 100;
    return Math.min(100, Math.max(0, Math.round((uploaded / total) * 100)));
  }

  function formatPendingBytes(bytes) {
    const value = Number(bytes);
    if (!Number.isFinite(value) || value <= 0) return '0 B';
    for (const [size, unit] of BYTE_UNITS) {
      if (value >= size) return String(Number((value / size).toFixed(1))) + unit;
    }
    return Math.round(value) + ' B';
  }

  function canStartNewCapture(status) {
    if (!status || typeof status !== 'object') return true;
    if (status.active === false) return false;
    const phase = phaseOf(status);
    if (phase === 'encoding' || phase === 'uploading') return true;
    return count(status, 'pendingUpload') === 0 && count(status, 'failed') === 0;
  }

  function resumeUploadPrompt(status) {
    if (!status || typeof status !== 'object') return '';
    const phase = phaseOf(status);
    if (phase === 'paused_auth') return '登录已过期，请重新登录后再上传';
    if (phase === 'paused_env') return '服务器地址与上次会话不一致，请切换回原服务器后再上传';
    // The status's own counts: a failed upload waits for upload too (resuming the upload sends it
    // again), so it is in both numbers of the sentence, and both read true. An interrupted capture
    // is no unit to retry: interruptedCapturePrompt says what it is.
    const pendingUpload = count(status, 'pendingUpload');
    const { retryable, unregistered } = pipelineUnitCounts(status);
    if (pendingUpload > 0 && retryable > 0) return `有 ${pendingUpload} 个单元等待上传，${retryable} 个失败单元可重试`;
    if (pendingUpload > 0) return `有 ${pendingUpload} 个已编码单元等待上传`;
    if (retryable > 0) return `有 ${retryable} 个失败单元，可重试`;
    if (unregistered > 0) return `有 ${unregistered} 个已上传单元的采集位置尚未登记`;
    return '';
  }

  // Units whose capture (or encoding) was cut off, by a kill of the program say, before their frames
  // were whole: they can only be discarded.
  function interruptedCapturePrompt(status) {
    const { interrupted } = pipelineUnitCounts(status);
    return interrupted > 0 ? `有 ${interrupted} 个单元的采集被中断，无法重试，可丢弃` : '';
  }

  function pipelineCountsText(status) {
    return `待编码 ${count(status, 'pendingEncode')} · 待上传 ${count(status, 'pendingUpload')} · ` +
      `已上传 ${count(status, 'uploaded')} · 失败 ${count(status, 'failed')}`;
  }

  function finiteOrZero(value) {
    const number = Number(value);
    return Number.isFinite(number) ? number : 0;
  }

  function formatSeconds(ms) {
    return Math.round(Math.max(0, finiteOrZero(ms)) / 1000) + 's';
  }

  function formatProgressDuration(elapsedMs, percent) {
    const share = Math.min(100, Math.max(0, finiteOrZero(percent)));
    if (share === 0) return '-/-';
    const elapsed = Math.max(0, finiteOrZero(elapsedMs));
    return `${Math.round(elapsed / 1000)}/${Math.round((elapsed * 100) / share / 1000)}s`;
  }

  global.pipelineUnitCounts = pipelineUnitCounts;
  global.pipelinePhaseText = pipelinePhaseText;
  global.pipelineProgressPercent = pipelineProgressPercent;
  global.formatPendingBytes = formatPendingBytes;
  global.canStartNewCapture = canStartNewCapture;
  global.resumeUploadPrompt = resumeUploadPrompt;
  global.interruptedCapturePrompt = interruptedCapturePrompt;
  global.pipelineCountsText = pipelineCountsText;
  global.formatSeconds = formatSeconds;
  global.formatProgressDuration = formatProgressDuration;
})(typeof window !== 'undefined' ? window : globalThis);
