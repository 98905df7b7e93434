// The capture run: starting it, its progress, the controlled photo and the end of a run.

// ---- Capture run and progress -----------------------------------------------------------------

const VIDEO_UNIT_ASSUMED_MS = 15000;
const CAPTURE_TITLE = '采集任务';
const CONTROLLED_CAPTURE_TITLE = '受控采集任务';
const CAPTURE_DEFAULT_MESSAGE = '正在采集中，采集过程保证相机的稳定性，不要遮挡相机的采集画面';
const CONTROLLED_END_TEXTS = Object.freeze({
  completed: '受控采集完成，编码和上传将在后台继续',
  failed: '受控采集失败，请检查 PC 端状态后重试。',
  cancelled: '受控采集已终止，本次结果不会上传',
});

// A capture of this page that ended because another page entered a project or left the workspace:
// the program kept the units it had finished and dropped the unfinished ones.
const CAPTURE_ENDED_ELSEWHERE_TEXTS = Object.freeze({
  moved: '另一个页面已进入其他项目，本页的采集已结束：已采集完成的单元会保留，待重新进入本项目后继续编码和上传；未完成的单元已丢弃。',
  taken: '另一个页面已进入本项目，本页的采集已结束：已采集完成的单元会保留并在后台上传，未完成的单元已丢弃。',
  left: '另一个页面已离开程序的工作区，本页的采集已结束：已采集完成的单元会保留并在后台上传，未完成的单元已丢弃。',
  ended: '另一个页面已结束程序的上传会话，本页的采集已结束。',
});

function showCaptureEndedElsewhere(why) {
  const known = Object.prototype.hasOwnProperty.call(CAPTURE_ENDED_ELSEWHERE_TEXTS, why) ? why : 'moved';
  renderFinalCaptureModal(CAPTURE_ENDED_ELSEWHERE_TEXTS[known]);
  state.captureEndedElsewhere = known;
}

function createEmptyCaptureWorkflow(mode) {
  return { active: true, mode: mode === 'image' ? 'image' : 'video', deviceResults: [], failedDeviceResults: [], completed: false };
}

function resetCaptureWorkflow() {
  state.captureWorkflow = { ...createEmptyCaptureWorkflow(getCaptureMode()), active: false };
  state.captureFailedByDeviceId = {};
  hideCaptureLoadingModal({ force: true });
  updateRecordingControls();
  updateCameraControls();
}

function completeCaptureWorkflow(workflow) {
  if (workflow.deviceResults.length === 0) throw new Error('所有参与采集设备均采集失败');
  workflow.completed = true;
  workflow.active = false;
  return workflow;
}

function hideCaptureLoadingModal({ force = false } = {}) {
  if (state.captureLoadingModalLocked && !force) return;
  state.captureLoadingModalLocked = false;
  state.captureEndedElsewhere = null;
  hideModal(els.captureLoadingModal);
}

function renderCaptureLoadingModal({ open = true, locked = true, loading = true, confirmVisible = false, cancelVisible = false,
  title = CAPTURE_TITLE, message = CAPTURE_DEFAULT_MESSAGE, failures = [] } = {}) {
  if (!open) {
    hideCaptureLoadingModal({ force: true });
    return;
  }
  state.captureEndedElsewhere = null;
  if (els.captureLoadingTitle) els.captureLoadingTitle.textContent = title;
  if (els.captureLoadingMessage) els.captureLoadingMessage.textContent = message;
  state.captureModalFailures = failures;
  renderCaptureFailures();
  if (els.captureLoadingSpinner) els.captureLoadingSpinner.classList.toggle('hidden', !loading);
  if (els.captureCancelBtn) {
    els.captureCancelBtn.classList.toggle('hidden', !cancelVisible);
    els.captureCancelBtn.disabled = state.captureCancelBusy;
    els.captureCancelBtn.textContent = state.captureCancelBusy ? '正在终止...' : '终止采集';
  }
  if (els.captureLoadingConfirmBtn) els.captureLoadingConfirmBtn.classList.toggle('hidden', !confirmVisible);
  state.captureLoadingModalLocked = locked;
  if (els.captureLoadingModal) showModal(els.captureLoadingModal);
}

function renderFinalCaptureModal(message, title = CAPTURE_TITLE, failures = []) {
  renderCaptureLoadingModal({ locked: false, loading: false, confirmVisible: true, cancelVisible: false, title, message, failures });
}

