// The cameras: the device list, the camera controls, the watch that finds a connected camera the
// program no longer lists, and the camera actions behind the buttons.

// ---- Devices and camera controls ---------------------------------------------------------------

const CAMERA_ACTION_COOLDOWN_MS = 500;
const FRAME_RETRIES = 8;
const FRAME_RETRY_DELAY_MS = 150;
const FRAME_IDLE_WAIT_MS = 2000;
const FRAME_IDLE_STEP_MS = 50;
const EXPOSURE_WARMUP_FRAMES = 3;
const EXPOSURE_UNIT_MS = 1000 / 240;
const EXPOSURE_STOPS = Object.freeze([
  [1, '1/240'], [2, '1/120'], [3, '1/80'], [4, '1/60'], [6, '1/40'], [8, '1/30'], [12, '1/20'], [16, '1/15'],
  [24, '1/10'], [30, '1/8'], [48, '1/5'], [60, '1/4'], [80, '1/3'], [120, '1/2'], [180, '3/4'], [240, '1.0'],
].map(([multiplier, label]) => Object.freeze({ multiplier, label })));
const EXPOSURE_DEFAULT_INDEX = EXPOSURE_STOPS.findIndex((stop) => stop.multiplier === 8);
// Actions after which a preview that ran before is not started again.
const CAMERA_ACTIONS_WITHOUT_RESUME = Object.freeze(['disconnect', 'prepare_devices', 'refresh_devices', 'refresh_frame', 'live_preview']);
// Actions that manage the preview themselves.
const CAMERA_ACTIONS_KEEPING_PREVIEW = Object.freeze(['refresh_frame', 'live_preview']);
const TRANSIENT_FRAME_FAILURES = Object.freeze(['captureframe returned false', 'code -1', 'frame capture is busy']);
const OFFLINE_RENDER_FAILURE = /ICaptureGraphBuilder2::RenderStream failed:\s*E_INVALIDARG/i;
const OFFLINE_SUBJECT = /camera|device/i;
const OFFLINE_WORDS = /not found|not available|unavailable|offline|disconnected|no longer exists/i;
const FRAME_BUSY_TEXT = 'frame capture is busy';
const DEFAULT_RELEASE_REASON = '相机已断开';

function exposureStopToMs(stop) {
  return stop.multiplier * EXPOSURE_UNIT_MS;
}

function nearestExposureStopIndex(exposureMs) {
  const value = typeof exposureMs === 'number' ? exposureMs : Number.NaN;
  if (!Number.isFinite(value) || value <= 0) return EXPOSURE_DEFAULT_INDEX;
  let best = 0;
  for (let index = 1; index < EXPOSURE_STOPS.length; index += 1) {
    // Strictly closer only: on a tie the lower stop stays.
    if (Math.abs(exposureStopToMs(EXPOSURE_STOPS[index]) - value) < Math.abs(exposureStopToMs(EXPOSURE_STOPS[best]) - value)) best = index;
  }
  return best;
}

function syncExposureSlider() {
  if (!els.exposureSlider) return;
  const index = Number(els.exposureSlider.value);
  const stop = Number.isInteger(index) && index >= 0 && index < EXPOSURE_STOPS.length
    ? EXPOSURE_STOPS[index] : EXPOSURE_STOPS[EXPOSURE_DEFAULT_INDEX];
  if (els.exposureInput) els.exposureInput.value = exposureStopToMs(stop).toFixed(3);
  if (els.exposureValue) els.exposureValue.textContent = stop.label;
}

// The slider at a camera's exposure (read from it or applied to it), which it shows again after a
// refused apply.
function setExposureInputValue(exposureMs) {
  if (typeof exposureMs !== 'number' || !Number.isFinite(exposureMs)) return;
  noteCameraExposure(exposureMs);
  if (els.exposureSlider) els.exposureSlider.value = String(nearestExposureStopIndex(exposureMs));
  syncExposureSlider();
}

