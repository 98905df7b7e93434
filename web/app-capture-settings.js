// Before a capture: the sampling devices, the capture settings and auto exposure.

// ---- Sampling devices and capture settings ------------------------------------------------------

const MIN_PROTOCOL_BRIGHTNESS = 0.2;
const MAX_PROTOCOL_BRIGHTNESS = 1;
const DEFAULT_IMAGE_PATTERN_SETTLE_MS = 300;
const MIN_IMAGE_PATTERN_SETTLE_MS = 300;
const MAX_IMAGE_PATTERN_SETTLE_MS = 5000;
const IMAGE_SETTLE_PRESET_MS = Object.freeze([300, 500]);
const FIXED_IMAGE_INTERVAL_MS = 100;

let settleSource = 'preset';
let settlePresetMs = DEFAULT_IMAGE_PATTERN_SETTLE_MS;

function trimmedId(value) {
  return value === undefined || value === null ? '' : String(value).trim();
}

function rememberEnumeratedSamplingDevices(devices = state.devices) {
  const list = Array.isArray(devices) ? devices : [];
  const listed = new Set();
  for (const device of list) {
    const id = trimmedId(device && device.device_id);
    if (id === '') continue;
    listed.add(id);
    if (!state.samplingDeviceOrder.includes(id)) state.samplingDeviceOrder.push(id);
    const before = state.knownSamplingDevicesById[id];
    const listedName = device.device_name ? String(device.device_name) : '';
    state.knownSamplingDevicesById[id] = {
      deviceId: id,
      deviceName: listedName || (before && before.deviceName) || id,
      available: true,
    };
  }
  for (const id of state.samplingDeviceOrder) {
    const entry = state.knownSamplingDevicesById[id];
    if (entry) entry.available = listed.has(id);
  }
}

// A ticked camera counts while it is listed, or when it was never listed at all.
function isSamplingDeviceUsable(id) {
  const entry = state.knownSamplingDevicesById[id];
  return !entry || entry.available;
}