// The devices that failed in a run, under the modal's message: each name as written and the
// program's reason in the active language (drawn again when the language changes).
function renderCaptureFailures() {
  const list = els.captureLoadingDetails;
  if (!list) return;
  const failures = Array.isArray(state.captureModalFailures) ? state.captureModalFailures : [];
  list.innerHTML = failures.map((failure) =>
    `<li data-i18n-skip><span class="failure-name">${escapeHtml(failure.name)}</span>${nameSeparator()}` +
    `<span class="failure-reason">${escapeHtml(deviceFailureText(failure.error) || translateText(UNKNOWN_ERROR_TEXT))}</span></li>`).join('');
  list.classList.toggle('hidden', failures.length === 0);
}

function nameSeparator() {
  const layer = languageLayer();
  return layer && layer.getLanguage() !== 'zh-CN' ? ': ' : '：';
}

// The end of a run in which some devices failed and others succeeded.
function partialCaptureMessage(mode, failedCount) {
  return (mode === 'image' ? '图片采集部分完成' : '主动录制部分完成') +
    `：${failedCount} 台相机失败，其余相机的编码和上传将在后台继续`;
}

function progressPercent(completed, total, fraction = 0) {
  const whole = Number(total);
  if (!(whole > 0)) return 0;
  const done = Math.max(0, Number(completed) || 0);
  const part = Math.min(1, Math.max(0, Number(fraction) || 0));
  return Math.min(100, Math.max(0, Math.floor((done + part) / whole * 100)));
}

function activeCaptureProgressPercent(now = Date.now()) {
  let fraction = 0;
  const start = state.runtime.captureProgressCurrentUnitStartedAtMs;
  if (state.runtime.captureProgressMode === 'video' && typeof start === 'number' && Number.isFinite(start)) {
    fraction = Math.min(1, Math.max(0, now - start) / VIDEO_UNIT_ASSUMED_MS);
  }
  return progressPercent(state.runtime.captureProgressCompletedUnits, state.runtime.captureProgressTotalUnits, fraction);
}

function pipelineHasBacklog(status) {
  return pipelineCount(status, 'pendingEncode') > 0 || pipelineCount(status, 'pendingUpload') > 0;
}

function renderActiveCaptureProgress(now = Date.now()) {
  if (!(state.captureWorkflow && state.captureWorkflow.active) || !state.runtime.captureProgressActive) return;
  const percent = activeCaptureProgressPercent(now);
  const duration = state.captureTaskStartedAtMs === null ? '-/-' : formatProgressDuration(now - state.captureTaskStartedAtMs, percent);
  const backlog = pipelineHasBacklog(state.pipeline) ? ' · ' + pipelineCountsText(state.pipeline) : '';
  renderCaptureLoadingModal({ cancelVisible: true, message: `采集进度 ${percent}% · ${duration}${backlog}` });
}

function controlledCaptureEndStatusText(phase) {
  return Object.prototype.hasOwnProperty.call(CONTROLLED_END_TEXTS, phase) ? CONTROLLED_END_TEXTS[phase] : '';
}

async function releasePreviewForControlledPhotoIfNeeded() {
  if (!state.previewStreamActive || state.controlledPhotoPreviewReleasePending) return;
  state.controlledPhotoPreviewReleasePending = true;
  try {
    await stopLivePreview({ clearImage: false });
    renderDevices();
    log('进入受控采集，已停止预览并交出当前相机');
  } catch (error) {
    log('Stop preview for controlled capture failed: ' + getErrorMessage(error));
  } finally {
    state.controlledPhotoPreviewReleasePending = false;
  }
}

function renderControlledPhotoCaptureModal(phaseChanged) {
  if (state.captureWorkflow && state.captureWorkflow.active) return;
  if (state.runtime.controlledPhotoActive) {
    if (state.runtime.controlledPhotoPhase === 'cancelling') {
      renderCaptureLoadingModal({ title: CONTROLLED_CAPTURE_TITLE, message: '正在终止受控采集...' });
    } else {
      const percent = progressPercent(state.runtime.controlledPhotoCapturedCount, state.runtime.controlledPhotoExpectedCount);
      renderCaptureLoadingModal({ title: CONTROLLED_CAPTURE_TITLE, cancelVisible: true, message: `采集进度 ${percent}%` });
    }
    return;
  }
  const end = controlledCaptureEndStatusText(state.runtime.controlledPhotoPhase);
  if (phaseChanged && end) {
    if (state.runtime.controlledPhotoPhase === 'cancelled') state.captureCancelBusy = false;
    renderFinalCaptureModal(end, CONTROLLED_CAPTURE_TITLE);
  }
}