// After a refused apply the slider shows the camera's exposure again, never the refused stop: as
// the camera reads it where this page holds it connected, else as the slider showed it last (the
// starting stop before any camera was read).
async function showCameraExposureAgain(deviceId) {
  if (deviceId && deviceId === state.selectedDeviceId && state.isConnected) {
    try {
      const exposure = await vrexCamera.getExposure(deviceId);
      if (typeof exposure === 'number' && Number.isFinite(exposure) && exposure > 0) {
        setExposureInputValue(exposure);
        return;
      }
    } catch (error) {
      log('Reading the camera\'s exposure after a refused apply failed: ' + getErrorMessage(error));
    }
  }
  if (state.cameraExposureMs !== null) {
    setExposureInputValue(state.cameraExposureMs);
  } else if (els.exposureSlider) {
    els.exposureSlider.value = String(EXPOSURE_DEFAULT_INDEX);
    syncExposureSlider();
  }
}

function isTransientFrameCaptureError(error) {
  const text = getErrorMessage(error).toLowerCase();
  return TRANSIENT_FRAME_FAILURES.some((fragment) => text.includes(fragment));
}

function isCameraOfflineError(error) {
  const raw = rawErrorMessage(error);
  const envelope = readErrorEnvelope(raw);
  if (envelope && CAMERA_OFFLINE_ERROR_CODES.includes(envelope.code)) return true;
  if (OFFLINE_RENDER_FAILURE.test(raw)) return true;
  return OFFLINE_SUBJECT.test(raw) && OFFLINE_WORDS.test(raw);
}

function getCameraConnectionErrorMessage(error) {
  if (isCameraOfflineError(error)) return translateText('此相机不在线，请刷新设备列表');
  return translateText('相机连接失败：') + getErrorMessage(error);
}

function isAnyCaptureRunning() {
  return Boolean(state.captureWorkflow && state.captureWorkflow.active) || state.runtime.controlledPhotoActive;
}

function isCameraBusy() {
  return state.cameraActionBusy || isAnyCaptureRunning() || state.autoExposureBusy;
}

function isDeviceConnected(deviceId) {
  const id = deviceId === undefined || deviceId === null ? '' : String(deviceId).trim();
  if (id === '' || state.lostDeviceIds.has(id)) return false;
  if (id === state.selectedDeviceId && state.isConnected) return true;
  return state.cameraReadyByDeviceId[id] === true;
}

function findDevice(deviceId) {
  return state.devices.find((device) => device && device.device_id === deviceId) || null;
}

function deviceDisplayName(deviceId) {
  const known = state.knownSamplingDevicesById[deviceId];
  if (known && known.deviceName) return String(known.deviceName);
  const device = findDevice(deviceId);
  if (device && device.device_name) return String(device.device_name);
  return String(deviceId);
}

// The camera's name is data and stays as written in every language; the fixed words around it
// are phrases of their own.
function updateCurrentPreviewDeviceLabel() {
  const label = els.currentPreviewDevice;
  if (!label) return;
  if (!state.selectedDeviceId) {
    showText(label, '相机名称：未选择');
    return;
  }
  const shownName = deviceDisplayName(state.selectedDeviceId);
  const connection = state.lostDeviceIds.has(state.selectedDeviceId) ? ' · 连接已断开' : state.isConnected ? ' · 已连接' : ' · 未连接';
  showContent(label, 'camera:' + JSON.stringify([shownName, connection]), (target) => {
    const name = document.createElement('span');
    name.setAttribute('data-i18n-skip', '');
    name.textContent = shownName;
    target.textContent = '';
    target.append('相机名称：', name, connection);
  });
}