function getSelectedSamplingDeviceIds() {
  rememberEnumeratedSamplingDevices();
  const ids = [];
  for (const raw of state.selectedDeviceIds) {
    const id = trimmedId(raw);
    if (id !== '' && isSamplingDeviceUsable(id) && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function getSamplingDeviceDisplayName(deviceId) {
  const id = trimmedId(deviceId);
  if (id === '') return '';
  const known = state.knownSamplingDevicesById[id];
  if (known && known.deviceName) return String(known.deviceName);
  const device = findDevice(id);
  if (device && device.device_name) return String(device.device_name);
  return id;
}

function getActiveSamplingDeviceId() {
  rememberEnumeratedSamplingDevices();
  const candidates = [state.selectedDeviceId, ...state.selectedDeviceIds];
  for (const raw of candidates) {
    const id = trimmedId(raw);
    if (id !== '' && isSamplingDeviceUsable(id)) return id;
  }
  const first = state.devices.find((device) => trimmedId(device && device.device_id) !== '');
  return first ? trimmedId(first.device_id) : '';
}

function isUsableSetting(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

function rememberCameraSettings(deviceId, exposureMs, fps) {
  const id = trimmedId(deviceId);
  const exposure = Number(exposureMs);
  const rate = Number(fps);
  if (id === '' || exposureMs === null || fps === null || !isUsableSetting(exposure) || !isUsableSetting(rate)) return;
  state.cameraSettingsByDeviceId[id] = { ...(state.cameraSettingsByDeviceId[id] || {}), exposureMs: exposure, fps: rate };
}

function getCameraSettingsForDevice(deviceId) {
  const entry = state.cameraSettingsByDeviceId[trimmedId(deviceId)];
  if (!entry || !isUsableSetting(entry.exposureMs) || !isUsableSetting(entry.fps)) return null;
  return { exposureMs: entry.exposureMs, fps: entry.fps };
}

function requireAppliedCameraSettings(settings) {
  const record = settings && typeof settings === 'object' ? settings : {};
  if (!isUsableSetting(record.exposureMs) || !isUsableSetting(record.fps)) throw new Error('相机曝光或帧率读回值无效');
  return { exposureMs: record.exposureMs, fps: record.fps };
}

function buildSamplingDevicesStatusPayload(markInitReady) {
  rememberEnumeratedSamplingDevices();
  return state.samplingDeviceOrder.map((id) => {
    const entry = state.knownSamplingDevicesById[id] || { deviceName: id, available: false };
    const selected = Boolean(entry.available) && state.selectedDeviceIds.has(id);
    const item = { deviceId: id, deviceName: entry.deviceName || id, ready: selected, initReady: selected && Boolean(markInitReady) };
    const settings = selected ? getCameraSettingsForDevice(id) : null;
    if (settings) item.cameraSettings = settings;
    return item;
  });
}

function samplingStatusSignature(devices, capturePreparationSettings) {
  const rows = devices.map((item) => ({
    deviceId: item.deviceId, deviceName: item.deviceName, ready: item.ready, initReady: item.initReady,
    cameraSettings: item.cameraSettings || null,
  }));
  return JSON.stringify(rows) + (capturePreparationSettings ? JSON.stringify(capturePreparationSettings) : '');
}

// Resolves true when the registration went out, false when nothing was sent.
async function publishSelectedDevicesStatus({ markInitReady = false, reason = 'selection', force = false, capturePreparationSettings = null } = {}) {
  if (!state.mqttInfo) return false;
  const devices = buildSamplingDevicesStatusPayload(markInitReady);
  const signature = samplingStatusSignature(devices, capturePreparationSettings);
  if (!force && signature === state.lastSamplingStatusSignature) return false;
  state.lastSamplingStatusSignature = signature;
  try {
    await vrexCamera.setSamplingDevicesReady({ devices, capturePreparationSettings: capturePreparationSettings || null });
  } catch (error) {
    // The program still holds the older registration: the same one must go out again next time.
    if (state.lastSamplingStatusSignature === signature) state.lastSamplingStatusSignature = '';
    throw error;
  }
  setSamplingPrepared(Boolean(markInitReady) && devices.some((item) => item.initReady));
  updateRecordingControls();
  log(`Sampling device status synced: reason=${reason}, devices=${devices.length}, initReady=${Boolean(markInitReady)}`);
  return true;
}

// The program no longer holds what this page registered last (another entry replaced it): the
// next registration goes out whatever it holds.
function forgetSentSamplingStatus() {
  state.lastSamplingStatusSignature = '';
}

function invalidateSamplingPrepared(reason) {
  if (!state.samplingPrepared) return Promise.resolve(false);
  setSamplingPrepared(false);
  updateRecordingControls();
  return publishSelectedDevicesStatus({ markInitReady: false, reason, force: true }).catch((error) => {
    log('Reset sampling prepared status failed: ' + getErrorMessage(error));
    return false;
  });
}

function onSamplingTickChange(event) {
  const tick = event.target && event.target.closest ? event.target.closest('.device-tick') : null;
  if (!tick) return;
  const id = tick.getAttribute('data-device-id');
  return setSamplingDeviceTicked(id, tick.checked);
}

async function setSamplingDeviceTicked(deviceId, ticked) {
  const id = trimmedId(deviceId);
  if (id === '') return;
  tickSamplingDevice(id, ticked);
  setSamplingPrepared(false);
  const device = findDevice(id);
  const name = device && device.device_name ? String(device.device_name) : id;
  log(`device ${ticked ? 'enabled' : 'disabled'} for sampling: ${name}`);
  renderDevices();
  updateRecordingControls();
  try {
    await publishSelectedDevicesStatus({ reason: 'sampling_selection_changed', force: true });
  } catch (error) {
    log('Sync sampling device status failed: ' + getErrorMessage(error));
  }
}

async function prepareSelectedDevices() {
  if (state.selectedDeviceIds.size === 0) throw new Error('请先选择至少一台相机');
  // Outside a workspace no registration goes out, so nothing would be prepared.
  if (!state.mqttInfo) throw new Error('请先进入工作区再准备相机');
  const collected = [];
  for (const id of state.selectedDeviceIds) {
    const device = findDevice(id);
    if (device) collected.push({ id, name: device.device_name ? String(device.device_name) : id });
  }
  if (collected.length === 0) throw new Error('没有可准备的相机');
  if (!collected.some((entry) => entry.id === state.selectedDeviceId)) {
    setCurrentDevice(collected[0].id, { connected: isDeviceConnected(collected[0].id) });
  }
  const imagePatternSettleMs = getImagePatternSettleMs();
  await publishSelectedDevicesStatus({ markInitReady: true, reason: 'prepare_devices', force: true, capturePreparationSettings: { imagePatternSettleMs } });
  renderDevices();
  updateRecordingControls();
  updateStatus(`已完成 ${collected.length} 台相机准备`);
  log(`Capture preparation completed: ${collected.map((entry) => entry.name).join(', ')}, imagePatternSettleMs=${imagePatternSettleMs}`);
}

async function cancelPreparedDevices() {
  setSamplingPrepared(false);
  await publishSelectedDevicesStatus({ markInitReady: false, reason: 'passive_prepare_cancelled', force: true });
  updateStatus('已取消准备');
  renderDevices();
  updateRecordingControls();
}

function onPassivePrepareChange() {
  const on = Boolean(els.passivePrepareInput && els.passivePrepareInput.checked);
  return runCameraAction('prepare_devices', async () => {
    try {
      if (on) await prepareSelectedDevices();
      else await cancelPreparedDevices();
    } catch (error) {
      setSamplingPrepared(false);
      updateRecordingControls();
      const message = getErrorMessage(error);
      log('Capture preparation failed: ' + message);
      showToast(() => getErrorMessage(error));
    }
  }, { waitForCooldown: true }).finally(() => updateRecordingControls());
}

function clampProtocolBrightness(value) {
  const number = typeof value === 'number' ? value : (typeof value === 'string' && value.trim() !== '' ? Number(value) : Number.NaN);
  if (!Number.isFinite(number)) return MAX_PROTOCOL_BRIGHTNESS;
  return Math.min(MAX_PROTOCOL_BRIGHTNESS, Math.max(MIN_PROTOCOL_BRIGHTNESS, number));
}

function setProtocolBrightnessInputValue(value) {
  const text = clampProtocolBrightness(value).toFixed(2);
  if (els.protocolBrightnessInput) els.protocolBrightnessInput.value = text;
  if (els.protocolBrightnessValue) els.protocolBrightnessValue.textContent = text;
}

function getProtocolBrightness() {
  const value = clampProtocolBrightness(els.protocolBrightnessInput ? els.protocolBrightnessInput.value : MAX_PROTOCOL_BRIGHTNESS);
  setProtocolBrightnessInputValue(value);
  return value;
}

function formatDecimal(value, digits = 3) {
  return String(Number(Number(value).toFixed(digits)));
}

function onProtocolBrightnessInput() {
  const input = els.protocolBrightnessInput;
  if (!input) return;
  if (Number(input.value) > MAX_PROTOCOL_BRIGHTNESS) input.value = String(MAX_PROTOCOL_BRIGHTNESS);
  if (els.protocolBrightnessValue) els.protocolBrightnessValue.textContent = clampProtocolBrightness(input.value).toFixed(2);
}

// A brightness the lit projectors have not been sent yet: a change made while a camera action
// runs goes out once that action has ended (sendPendingProjectorBrightness), so that the slider
// never shows a brightness the projectors do not.
let projectorBrightnessPending = false;

function onProtocolBrightnessChange() {
  getProtocolBrightness();
  projectorBrightnessPending = true;
  return sendPendingProjectorBrightness();
}

// As a camera action or an auto exposure ends: the brightness left pending goes out next, once
// whatever the action's caller does next has begun.
function sendProjectorBrightnessLater() {
  if (projectorBrightnessPending) setTimeout(sendPendingProjectorBrightness, 0);
}

// Sends the brightness left to send, while the projector switch is on (an unticked switch has
// nothing lit to change); a camera action under way keeps it pending until its end.
function sendPendingProjectorBrightness() {
  if (!els.projectorSwitchInput || !els.projectorSwitchInput.checked) projectorBrightnessPending = false;
  if (!projectorBrightnessPending || state.cameraActionBusy || state.autoExposureBusy) return undefined;
  return runCameraAction('light_projector', async () => {
    // The slider as it stands now; a change from here on is sent after this one.
    projectorBrightnessPending = false;
    try {
      await lightProjector();
    } catch (error) {
      const message = getErrorMessage(error);
      log('Apply projector brightness failed: ' + message);
      showToast(() => getErrorMessage(error));
    }
  }, { waitForCooldown: true });
}

function getCaptureMode() {
  return els.captureModeImageInput && els.captureModeImageInput.checked ? 'image' : 'video';
}

function clampImagePatternSettleMs(value) {
  const number = typeof value === 'number' ? value : (typeof value === 'string' ? Number(value) : Number.NaN);
  if (!Number.isFinite(number)) return DEFAULT_IMAGE_PATTERN_SETTLE_MS;
  return Math.round(Math.min(MAX_IMAGE_PATTERN_SETTLE_MS, Math.max(MIN_IMAGE_PATTERN_SETTLE_MS, number)));
}

function imageSettlePresetButtons() {
  return els.imageSettleSeg && els.imageSettleSeg.querySelectorAll ? [...els.imageSettleSeg.querySelectorAll('[data-settle]')] : [];
}

function syncImageSettleControls() {
  const custom = settleSource === 'custom';
  if (els.imageSettleSeg) els.imageSettleSeg.classList.toggle('is-muted', custom);
  for (const button of imageSettlePresetButtons()) {
    button.classList.toggle('on', !custom && Number(button.getAttribute('data-settle')) === settlePresetMs);
  }
  const field = els.imagePatternSettleMsInput;
  if (field) {
    field.classList.toggle('is-muted', !custom);
    if (!custom) field.value = String(settlePresetMs);
  }
}

function selectImageSettlePreset(value) {
  settleSource = 'preset';
  settlePresetMs = IMAGE_SETTLE_PRESET_MS.includes(Number(value)) ? Number(value) : DEFAULT_IMAGE_PATTERN_SETTLE_MS;
  syncImageSettleControls();
}

function activateImageSettleCustom() {
  if (settleSource === 'custom') return;
  settleSource = 'custom';
  const field = els.imagePatternSettleMsInput;
  if (field) field.value = String(clampImagePatternSettleMs(field.value === '' ? settlePresetMs : field.value));
  syncImageSettleControls();
}

function applyImageSettleFromValue(value) {
  const ms = clampImagePatternSettleMs(value);
  if (IMAGE_SETTLE_PRESET_MS.includes(ms)) {
    selectImageSettlePreset(ms);
  } else {
    settleSource = 'custom';
    if (els.imagePatternSettleMsInput) els.imagePatternSettleMsInput.value = String(ms);
    syncImageSettleControls();
  }
  return ms;
}

function normaliseImageSettleField() {
  const field = els.imagePatternSettleMsInput;
  const ms = clampImagePatternSettleMs(field ? field.value : DEFAULT_IMAGE_PATTERN_SETTLE_MS);
  if (field) field.value = String(ms);
  return ms;
}

function getImagePatternSettleMs() {
  if (settleSource === 'preset') {
    syncImageSettleControls();
    return settlePresetMs;
  }
  return normaliseImageSettleField();
}

function getImageIntervalMs() {
  return FIXED_IMAGE_INTERVAL_MS;
}

async function loadInitialImagePatternSettleMs() {
  try {
    const settings = await vrexCamera.readCapturePreparationSettings();
    applyImageSettleFromValue(settings && typeof settings === 'object' ? settings.imagePatternSettleMs : Number.NaN);
  } catch (error) {
    log('Read capture preparation settings failed: ' + getErrorMessage(error));
    selectImageSettlePreset(DEFAULT_IMAGE_PATTERN_SETTLE_MS);
  }
}

// The refusal of an action on a readiness that does not allow it: the projector side's own
// words when it gave some.
function pcNotReadyError(fallback, readiness = state.runtime) {
  return new Error(readiness.lastError !== '' ? readiness.lastError : fallback);
}

async function lightProjector() {
  const readiness = await requestAndSyncAppStatus();
  if (!readiness.pcReady) throw pcNotReadyError('PC端未就绪，无法点亮投影', readiness);
  const brightness = getProtocolBrightness();
  await vrexCamera.workspaceMqttPublish('show_pattern_example', { projector_ids: [], brightness }, false);
  log('Published show_pattern_example: brightness=' + formatDecimal(brightness));
  updateStatus('已发送示例条纹指令');
}

async function turnOffProjector() {
  const readiness = await requestAndSyncAppStatus();
  if (!readiness.pcReady) throw pcNotReadyError('PC端未就绪，无法关闭投影', readiness);
  const deviceId = getActiveSamplingDeviceId();
  if (deviceId === '') throw new Error('请先刷新并选择相机');
  await vrexCamera.workspaceMqttPublish('start_gamma_black', { device_id: deviceId }, false);
  log('Published start_gamma_black: device_id=' + deviceId);
  updateStatus('已发送熄灭投影指令');
}

function onProjectorSwitchChange() {
  const input = els.projectorSwitchInput;
  if (!input) return undefined;
  const on = input.checked;
  // A change inside the cool-down waits for it, so the switch never shows a state nobody sent.
  return runCameraAction('light_projector', async () => {
    try {
      if (on) await lightProjector();
      else await turnOffProjector();
    } catch (error) {
      input.checked = !on;
      const message = getErrorMessage(error);
      log('Projector switch failed: ' + message);
      showToast(() => getErrorMessage(error));
    }
  }, { waitForCooldown: true });
}

function turnOffProjectorSwitch() {
  if (els.projectorSwitchInput) els.projectorSwitchInput.checked = false;
}

function cameraWorkflowsBusy() {
  return state.runtime.controlledPhotoActive || state.autoExposureBusy;
}

function updateRecordingControls() {
  const workflowsBusy = cameraWorkflowsBusy();
  const captureActive = Boolean(state.captureWorkflow && state.captureWorkflow.active);
  const projectorBlocked = !state.runtime.pcReady || state.cameraActionBusy || workflowsBusy;
  setIfChanged(els.autoExposureBtn, 'disabled', projectorBlocked);
  setIfChanged(els.projectorSwitchInput, 'disabled', projectorBlocked);
  const image = getCaptureMode() === 'image';
  if (els.imageSettleRow) els.imageSettleRow.classList.toggle('hidden', !image);
  setIfChanged(els.passivePrepareInput, 'disabled', state.selectedDeviceIds.size === 0 || state.cameraActionBusy || captureActive ||
    workflowsBusy);
  setIfChanged(els.passivePrepareInput, 'checked', state.samplingPrepared);
  setIfChanged(els.startRecordBtn, 'disabled', !state.runtime.canStartActiveCapture || getSelectedSamplingDeviceIds().length === 0 ||
    captureActive || state.captureStarting || state.cameraActionBusy || workflowsBusy);
  showText(els.startRecordBtn, image ? '开始采图' : '开始录制');
  offerWaitingKeyboard();
}

function bindCaptureSettingsEvents() {
  if (els.deviceList) els.deviceList.addEventListener('change', onSamplingTickChange);
  if (els.passivePrepareInput) els.passivePrepareInput.addEventListener('change', onPassivePrepareChange);
  if (els.protocolBrightnessInput) {
    els.protocolBrightnessInput.addEventListener('input', onProtocolBrightnessInput);
    els.protocolBrightnessInput.addEventListener('change', onProtocolBrightnessChange);
  }
  if (els.projectorSwitchInput) els.projectorSwitchInput.addEventListener('change', onProjectorSwitchChange);
  for (const input of [els.captureModeVideoInput, els.captureModeImageInput]) {
    if (input) input.addEventListener('change', () => updateRecordingControls());
  }
  const field = els.imagePatternSettleMsInput;
  if (field) {
    field.addEventListener('focus', activateImageSettleCustom);
    field.addEventListener('blur', () => {
      if (settleSource === 'custom') normaliseImageSettleField();
    });
    field.addEventListener('change', () => {
      activateImageSettleCustom();
      normaliseImageSettleField();
      invalidateSamplingPrepared('image_settle_changed');
    });
  }
  for (const button of imageSettlePresetButtons()) {
    button.addEventListener('click', () => {
      selectImageSettlePreset(Number(button.getAttribute('data-settle')));
      invalidateSamplingPrepared('image_settle_changed');
    });
  }
  if (els.autoExposureBtn) els.autoExposureBtn.addEventListener('click', onAutoExposureClick);
  if (els.startRecordBtn) els.startRecordBtn.addEventListener('click', onStartCaptureClick);
  if (els.captureCancelBtn) els.captureCancelBtn.addEventListener('click', onCaptureCancelClick);
  if (els.captureLoadingConfirmBtn) {
    els.captureLoadingConfirmBtn.addEventListener('click', () => {
      // A capture that ended with its workspace: the pipeline the panel would show is another page's.
      const endedElsewhere = state.captureEndedElsewhere !== null;
      hideCaptureLoadingModal({ force: true });
      if (endedElsewhere) return;
      syncCapturePipelineStatus({ silent: true });
      openTaskPanel();
    });
  }
  if (els.captureLoadingBackdrop) {
    els.captureLoadingBackdrop.addEventListener('click', () => {
      if (!state.captureLoadingModalLocked) hideCaptureLoadingModal({ force: true });
    });
  }
}

// ---- Auto exposure ------------------------------------------------------------------------------

function setAutoExposureButtonText(text) {
  const target = els.autoExposureBtnLabel || els.autoExposureBtn;
  if (target) target.textContent = text;
}

function findAutoExposureResultForSelectedDevice(result) {
  const cameras = result && Array.isArray(result.cameras) ? result.cameras : [];
  return cameras.find((camera) => camera && camera.deviceId === state.selectedDeviceId) || null;
}

// An auto exposure that this page's own way out of the workspace ended: the words say so, whatever
// the program answered on its way (another entry of this page after it, say).
const AUTO_EXPOSURE_LEFT_TEXT = '自动曝光已中途结束：本页已离开工作区，没有应用曝光。';
const WORKSPACE_LEFT_CODE = 'workspace.left';

// This page leaves the workspace: an auto exposure of it under way ends with the leaving, which its
// words will say.
function noteWorkspaceLeftDuringAutoExposure() {
  if (state.autoExposureBusy) state.autoExposureLeftWorkspace = true;
}

async function onAutoExposureClick() {
  if (state.autoExposureBusy || state.cameraActionBusy) return;
  const previewWasRunning = state.previewStreamActive;
  const previewDeviceId = state.selectedDeviceId;
  // The workspace as it is now: the page's leaving, or another entry taking it, ends the act there.
  const epoch = workspaceEntryEpoch();
  const stillInWorkspace = () => !workspaceLeftSince(epoch) && state.workspaceHeld && holdsWorkspaceClaim();
  let asked = false;
  state.autoExposureLeftWorkspace = false;
  state.autoExposureBusy = true;
  setAutoExposureButtonText('计算中');
  updateCameraControls();
  updateRecordingControls();
  try {
    await stopLivePreview({ clearImage: false });
    await waitForFrameIdle();
    if (!state.runtime.pcReady) throw pcNotReadyError('PC端未就绪，无法执行自动曝光');
    const brightness = getProtocolBrightness();
    log('Publishing start_gamma_white with brightness=' + formatDecimal(brightness));
    asked = true;
    const result = await vrexCamera.estimateExposureAndApply(brightness);
    const cameras = result && Array.isArray(result.cameras) ? result.cameras : [];
    const summary = cameras.map((camera) => `${camera.deviceName || camera.deviceId}: ${formatDecimal(camera.estimatedExposureMs)}ms`).join(' | ');
    log(summary ? 'Auto exposure applied: ' + summary : 'Auto exposure applied');
    const current = findAutoExposureResultForSelectedDevice(result);
    if (current) {
      setExposureInputValue(Number(current.estimatedExposureMs));
      const fps = current.fps;
      if (typeof fps === 'number' && Number.isFinite(fps) && els.fpsInput) els.fpsInput.value = formatDecimal(fps);
    }
    for (const camera of cameras) {
      if (camera && trimmedId(camera.deviceId) !== '') rememberCameraSettings(camera.deviceId, camera.estimatedExposureMs, camera.fps);
    }
    setAutoExposureButtonText('已应用');
    try {
      await refreshDevices();
    } catch (_) {
      // The exposures are applied; a failing list is the refresh button's business.
    }
  } catch (error) {
    setAutoExposureButtonText('自动曝光');
    const message = getErrorMessage(error);
    log('Auto exposure failed: ' + message);
    if (state.autoExposureLeftWorkspace || errorCodeOf(error) === WORKSPACE_LEFT_CODE) showToast(AUTO_EXPOSURE_LEFT_TEXT);
    else showToast(() => '自动曝光失败：' + getErrorMessage(error));
  } finally {
    state.autoExposureBusy = false;
    updateCameraControls();
    updateRecordingControls();
    renderDevices();
    if (asked) turnOffProjectorSwitch();
    sendProjectorBrightnessLater();
    // The preview comes back only in the workspace the act began in: a page that left it, or whose
    // workspace another page took, has no camera of the program's to show (its act's refusal was
    // told once).
    if (previewWasRunning && previewDeviceId && previewDeviceId === state.selectedDeviceId && stillInWorkspace()) {
      try {
        await startLivePreview(previewDeviceId);
      } catch (error) {
        const message = getErrorMessage(error);
        log('Resume live preview after auto exposure failed: ' + message);
        showToast(() => '实时预览恢复失败：' + getErrorMessage(error));
      }
    }
  }
}