// The capture step of every poll, after the runtime was mirrored. A camera that the running batch
// found gone is shown lost at once, while the run goes on; `lostBefore` holds the ones the previous
// poll saw, so that a camera marked back since is not marked lost again by the same run's list.
async function syncCaptureFromRuntime({ progressWasActive, lostBefore = [], now = Date.now() } = {}) {
  if (!progressWasActive && state.runtime.captureProgressActive) {
    beginCaptureTask(now);
  }
  for (const id of state.runtime.captureProgressLostDeviceIds) if (!lostBefore.includes(id)) markCameraLost(id);
  const phase = state.runtime.controlledPhotoPhase;
  const phaseChanged = phase !== state.lastControlledPhotoPhase;
  if (state.runtime.controlledPhotoActive) {
    releasePreviewForControlledPhotoIfNeeded();
    updateStatus(`PC受控采集中 ${progressPercent(state.runtime.controlledPhotoCapturedCount, state.runtime.controlledPhotoExpectedCount)}%`);
  } else if (phaseChanged) {
    const end = controlledCaptureEndStatusText(phase);
    if (end) updateStatus(end);
  }
  renderControlledPhotoCaptureModal(phaseChanged);
  renderActiveCaptureProgress(now);
  state.lastControlledPhotoPhase = phase;
  if (!state.runtime.controlledPhotoActive && phaseChanged && phase === 'completed') {
    await syncCapturePipelineStatus({ silent: true });
    openTaskPanel();
  }
  updateRecordingControls();
}

function reconcileBatchCaptureDeviceResults(requestedIds, results, mode, expectedProjectorCount) {
  const requested = requestedIds.map(trimmedId);
  const byId = new Map();
  for (const result of Array.isArray(results) ? results : []) {
    const id = trimmedId(result && result.deviceId);
    if (!requested.includes(id)) {
      log('Batch capture ignored unknown device result: ' + (id === '' ? '<empty>' : id));
      continue;
    }
    if (byId.has(id)) {
      log('Batch capture ignored duplicate device result: ' + id);
      continue;
    }
    byId.set(id, result);
  }
  const list = (value) => (Array.isArray(value) ? value : []);
  return requested.map((id) => {
    const result = byId.get(id);
    if (!result) {
      return { deviceId: id, deviceName: getSamplingDeviceDisplayName(id), mode, videos: [], images: [], zips: [], error: '后端未返回该设备的采集结果' };
    }
    const deviceName = result.deviceName ? String(result.deviceName) : getSamplingDeviceDisplayName(id);
    const locationId = result.locationId;
    const rowMode = result.mode || mode;
    const hasError = result.error !== undefined && result.error !== null && String(result.error) !== '';
    if (hasError) return { deviceId: id, deviceName, mode: rowMode, locationId, videos: [], images: [], zips: [], error: String(result.error) };
    const videos = list(result.videos);
    const zips = list(result.zips);
    if (videos.length !== expectedProjectorCount || (mode === 'image' && zips.length !== expectedProjectorCount)) {
      return {
        deviceId: id, deviceName, mode: rowMode, locationId, videos: [], images: [], zips: [],
        error: `采集结果不完整：预期 ${expectedProjectorCount} 个投影结果，实际 videos=${videos.length}, zips=${zips.length}`,
      };
    }
    return { deviceId: id, deviceName, mode: rowMode, locationId, videos, images: list(result.images), zips };
  });
}

function renderCaptureWorkflowSummary(workflow) {
  const videos = workflow.deviceResults.reduce((sum, device) => sum + device.videos.length, 0);
  const parts = [
    workflow.mode === 'image' ? '图片采集完成' : '主动录制完成',
    `成功设备数: ${workflow.deviceResults.length}`,
    `失败设备数: ${workflow.failedDeviceResults.length}`,
    `采集文件数: ${videos}`,
  ];
  for (const device of workflow.deviceResults) parts.push(`${device.samplingDeviceName || device.samplingDeviceId}: ${device.videos.length} 个视频文件`);
  for (const device of workflow.failedDeviceResults) {
    parts.push(`${device.samplingDeviceName || device.samplingDeviceId}: 失败 - ${device.error || '未知错误'}`);
  }
  const line = parts.join(' | ');
  log(line);
  return line;
}