function renderDeviceRow(device, busy) {
  const id = String(device.device_id === undefined || device.device_id === null ? '' : device.device_id);
  const name = device.device_name ? String(device.device_name) : id;
  const current = id === state.selectedDeviceId;
  const ticked = state.selectedDeviceIds.has(id);
  const connected = isDeviceConnected(id);
  const lost = state.lostDeviceIds.has(id);
  const captureError = state.captureFailedByDeviceId[id];
  const classes = ['device-item'];
  if (current) classes.push('active');
  if (ticked) classes.push('sampling-selected');
  if (lost) classes.push('lost');
  if (captureError !== undefined) classes.push('capture-failed');
  // A lost connection, else the failure of the last capture; the reason is written in the active
  // language here and shown as the line's tooltip.
  const problem = lost ? [translateText('连接已断开'), ''] : captureError !== undefined
    ? [translateText('采集失败'), deviceFailureText(captureError)] : null;
  const dot = lost ? ['lost', '连接已断开'] : connected ? ['ok', '已连接'] : ['off', '未连接'];
  const tickTitle = ticked ? '参与采集' : '不参与采集';
  const disabled = busy ? ' disabled' : '';
  const chooseDisabled = busy || cameraActionCoolingDown() ? ' disabled' : '';
  // The tick's attributes hold the name, so they are written in the active language here.
  return `<div class="${classes.join(' ')}" data-device-id="${escapeHtml(id)}">` +
    `<input type="checkbox" class="device-tick" data-i18n-skip data-device-id="${escapeHtml(id)}"` +
    ` title="${escapeHtml(translateText(tickTitle))}" aria-label="${escapeHtml(translateText('参与采集：') + name)}"` +
    `${ticked ? ' checked' : ''}${disabled}>` +
    `<div class="device-body">` +
    `<button type="button" class="device-main" data-i18n-skip data-device-id="${escapeHtml(id)}" title="${escapeHtml(name)}"${chooseDisabled}>${escapeHtml(name)}</button>` +
    `<div class="device-meta"><span>${current ? '当前显示' : '点击查看'}</span> · <span data-i18n-skip>${escapeHtml(device.manufacturer || 'Unknown')}</span></div>` +
    `<div class="device-meta mono" data-i18n-skip>${escapeHtml(device.plugin_id || '-')} · ${escapeHtml(id)}</div>` +
    (problem ? `<div class="device-state" data-i18n-skip title="${escapeHtml(problem[1])}">${escapeHtml(problem[0])}</div>` : '') +
    `</div>` +
    `<span class="dot ${dot[0]}" title="${dot[1]}"></span>` +
    `</div>`;
}

function renderDevices() {
  updateCurrentPreviewDeviceLabel();
  if (!els.deviceList) return;
  if (state.devices.length === 0) {
    els.deviceList.innerHTML = '<p class="muted device-empty">未发现可用设备。</p>';
    return;
  }
  const busy = isCameraBusy();
  els.deviceList.innerHTML = state.devices.map((device) => renderDeviceRow(device, busy)).join('');
}

function updatePreviewTitle() {
  showText(els.previewTitle, state.previewStreamActive ? '实时画面' : '单帧画面');
}

// A camera action is refused until the cool-down after the last one has passed: the buttons that
// start one stay disabled meanwhile, so that no press looks taken and is dropped.
function cameraActionCoolingDown() {
  return Date.now() < state.cameraActionCooldownUntil;
}

let cameraCooldownTimer = null;

// The buttons come back when the cool-down ends (only their state changes: the rows are not drawn
// anew under a press).
function releaseCameraControlsAfterCooldown() {
  if (cameraCooldownTimer !== null) clearTimeout(cameraCooldownTimer);
  cameraCooldownTimer = setTimeout(() => {
    cameraCooldownTimer = null;
    updateCameraControls();
  }, Math.max(0, state.cameraActionCooldownUntil - Date.now()) + 1);
}

function updateCameraControls() {
  const busy = isCameraBusy();
  const refused = busy || cameraActionCoolingDown();
  const lost = state.lostDeviceIds.has(state.selectedDeviceId);
  setIfChanged(els.statusDot, 'className',
    busy ? 'dot busy' : lost ? 'dot lost' : state.isConnected && state.selectedDeviceId ? 'dot ok' : 'dot off');
  setIfChanged(els.refreshDevices, 'disabled', refused || state.devicesRefreshing);
  setIfChanged(els.refreshFrameBtn, 'disabled', refused || state.frameBusy);
  setIfChanged(els.livePreviewBtn, 'disabled', refused || !(state.isConnected && state.selectedDeviceId));
  showText(els.livePreviewBtn, state.previewStreamActive ? '停止预览' : '实时预览');
  setIfChanged(els.applySettingsBtn, 'disabled', refused);
  setIfChanged(els.exposureSlider, 'disabled', busy);
  if (els.deviceList) {
    for (const control of els.deviceList.querySelectorAll('.device-tick')) setIfChanged(control, 'disabled', busy);
    for (const control of els.deviceList.querySelectorAll('.device-main')) setIfChanged(control, 'disabled', refused);
  }
  updatePreviewTitle();
  updateCurrentPreviewDeviceLabel();
  renderPreviewNotice();
  updateRecordingControls();
}

function ensureSelectedDeviceId() {
  if (!state.selectedDeviceId && state.devices.length > 0) setCurrentDevice(state.devices[0].device_id);
  if (!state.selectedDeviceId) throw new Error('请先选择设备');
  return state.selectedDeviceId;
}

function shouldResumePreviewAfterCameraAction(label) {
  return !CAMERA_ACTIONS_WITHOUT_RESUME.includes(label);
}

async function runCameraAction(label, action, { waitForCooldown = false } = {}) {
  const now = Date.now();
  const coolingDown = now < state.cameraActionCooldownUntil;
  if (state.cameraActionBusy || state.autoExposureBusy || (coolingDown && !waitForCooldown)) {
    const reason = state.cameraActionBusy ? 'busy' : state.autoExposureBusy ? 'auto_exposure' : 'cooldown';
    logCameraFlow('camera_action_ignored', `label=${label}, reason=${reason}, cooldownLeftMs=${Math.max(0, state.cameraActionCooldownUntil - now)}`);
    return undefined;
  }
  const resume = state.previewStreamActive && shouldResumePreviewAfterCameraAction(label);
  state.cameraActionBusy = true;
  updateCameraControls();
  renderDevices();
  try {
    const left = state.cameraActionCooldownUntil - Date.now();
    if (waitForCooldown && left > 0) await sleep(left);
    if (!CAMERA_ACTIONS_KEEPING_PREVIEW.includes(label)) {
      await stopLivePreview({ clearImage: false });
      await waitForFrameIdle();
    }
    return await action();
  } finally {
    // The preview comes back before the action ends: from its start on the camera is the stream's,
    // and a page that looked idle meanwhile would send the next action into a camera still taken.
    if (resume && isDeviceConnected(state.selectedDeviceId) && !isAnyCaptureRunning() && !state.autoExposureBusy) {
      try {
        await startLivePreview();
      } catch (error) {
        log('Live preview after the camera action failed: ' + getErrorMessage(error));
      }
    }
    state.cameraActionCooldownUntil = Date.now() + CAMERA_ACTION_COOLDOWN_MS;
    state.cameraActionBusy = false;
    updateCameraControls();
    renderDevices();
    releaseCameraControlsAfterCooldown();
    sendProjectorBrightnessLater();
  }
}

async function listDevicesOnce(prefix) {
  logCameraFlow(prefix + '_begin');
  const devices = await vrexCamera.listDevices();
  const list = Array.isArray(devices) ? devices : [];
  logCameraFlow(prefix + '_ok', 'count=' + list.length);
  return list;
}