function askUnuploadedCaptureAction() {
  const modal = els.unuploadedCaptureModal;
  if (!modal) return Promise.resolve('cancel');
  return new Promise((resolve) => {
    const answers = [[els.uploadUnuploadedCaptureBtn, 'upload'], [els.discardUnuploadedCaptureBtn, 'discard'], [els.unuploadedCaptureBackdrop, 'cancel']];
    const listeners = [];
    const finish = (answer) => {
      for (const [element, listener] of listeners) element.removeEventListener('click', listener);
      hideModal(modal);
      resolve(answer);
    };
    for (const [element, answer] of answers) {
      if (!element) continue;
      const listener = () => finish(answer);
      listeners.push([element, listener]);
      element.addEventListener('click', listener);
    }
    showModal(modal);
  });
}

async function resolveUnuploadedCaptureBeforeNewRun() {
  if (canStartNewCapture(state.pipeline)) return true;
  const answer = await askUnuploadedCaptureAction();
  if (answer === 'upload') {
    await resumePipelineUpload();
    return true;
  }
  if (answer === 'discard') {
    log('Discarded unuploaded capture pipeline data');
    await runPipelineAction(() => vrexCamera.clearCaptureCache('all', true));
    return true;
  }
  return false;
}

function readNumberField(element) {
  const value = Number(element ? element.value : Number.NaN);
  return Number.isFinite(value) ? value : 0;
}