async function listDevicesWithRelease() {
  try {
    return await listDevicesOnce('list_devices');
  } catch (error) {
    const message = getErrorMessage(error);
    const connected = state.isConnected || state.previewStreamActive || Object.keys(state.cameraReadyByDeviceId).length > 0;
    if (!connected) {
      logCameraFlow('list_devices_error', 'error=' + encodeLogValue(message));
      throw error;
    }
    log('Device enumeration failed, releasing current camera before retry');
    logCameraFlow('list_devices_retry_release_begin', 'error=' + encodeLogValue(message));
    await releaseCurrentCamera('设备刷新失败，已释放当前相机后重试');
    logCameraFlow('list_devices_retry_release_ok');
    return listDevicesOnce('list_devices_retry');
  }
}

async function refreshDevices() {
  if (state.devicesRefreshing) return;
  const started = Date.now();
  logCameraFlow('refresh_devices_begin');
  state.devicesRefreshing = true;
  if (els.refreshDevices) els.refreshDevices.disabled = true;
  updateStatus('查找相机中');
  try {
    await stopLivePreview({ clearImage: false });
    const devices = await listDevicesWithRelease();
    let trace = '';
    try {
      trace = String(await vrexCamera.lastListDevicesTrace());
    } catch (error) {
      trace = 'unavailable (' + getErrorMessage(error) + ')';
    }
    state.devices = devices;
    rememberEnumeratedSamplingDevices(devices);
    // The new list settles every lost mark: a camera listed again is back, one not listed is gone.
    forgetLostCameras();
    const listed = new Set(devices.map((device) => device.device_id));
    for (const id of Object.keys(state.cameraReadyByDeviceId)) {
      if (listed.has(id)) continue;
      try {
        await vrexCamera.disconnectCamera(id);
      } catch (error) {
        log('Disconnect sampling camera failed: ' + getErrorMessage(error));
      }
      forgetSamplingCamera(id);
      logCameraFlow('release_sampling_camera_done', 'reason=' + encodeLogValue('设备已不可用，释放采集句柄') + ', deviceId=' + id);
    }
    keepTickedDevicesListed(listed);
    if (state.selectedDeviceId && !listed.has(state.selectedDeviceId)) setCurrentDevice(null);
    if (!state.selectedDeviceId && devices.length > 0) setCurrentDevice(devices[0].device_id);
    setSamplingPrepared(false);
    renderDevices();
    updateStatus(`发现 ${devices.length} 台相机`);
    log('Device refresh completed: ' + trace);
    try {
      await publishSelectedDevicesStatus({ reason: 'refresh_devices' });
    } catch (error) {
      log('Sync device list status failed: ' + getErrorMessage(error));
    }
  } finally {
    state.devicesRefreshing = false;
    if (els.refreshDevices) els.refreshDevices.disabled = false;
    logCameraFlow('refresh_devices_end', 'costMs=' + (Date.now() - started));
    updateCameraControls();
  }
}

async function ensureConnected() {
  const deviceId = ensureSelectedDeviceId();
  if (!state.isConnected) {
    try {
      await vrexCamera.connectCamera(deviceId);
    } catch (error) {
      if (state.previewStreamActive || !heldByLivePreview(error)) throw error;
      await stopProgramLivePreview('the camera to connect is held by it');
      await vrexCamera.connectCamera(deviceId);
    }
    setCurrentDeviceConnected(true);
    updateStatus('已连接');
    log('Camera connected');
    renderDevices();
    updateCameraControls();
    await fetchCurrentSettings(deviceId, 'camera defaults loaded');
    await captureLatestFrameWithRetry({ context: 'initial frame capture', resumePreview: false });
  }
  return deviceId;
}

async function fetchCurrentSettings(deviceId, source = '当前相机参数') {
  const [resolution, fps, exposure] = await Promise.all([
    vrexCamera.getResolution(deviceId), vrexCamera.getFps(deviceId), vrexCamera.getExposure(deviceId),
  ]);
  const width = resolution && resolution.width;
  const height = resolution && resolution.height;
  if (els.widthInput) els.widthInput.value = String(width);
  if (els.heightInput) els.heightInput.value = String(height);
  if (els.fpsInput) els.fpsInput.value = formatSettingNumber(fps);
  setExposureInputValue(exposure);
  log(`${source}: ${width}x${height}, fps=${fps}, exposure=${exposure}ms`);
  return { resolution, fps, exposure };
}

async function waitForFrameIdle(timeoutMs = FRAME_IDLE_WAIT_MS) {
  const end = Date.now() + timeoutMs;
  while (state.frameBusy && Date.now() < end) await sleep(FRAME_IDLE_STEP_MS);
  return !state.frameBusy;
}

// ---- Lost cameras -------------------------------------------------------------------------------

// A camera unplugged while connected keeps its handle in the program, and its live preview just
// stops changing; the program's device list is what tells. The cameras this page holds connected
// are looked for in it every other workspace poll, and one missing from two listings in a row
// (or from one after a failed frame) is shown as lost until it is listed again.
const CAMERA_WATCH_EVERY_POLLS = 2;
const CAMERA_MISSES_FOR_LOST = 2;

function watchedCameraIds() {
  const ids = new Set(Object.keys(state.cameraReadyByDeviceId).filter((id) => state.cameraReadyByDeviceId[id]));
  if (state.isConnected && state.selectedDeviceId) ids.add(state.selectedDeviceId);
  return ids;
}

function renderPreviewNotice() {
  if (!els.previewNotice) return;
  const lost = state.lostDeviceIds.has(state.selectedDeviceId);
  const text = !lost ? '' : state.previewStreamActive || livePreviewAwaitsCamera(state.selectedDeviceId)
    ? '相机连接已断开，实时画面已停止更新。请检查相机的线缆和电源；相机重新接入后画面会恢复。'
    : '相机连接已断开。请检查相机的线缆和电源。';
  showText(els.previewNotice, text);
  els.previewNotice.classList.toggle('hidden', text === '');
}

function showCameraState() {
  renderDevices();
  updateCameraControls();
}

async function markCameraLost(deviceId) {
  if (state.lostDeviceIds.has(deviceId)) return;
  state.lostDeviceIds.add(deviceId);
  log('Camera lost: ' + deviceId + ' is no longer in the device list');
  if (deviceId === state.selectedDeviceId) updateStatus('相机连接已断开');
  showToast('相机连接已断开，请检查相机的线缆和电源');
  showCameraState();
  await stopLivePreviewOfLostCamera(deviceId);
}

async function markCameraBack(deviceId) {
  if (!state.lostDeviceIds.delete(deviceId)) return;
  delete state.cameraMisses[deviceId];
  log('Camera listed again: ' + deviceId);
  // The program reopens the camera now rather than at its next use; a live preview reopens it
  // by itself.
  const streaming = (await resumeLivePreviewOfReturnedCamera(deviceId))
    || (state.previewStreamActive && deviceId === state.selectedDeviceId);
  if (!streaming) {
    try {
      await vrexCamera.connectCamera(deviceId);
    } catch (error) {
      log('Reconnect after the camera came back failed: ' + getErrorMessage(error));
    }
  }
  if (deviceId === state.selectedDeviceId) updateStatus('相机已重新接入');
  showCameraState();
}

function forgetLostCameras() {
  state.lostDeviceIds.clear();
  state.cameraMisses = {};
  renderPreviewNotice();
}