async function runCaptureWorkflow() {
  const mode = getCaptureMode();
  await stopLivePreview({ clearImage: false });
  await waitForFrameIdle();
  const readiness = await requestAndSyncAppStatus();
  if (!readiness.canStartActiveCapture) throw pcNotReadyError('当前状态不允许开始采集', readiness);
  const devices = getSelectedSamplingDeviceIds();
  if (devices.length === 0) throw new Error('请先勾选至少一台参与采集的相机');
  const brightness = getProtocolBrightness();
  const imagePatternSettleMs = getImagePatternSettleMs();
  const imageIntervalMs = getImageIntervalMs();
  logCameraFlow('capture_workflow_start', `mode=${mode}, devices=${devices.length}, imagePatternSettleMs=${imagePatternSettleMs}, imageIntervalMs=${imageIntervalMs}`);
  const previousWorkflow = state.captureWorkflow;
  const workflow = createEmptyCaptureWorkflow(mode);
  state.captureWorkflow = workflow;
  // Cleared when the program refuses the run because another one holds its capture session.
  let sessionTaken = true;
  // The workspace of the run: once the operator has left it, the run's end is only logged.
  const epoch = workspaceEntryEpoch();
  let failure = null;
  let programAnswers = true;
  renderCaptureLoadingModal({ cancelVisible: true, message: '采集进度 0%' });
  updateRecordingControls();
  updateCameraControls();
  const projectorIds = readiness.projectorIds;
  log(`Active capture started: mode=${mode}, devices=${devices.length}, projectors=${projectorIds.length}`);
  try {
    const result = await vrexCamera.runBatchCaptureWorkflow({
      deviceIds: devices,
      mode,
      userId: getBusinessUserName(),
      projectId: projectIdText(state.selectedProject),
      projectorIds,
      brightness,
      fps: readNumberField(els.fpsInput),
      width: readNumberField(els.widthInput),
      height: readNumberField(els.heightInput),
      useHardwareEncoding: true,
      imagePatternSettleMs,
      imageIntervalMs,
    });
    if (workspaceLeftSince(epoch)) {
      log('Active capture ended after its workspace was left');
      return workflow;
    }
    state.captureBatchId = result && result.batchId ? String(result.batchId) : '';
    const rows = reconcileBatchCaptureDeviceResults(devices, result && result.devices, mode, projectorIds.length);
    const failures = [];
    for (const row of rows) {
      const name = row.deviceName || getSamplingDeviceDisplayName(row.deviceId);
      if (row.error) {
        const error = deviceFailureText(row.error);
        workflow.failedDeviceResults.push({ samplingDeviceId: row.deviceId, samplingDeviceName: name, error });
        failures.push({ name, error: row.error });
        state.captureFailedByDeviceId[row.deviceId] = row.error;
        log(`Active capture device failed: ${name} - ${error}`);
      } else {
        workflow.deviceResults.push({
          samplingDeviceId: row.deviceId, samplingDeviceName: name, locationId: row.locationId, mode: row.mode,
          videos: row.videos, images: row.images, zips: row.zips,
        });
        log('Active capture device completed: ' + name);
      }
    }
    if (workflow.deviceResults.length === 0) {
      const reason = workflow.failedDeviceResults.map((device) => `${device.samplingDeviceName}: ${device.error}`).join('；') ||
        translateText('所有参与采集设备均采集失败');
      workflow.active = false;
      updateRecordingControls();
      renderFinalCaptureModal(reason);
      log('Active capture failed: ' + reason);
      return workflow;
    }
    completeCaptureWorkflow(workflow);
    updateRecordingControls();
    renderCaptureWorkflowSummary(workflow);
    // Some devices failed: the end says which and why rather than the plain success text.
    if (failures.length > 0) renderFinalCaptureModal(partialCaptureMessage(mode, failures.length), CAPTURE_TITLE, failures);
    else renderFinalCaptureModal(mode === 'image' ? '图片采集完成，编码和上传将在后台继续' : '主动录制完成，编码和上传将在后台继续');
    const ok = workflow.deviceResults.length;
    const failed = workflow.failedDeviceResults.length;
    const videos = workflow.deviceResults.reduce((sum, device) => sum + device.videos.length, 0);
    const images = workflow.deviceResults.reduce((sum, device) => sum + device.images.length, 0);
    log('Capture completed. Local files are ready.');
    logCameraFlow('capture_workflow_completed', `mode=${mode}, devices=${ok}, failed=${failed}, files=${videos}, images=${images}`);
    log(mode === 'image' ? `图片采集完成，成功 ${ok} 台，失败 ${failed} 台，共 ${videos} 个视频文件。` : `主动录制完成，成功 ${ok} 台，失败 ${failed} 台，共 ${videos} 个文件。`);
    return workflow;
  } catch (refusal) {
    const error = await recordWordsOfRefusal(refusal);
    // A run that another page's entry or leaving ended loses its session: the page reads whose the
    // workspace is before it words the end, and tells that instead.
    if (!workspaceLeftSince(epoch) && CAPTURE_SESSION_ENDED_CODES.includes(errorCodeOf(error))) await readProgramWorkspace();
    const message = getErrorMessage(error);
    const cancelled = isCaptureCancelledError(error);
    logCameraFlow(cancelled ? 'capture_workflow_cancelled' : 'capture_workflow_error', 'error=' + encodeLogValue(message));
    workflow.active = false;
    updateRecordingControls();
    if (workspaceLeftSince(epoch)) {
      // Leaving ended it: the program keeps what was finished, and the operator asked for it.
      log('Active capture ended by leaving the workspace: ' + message);
      return workflow;
    }
    if (cancelled) {
      renderFinalCaptureModal('采集已终止，本次结果不会上传');
      log('Active capture cancelled by user');
      return workflow;
    }
    if (errorCodeOf(error) === CAPTURE_SESSION_BUSY_CODE) {
      // The run that holds the session is not this one: its record, its cancel, its modal and
      // the preparation it may rely on are left as they are.
      sessionTaken = false;
      if (state.captureWorkflow === workflow) state.captureWorkflow = previousWorkflow;
      if (state.runtime.controlledPhotoActive) renderControlledPhotoCaptureModal(false);
      else hideCaptureLoadingModal({ force: true });
      throw error;
    }
    // The run failed as a whole (the disk filled, say): its dialog ends with the reason. One that
    // was never this workspace's is the page's to show (the start says that it was moved).
    if (errorCodeOf(error) === CAPTURE_WORKSPACE_MISMATCH_CODE) hideCaptureLoadingModal({ force: true });
    else renderFinalCaptureModal(captureFailedText(error));
    failure = error;
  } finally {
    if (sessionTaken) {
      programAnswers = await releaseAfterCaptureRun();
      giveKeyboardNext(els.startRecordBtn);
    }
    updateRecordingControls();
    updateCameraControls();
    renderDevices();
  }
  // The program's own end fails its run as well (its clean-up leaves the broker session first).
  // A program that no longer answers once the run is over has ended: no capture failed, and the
  // page says that the program cannot be reached.
  if (!programAnswers) {
    hideCaptureLoadingModal({ force: true });
    log('Active capture ended with the program: ' + getErrorMessage(failure));
    return workflow;
  }
  if (errorCodeOf(failure) === CAPTURE_WORKSPACE_MISMATCH_CODE) throw failure;
  log('Active capture failed: ' + getErrorMessage(failure));
  return workflow;
}