// One listing: the watched cameras it lacks count a miss (lost at `missesForLost`), lost ones it
// holds are back. Nothing happens while the page or the program uses the cameras.
async function checkConnectedCameras({ missesForLost = CAMERA_MISSES_FOR_LOST } = {}) {
  const watched = watchedCameraIds();
  if (state.cameraWatchInFlight || state.devicesRefreshing || (watched.size === 0 && state.lostDeviceIds.size === 0)) return;
  state.cameraWatchInFlight = true;
  try {
    let devices;
    try {
      devices = await vrexCamera.listDevices();
    } catch (error) {
      log('Camera watch: listing failed: ' + getErrorMessage(error));
      return;
    }
    const listed = new Set((Array.isArray(devices) ? devices : []).map((device) => device && device.device_id));
    for (const id of watched) {
      if (listed.has(id)) {
        delete state.cameraMisses[id];
        continue;
      }
      state.cameraMisses[id] = (state.cameraMisses[id] || 0) + 1;
      if (state.cameraMisses[id] >= missesForLost) await markCameraLost(id);
    }
    for (const id of [...state.lostDeviceIds]) if (listed.has(id)) await markCameraBack(id);
  } finally {
    state.cameraWatchInFlight = false;
  }
}

// From the workspace poll; captures, auto exposure and camera actions are left alone.
function watchConnectedCameras() {
  state.cameraWatchTick += 1;
  if (state.cameraWatchTick % CAMERA_WATCH_EVERY_POLLS !== 0 || isCameraBusy() || state.frameBusy) return;
  checkConnectedCameras().catch((error) => log('Camera watch failed: ' + getErrorMessage(error)));
}

// ---- Camera actions and their buttons ------------------------------------------------------------

async function releaseCurrentCamera(reason = DEFAULT_RELEASE_REASON) {
  const started = Date.now();
  logCameraFlow('release_camera_begin', 'reason=' + encodeLogValue(reason));
  await stopLivePreview();
  const marked = Object.keys(state.cameraReadyByDeviceId).filter((id) => state.cameraReadyByDeviceId[id]);
  const current = state.isConnected && state.selectedDeviceId ? state.selectedDeviceId : null;
  forgetLostCameras();
  if (marked.length === 0 && !current) {
    clearCameraConnections();
    updateStatus('已断开');
    renderDevices();
    updateCameraControls();
    logCameraFlow('release_camera_skip_no_connection', 'costMs=' + (Date.now() - started));
    return;
  }
  for (const id of marked) await vrexCamera.disconnectCamera(id).catch(() => {});
  if (current && !marked.includes(current)) await vrexCamera.disconnectCamera(current).catch(() => {});
  clearCameraConnections();
  updateStatus('已断开');
  renderDevices();
  updateCameraControls();
  log('Camera released: ' + reason);
  logCameraFlow('release_camera_end', 'costMs=' + (Date.now() - started));
}

async function applyExposureSettings() {
  const deviceId = await ensureConnected();
  const requested = Number(els.exposureInput ? els.exposureInput.value : Number.NaN);
  requireAppliedCameraSettings(await vrexCamera.setExposure(deviceId, requested));
  await captureLatestFrameWithRetry({ context: 'settings frame refresh', discardFrames: EXPOSURE_WARMUP_FRAMES, resumePreview: false });
  const settings = await fetchCurrentSettings(deviceId, '参数已刷新');
  rememberCameraSettings(deviceId, settings.exposure, settings.fps);
  log(`Exposure applied: requested=${formatSettingNumber(requested)}ms, actual=${formatSettingNumber(settings.exposure)}ms, fps=${formatSettingNumber(settings.fps)}`);
  if (state.samplingPrepared) {
    await publishSelectedDevicesStatus({
      markInitReady: true, reason: 'camera_settings_changed', force: true,
      capturePreparationSettings: { imagePatternSettleMs: getImagePatternSettleMs() },
    });
  }
}

async function selectDevice(deviceId) {
  if (deviceId === state.selectedDeviceId && state.isConnected) return;
  if (deviceId !== state.selectedDeviceId) {
    await stopLivePreview({ clearImage: false });
    setCurrentDevice(deviceId, { connected: false });
    log('current device: ' + deviceDisplayName(deviceId));
    renderDevices();
    renderPreviewNotice();
  }
  try {
    await ensureConnected();
  } catch (error) {
    log('Auto connect failed: ' + getErrorMessage(error));
    showToast(() => getCameraConnectionErrorMessage(error));
  }
}