// The end of a run whose broker session went: its page's own, or another page's way out.
const CAPTURE_SESSION_ENDED_CODES = Object.freeze(['mqtt.session_inactive', 'mqtt.session_lost']);

function captureFailedText(error) {
  return '采集失败：' + getErrorMessage(error);
}

// What every run that held the capture session does at its end, whatever its outcome. Gives
// whether the program still answers.
async function releaseAfterCaptureRun() {
  const runtime = await syncWorkspaceMqttRuntime({ silent: true }).catch(() => null);
  await syncCapturePipelineStatus({ silent: true });
  state.captureCancelBusy = false;
  setSamplingPrepared(false);
  try {
    await publishSelectedDevicesStatus({ reason: 'active_capture_released', force: true });
  } catch (error) {
    log('Reset prepared status after active capture failed: ' + getErrorMessage(error));
  }
  return runtime !== null;
}

async function onStartCaptureClick() {
  // One page starts at most one run: the start is taken before anything is awaited, so a second
  // click finds it taken.
  if (state.captureStarting || (state.captureWorkflow && state.captureWorkflow.active)) return;
  state.captureStarting = true;
  if (els.startRecordBtn) els.startRecordBtn.disabled = true;
  const epoch = workspaceEntryEpoch();
  try {
    getProtocolBrightness();
    const readiness = await requestAndSyncAppStatus();
    updateRecordingControls();
    if (!readiness.canStartActiveCapture) throw pcNotReadyError('当前状态不允许开始采集', readiness);
    if (!(await resolveUnuploadedCaptureBeforeNewRun())) return;
    resetCaptureWorkflow();
    await runCaptureWorkflow();
  } catch (error) {
    const message = getErrorMessage(error);
    log('Start active capture failed: ' + message);
    // The program holds another workspace than this page showed: the page shows so.
    if (errorCodeOf(error) === CAPTURE_WORKSPACE_MISMATCH_CODE && state.workspaceHeld) workspaceTakenAway('moved');
    // A refused start must be seen, not only logged; one that the operator's leaving ended is
    // not refused.
    if (!workspaceLeftSince(epoch)) showToast(() => getErrorMessage(error));
  } finally {
    state.captureStarting = false;
    updateRecordingControls();
  }
}

const CAPTURE_WORKSPACE_MISMATCH_CODE = 'capture.workspace_mismatch';

function captureRunInProgress() {
  return Boolean(state.captureWorkflow && state.captureWorkflow.active) || state.runtime.controlledPhotoActive;
}

// The capture the program runs now, whichever page started it: 'controlled', 'batch', '' for none,
// or 'unknown' when the program's record cannot be read. This page's own start counts before the
// program shows it; otherwise the program's record is read now (a page outside the workspace polls
// nothing, and a poll may be a second old). A failed read is no answer: the page's own mirror is
// empty outside the workspace, and would say that nothing runs under another page's capture.
async function captureRunningInProgram() {
  if (state.captureStarting || captureRunInProgress()) return state.runtime.controlledPhotoActive ? 'controlled' : 'batch';
  let record;
  try {
    record = fillRuntimeMirror({}, await vrexCamera.workspaceMqttRuntime());
  } catch (error) {
    log('Reading whether a capture runs failed: ' + getErrorMessage(error));
    return 'unknown';
  }
  if (record.controlledPhotoActive) return 'controlled';
  return record.captureProgressActive ? 'batch' : '';
}

function captureTitle(capture) {
  return capture === 'controlled' ? CONTROLLED_CAPTURE_TITLE : CAPTURE_TITLE;
}

// Leaving the program's workspace while a capture starts or runs there ends it: the program keeps
// the units already captured, which upload in the background, and drops the unfinished ones. So
// does whatever leaves it (a sign-out, entering a project), from this page or another. The operator
// is asked first, as the cancel button asks. `leaveLabel` is the label of the way out; `entering`,
// the project an entry enters. Entering another project than the capture's sets that project's
// pipeline session, and the pipeline works on one project's units: the captured units of the
// capture's project then wait, kept, and are encoded and uploaded once their project is entered
// again; the question says so. Gives whether to go on, and whether going on ends a capture.
const LEAVE_DURING_CAPTURE_QUESTION = '离开工作区将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定离开吗？';
const ENTER_OTHER_PROJECT_DURING_CAPTURE_QUESTION =
  '进入其他项目将结束当前采集：已采集完成的单元会保留，待重新进入其所属项目后继续编码和上传；未完成的单元将被丢弃。确定进入吗？';
const LEAVE_UNKNOWN_CAPTURE_QUESTION =
  '无法确认程序中是否正在采集：若正在采集，离开工作区将结束它，已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定继续吗？';
// The same for an entry into the capture's own project (a page loaded again that enters the project
// it showed): its button enters, and so do its words.
const ENTER_DURING_CAPTURE_QUESTION = '进入项目将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？';
const ENTER_UNKNOWN_CAPTURE_QUESTION =
  '无法确认程序中是否正在采集：若正在采集，进入项目将结束它，已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？';

// Whether the capture running in the program writes the units of another project (or user) than
// `project`'s: the program's pipeline session names the project. False when it cannot be read.
async function captureOfAnotherProject(project) {
  const record = await workspaceClaimRecord('the capture\'s project');
  if (record === null) return false;
  const held = workspaceIdentity(record.session) || workspaceIdentity(record.workspace);
  return held !== null && (held.userId !== getBusinessUserName() || held.projectId !== projectIdText(project));
}

async function confirmEndingCapture(leaveLabel, { entering = null } = {}) {
  const capture = await captureRunningInProgram();
  if (!capture) return { go: true, endsCapture: false };
  let message;
  if (capture === 'unknown') message = entering ? ENTER_UNKNOWN_CAPTURE_QUESTION : LEAVE_UNKNOWN_CAPTURE_QUESTION;
  else if (!entering) message = LEAVE_DURING_CAPTURE_QUESTION;
  else message = (await captureOfAnotherProject(entering)) ? ENTER_OTHER_PROJECT_DURING_CAPTURE_QUESTION : ENTER_DURING_CAPTURE_QUESTION;
  const leave = await showAppConfirm({ message, title: captureTitle(capture), confirmLabel: leaveLabel, danger: true });
  if (!leave) return { go: false, endsCapture: false };
  log('Leaving the workspace during a capture: ' + leaveLabel);
  return { go: true, endsCapture: true };
}

async function onCaptureCancelClick() {
  if (state.captureCancelBusy) return;
  const title = state.runtime.controlledPhotoActive ? CONTROLLED_CAPTURE_TITLE : CAPTURE_TITLE;
  const runWasInProgress = captureRunInProgress();
  const confirmed = await showAppConfirm({
    message: '确定要终止当前采集吗？将丢弃本批次所有已采集数据。', title, confirmLabel: '终止采集', danger: true,
  });
  if (!confirmed) return;
  if (runWasInProgress && !captureRunInProgress()) {
    // The run ended while the question was open: its final message stays, and nothing is sent
    // that could reach a capture started since.
    log('Cancel capture skipped: the capture had already ended');
    return;
  }
  state.captureCancelBusy = true;
  renderCaptureLoadingModal({ title, cancelVisible: true, message: '正在终止采集并释放相机...' });
  try {
    const owner = await vrexCamera.cancelCurrentCapture(getProtocolBrightness());
    await syncCapturePipelineStatus({ silent: true });
    if (owner === 'idle') {
      state.captureCancelBusy = false;
      // A run that ended just before the cancel reached the program shows its own outcome; only
      // a cancel of nothing says that nothing runs.
      if (!runWasInProgress) {
        hideCaptureLoadingModal({ force: true });
        showToast('当前没有正在运行的采集');
      }
    }
  } catch (error) {
    state.captureCancelBusy = false;
    const message = getErrorMessage(error);
    renderFinalCaptureModal('终止采集失败：' + message);
    log('Cancel capture failed: ' + message);
  }
}