function onDeviceListClick(event) {
  const target = event.target && event.target.closest ? event.target : null;
  // The tick belongs to the capture selection; the rest of a row chooses the camera.
  if (!target || target.closest('.device-tick')) return;
  const row = target.closest('.device-item');
  const button = row ? row.querySelector('.device-main') : null;
  if (!button || button.disabled) return;
  const deviceId = button.getAttribute('data-device-id');
  runCameraAction('select_device', () => selectDevice(deviceId));
}

function onRefreshDevicesClick() {
  runCameraAction('refresh_devices', async () => {
    try {
      await refreshDevices();
    } catch (error) {
      log('Refresh devices failed: ' + getErrorMessage(error));
    }
  });
}

function onRefreshFrameClick() {
  runCameraAction('refresh_frame', async () => {
    try {
      await stopLivePreview({ clearImage: false });
      await captureLatestFrameWithRetry({ context: 'preview frame refresh', resumePreview: false });
    } catch (error) {
      log('Refresh frame failed: ' + getErrorMessage(error));
      await showFrameFailure(error);
    }
  });
}

// A single frame that could not be taken is said on screen; a camera the program no longer lists
// is shown as lost at once.
async function showFrameFailure(error) {
  const deviceId = state.selectedDeviceId;
  if (deviceId && watchedCameraIds().has(deviceId)) await checkConnectedCameras({ missesForLost: 1 });
  const cause = error && error.cause ? error.cause : error;
  const offline = state.lostDeviceIds.has(deviceId) || isCameraOfflineError(cause);
  const text = () => translateText('单帧预览失败：') + (offline ? translateText('此相机不在线，请刷新设备列表') : getErrorMessage(cause));
  updateStatus(text());
  showToast(text);
}

function onLivePreviewClick() {
  runCameraAction('live_preview', async () => {
    try {
      if (state.previewStreamActive) {
        await stopLivePreview({ clearImage: false });
        updateStatus(LIVE_PREVIEW_STOPPED_TEXT);
        return;
      }
      await ensureConnected();
      await startLivePreview();
    } catch (error) {
      log('Live preview failed: ' + getErrorMessage(error));
    }
  });
}

function onApplySettingsClick() {
  runCameraAction('apply_settings', async () => {
    const deviceId = state.selectedDeviceId;
    try {
      await applyExposureSettings();
    } catch (error) {
      log('Apply settings failed: ' + getErrorMessage(error));
      await showApplyFailure(error, deviceId);
    }
  });
}

// A stop the camera refuses is only logged; the slider shows the camera's exposure again. Refused
// because another page took the workspace, the apply is said as a single frame says it: on the
// status line and in a toast.
async function showApplyFailure(error, deviceId) {
  await showCameraExposureAgain(deviceId);
  const cause = error && error.cause ? error.cause : error;
  if (!isWorkspaceClaimStale(cause)) return;
  const text = () => translateText('应用曝光失败：') + getErrorMessage(cause);
  updateStatus(text);
  showToast(text);
}

function bindCameraEvents() {
  if (els.deviceList) els.deviceList.addEventListener('click', onDeviceListClick);
  if (els.refreshDevices) els.refreshDevices.addEventListener('click', onRefreshDevicesClick);
  if (els.refreshFrameBtn) els.refreshFrameBtn.addEventListener('click', onRefreshFrameClick);
  if (els.livePreviewBtn) els.livePreviewBtn.addEventListener('click', onLivePreviewClick);
  if (els.applySettingsBtn) els.applySettingsBtn.addEventListener('click', onApplySettingsClick);
  if (els.exposureSlider) els.exposureSlider.addEventListener('input', syncExposureSlider);
  // The ticks' attributes carry camera names and are written in the active language.
  document.addEventListener('app-language-changed', () => renderDevices());
  document.addEventListener('app-language-changed', () => renderCaptureFailures());
  bindPreviewZoomEvents();
}
