// The page's main script. At its head: how any failure becomes one message in the active
// language. Below it the interface starts, once there is a document.

// ---- Error display ----------------------------------------------------------------------------

// The program sends its coded failures as "vrexerr:" followed by {"code", "params"}; the page owns
// all wording, so an envelope and a bare code never reach the operator.
const ERROR_ENVELOPE_PREFIX = 'vrexerr:';
const CAMERA_OFFLINE_ERROR_CODES = Object.freeze(['camera.device_unavailable', 'camera.reserve_failed', 'camera.connect_failed']);
const GENERIC_ERROR_TEXT = '操作失败，请重试';
const UNKNOWN_ERROR_TEXT = '未知错误';
const CAPTURE_CANCELLED_CODE = 'capture.cancelled';
const CAPTURE_SESSION_BUSY_CODE = 'capture.session_busy';
// How cancellation read before the program had codes.
const LEGACY_CAPTURE_CANCELLED_TEXT = 'capture_cancelled';

function languageLayer() {
  return typeof AppI18n !== 'undefined' && AppI18n ? AppI18n : null;
}

function translateText(text) {
  const layer = languageLayer();
  return layer ? layer.t(text) : text;
}

function readErrorEnvelope(text) {
  if (typeof text !== 'string' || !text.startsWith(ERROR_ENVELOPE_PREFIX)) return null;
  let body;
  try {
    body = JSON.parse(text.slice(ERROR_ENVELOPE_PREFIX.length));
  } catch (_) {
    return null;
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body) || typeof body.code !== 'string') return null;
  const params = body.params !== null && typeof body.params === 'object' && !Array.isArray(body.params) ? body.params : {};
  return { code: body.code, params };
}

function rawErrorMessage(failure) {
  if (!failure) return UNKNOWN_ERROR_TEXT;
  if (typeof failure === 'string') return failure;
  try {
    if (typeof failure === 'object') {
      if (typeof failure.message === 'string' && failure.message !== '') return failure.message;
      if (typeof failure.error === 'string' && failure.error !== '') return failure.error;
      const json = JSON.stringify(failure);
      if (typeof json === 'string') return json;
    }
  } catch (_) {
    // A cyclic record, or one whose members throw: its plain text form below.
  }
  try {
    return String(failure);
  } catch (_) {
    return UNKNOWN_ERROR_TEXT;
  }
}

function translateErrorParam(value) {
  return readErrorEnvelope(value) ? translateErrorMessage(value) : value;
}

function translateErrorMessage(text) {
  const source = typeof text === 'string' ? text : rawErrorMessage(text);
  const envelope = readErrorEnvelope(source);
  if (!envelope) return translateText(source);
  let rendered = '';
  try {
    const params = Object.create(null);
    for (const name of Object.keys(envelope.params)) params[name] = translateErrorParam(envelope.params[name]);
    const layer = languageLayer();
    rendered = layer ? layer.error(envelope.code, params) : '';
  } catch (_) {
    rendered = '';
  }
  return rendered || translateText(GENERIC_ERROR_TEXT) + '（' + envelope.code + '）';
}

function getErrorMessage(failure) {
  return translateErrorMessage(rawErrorMessage(failure));
}

// The texts a capture run gives one failed device, worded by the page: the projector and pattern
// of a failed frame, a failed warm-up, and the program's error inside in the catalogue's words.
const DEVICE_FAILURE_FORMS = Object.freeze([
  [/^frame capture failed for projector (\S+), index (\d+): ([\s\S]*)$/,
    (match) => translateText(`投影仪 ${match[1]} 图案序号 ${match[2]} 取帧失败：`) + translateErrorMessage(match[3])],
  [/^camera warmup failed: ([\s\S]*)$/, (match) => translateText('相机预热失败：') + translateErrorMessage(match[1])],
]);

function deviceFailureText(failure) {
  const text = rawErrorMessage(failure);
  for (const [form, word] of DEVICE_FAILURE_FORMS) {
    const match = form.exec(text);
    if (match) return word(match);
  }
  return translateErrorMessage(text);
}

function isCaptureCancelledError(failure) {
  const text = rawErrorMessage(failure);
  const envelope = readErrorEnvelope(text);
  return envelope ? envelope.code === CAPTURE_CANCELLED_CODE : text.includes(LEGACY_CAPTURE_CANCELLED_TEXT);
}

// The program's code of a failure, or '' for a failure without one.
function errorCodeOf(failure) {
  const envelope = readErrorEnvelope(rawErrorMessage(failure));
  return envelope ? envelope.code : '';
}

// ---- Pure helpers of the shell ----------------------------------------------------------------

const APP_TITLE = 'ZanthoreCamera';
const TOAST_DURATION_MS = 4000;
const TOAST_LEAVE_MS = 200;
const WORKSPACE_POLL_MS = 1000;
const VERSION_CHECKING = '检测中';
const VERSION_UNAVAILABLE = '不可用';
const UPDATE_VERSION_PATH = '/api/app/version/pc-camera/latest';

const SCREENS = Object.freeze({ login: 'login', project: 'project', workspace: 'workspace' });

const STORAGE_KEYS = Object.freeze({
  legacyToken: 'vrexcamera.auth.token',
  legacyUser: 'vrexcamera.auth.user',
  selectedProject: 'vrexcamera.project.selected',
  rememberMe: 'vrexcamera.auth.rememberMe',
  savedEmail: 'vrexcamera.auth.savedEmail',
  savedPassword: 'vrexcamera.auth.savedPassword',
});

function pageGlobal() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function appConfig() {
  const config = pageGlobal().APP_CONFIG;
  return config && typeof config === 'object' ? config : {};
}

function configText(key) {
  const value = appConfig()[key];
  return value === undefined || value === null ? '' : String(value).trim();
}

function configEnv() {
  return (configText('env') || 'dev').toLowerCase();
}

function normalizeBaseUrl(value) {
  return String(value === undefined || value === null ? '' : value).trim().replace(/\/+$/, '');
}

function getConfiguredApiBaseUrl() {
  const env = configEnv();
  const specific = env === 'test' ? configText('VITE_API_BASE_URL_TEST') : env === 'prod' ? configText('VITE_API_BASE_URL_PROD') : '';
  const chosen = specific || configText('VITE_API_BASE_URL');
  if (chosen) return chosen;
  const location = pageGlobal().location;
  if (location && (location.protocol === 'http:' || location.protocol === 'https:')) return location.origin;
  return '';
}

function getUpdateEndpoint() {
  const base = normalizeBaseUrl(configEnv() === 'prod' ? configText('VITE_UPDATE_BASE_URL_PROD') : configText('VITE_UPDATE_BASE_URL_TEST'));
  return base ? base + UPDATE_VERSION_PATH : '';
}

function encodeLogValue(value) {
  return encodeURIComponent(String(value === undefined || value === null ? '' : value)).replace(/%20/g, '+');
}

function maskEmail(value) {
  const text = String(value === undefined || value === null ? '' : value).trim();
  if (text === '') return '<empty>';
  const at = text.indexOf('@');
  if (at <= 1) return text.charAt(0) + '***';
  return text.slice(0, 2) + '***' + text.slice(at);
}

function sanitizeApiPath(path) {
  return String(path === undefined || path === null ? '' : path)
    .replace(/([?&](?:token|authToken|password|clientId)=)[^&#]*/gi, '$1<redacted>');
}

function escapeHtml(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function formatSettingNumber(value, digits = 3) {
  const number = Number(value);
  if (!Number.isFinite(number)) return String(value);
  return String(Number(number.toFixed(digits)));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- Storage: a failing storage reads as empty and drops writes -------------------------------

function pageStorage() {
  try {
    return pageGlobal().localStorage || null;
  } catch (_) {
    return null;
  }
}

function storageGet(key, fallback = null) {
  try {
    const store = pageStorage();
    const value = store ? store.getItem(key) : null;
    return value === null || value === undefined ? fallback : value;
  } catch (_) {
    return fallback;
  }
}

function storageSet(key, value) {
  try {
    const store = pageStorage();
    if (!store) return;
    if (value === null || value === undefined || value === '') store.removeItem(key);
    else store.setItem(key, String(value));
  } catch (_) {
    // Storage disabled or full: the value is not kept.
  }
}

function storageRemove(key) {
  try {
    const store = pageStorage();
    if (store) store.removeItem(key);
  } catch (_) {
    // Nothing to do without storage.
  }
}

function storageGetJson(key) {
  const text = storageGet(key, null);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

function storageSetJson(key, value) {
  if (value === null || value === undefined || value === false) {
    storageRemove(key);
    return;
  }
  let text;
  try {
    text = JSON.stringify(value);
  } catch (_) {
    return;
  }
  storageSet(key, text);
}

// ---- The program: commands, events, version and title ----------------------------------------

const RUNTIME_UNAVAILABLE_TEXT = '程序运行环境不可用，无法调用命令';

function frameworkEntry() {
  const entry = pageGlobal().__VREX__;
  return entry && typeof entry === 'object' ? entry : null;
}

function invoke(command, args = {}) {
  const entry = frameworkEntry();
  const core = entry && entry.core;
  if (!core || typeof core.invoke !== 'function') return Promise.reject(new Error(RUNTIME_UNAVAILABLE_TEXT));
  try {
    return Promise.resolve(core.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

async function readAppVersion() {
  const entry = frameworkEntry();
  if (!entry || !entry.app || typeof entry.app.getVersion !== 'function') throw new Error(RUNTIME_UNAVAILABLE_TEXT);
  return entry.app.getVersion();
}

async function setFrameworkWindowTitle(title) {
  const entry = frameworkEntry();
  if (!entry || !entry.window || typeof entry.window.setTitle !== 'function') throw new Error(RUNTIME_UNAVAILABLE_TEXT);
  return entry.window.setTitle(title);
}

function eventListener() {
  const entry = frameworkEntry();
  return entry && entry.event && typeof entry.event.listen === 'function' ? entry.event.listen : null;
}

// One method per command of the program: its name in lower camel case, its parameters the keys
// of the argument object. Cameras are named by device id only.
function lowerCamel(command) {
  return command.replace(/_([a-z0-9])/g, (_, letter) => letter.toUpperCase());
}

const COMMAND_PARAMETERS = Object.freeze({
  sdk_version: [],
  get_last_error: [],
  list_devices: [],
  last_list_devices_trace: [],
  diagnostics: [],
  stop_preview_stream: [],
  workspace_mqtt_runtime: [],
  sampling_devices_runtime: [],
  controlled_photo_result: [],
  clear_controlled_photo_result: [],
  get_upload_progress: [],
  workspace_mqtt_identity: [],
  leave_workspace_mqtt: [],
  request_app_status: [],
  read_capture_preparation_settings: [],
  capture_pipeline_status: [],
  capture_pipeline_resume_upload: [],
  capture_pipeline_retry_all: [],
  clear_pipeline_session: [],
  connect_camera: ['deviceId'],
  disconnect_camera: ['deviceId'],
  get_camera_status: ['deviceId'],
  get_resolution: ['deviceId'],
  get_fps: ['deviceId'],
  get_exposure: ['deviceId'],
  capture_frame: ['deviceId'],
  start_preview_stream: ['deviceId'],
  stop_recording: ['deviceId'],
  get_recording_info: ['deviceId'],
  save_frame_image: ['request'],
  create_image_thumbnail: ['request'],
  save_thumbnail: ['request'],
  create_image_zip: ['request'],
  run_capture_workflow: ['request'],
  run_batch_capture_workflow: ['request'],
  frontend_log: ['request'],
  set_sampling_devices_ready: ['request'],
  upload_capture_files: ['request'],
  enter_workspace_mqtt: ['request'],
  set_pipeline_session: ['request'],
  set_resolution: ['deviceId', 'width', 'height'],
  set_fps: ['deviceId', 'fps'],
  set_exposure: ['deviceId', 'exposureMs'],
  start_recording: ['deviceId', 'request'],
  estimate_exposure_and_apply: ['brightness'],
  cancel_current_capture: ['brightness'],
  workspace_mqtt_publish: ['action', 'data', 'retain'],
  open_external_url: ['url'],
  capture_pipeline_retry_unit: ['unitId'],
  capture_pipeline_cancel_batch: ['batchId'],
  clear_capture_cache: ['mode', 'force'],
});

// Parameters that the caller may leave out.
const COMMAND_DEFAULTS = Object.freeze({
  workspace_mqtt_publish: Object.freeze({ retain: false }),
  clear_capture_cache: Object.freeze({ force: false }),
});

function buildBackend() {
  const backend = {};
  for (const [command, parameters] of Object.entries(COMMAND_PARAMETERS)) {
    const defaults = COMMAND_DEFAULTS[command] || {};
    backend[lowerCamel(command)] = (...values) => {
      const args = {};
      parameters.forEach((name, index) => {
        const value = values[index] === undefined && name in defaults ? defaults[name] : values[index];
        if (value !== undefined) args[name] = value;
      });
      return invoke(command, args);
    };
  }
  return Object.freeze(backend);
}

const vrexCamera = buildBackend();
pageGlobal().vrexCamera = vrexCamera;

// ---- Logging: never breaks a flow -------------------------------------------------------------

// Resolves once the line has reached the program or failed to; never rejects.
function writeFrontendLog(level, source, message) {
  const text = String(message === undefined || message === null ? '' : message).trim();
  if (text === '') return Promise.resolve();
  try {
    return vrexCamera.frontendLog({ level, source, message: text }).then(() => {}, () => {});
  } catch (_) {
    // Logging is best effort.
    return Promise.resolve();
  }
}

function log(message) {
  return writeFrontendLog('info', 'frontend-ui', message);
}

function reportFrontendError(message, source = 'frontend-error') {
  if (message === undefined || message === null || message === '') return Promise.resolve();
  return writeFrontendLog('error', source, String(message));
}

// ---- The interface state ----------------------------------------------------------------------

function readRememberMe() {
  return storageGet(STORAGE_KEYS.rememberMe, 'true') !== 'false';
}

const state = {
  // Shell and identity
  screen: SCREENS.login,
  appVersion: VERSION_CHECKING,
  sdkVersion: VERSION_CHECKING,
  apiBaseUrl: getConfiguredApiBaseUrl(),
  rememberMe: readRememberMe(),
  token: '',
  user: null,
  selectedProject: storageGetJson(STORAGE_KEYS.selectedProject),
  // Project list
  projects: [],
  projectPagination: { pageNum: 1, pageSize: 10, total: 0, hasMore: true, loading: false, autoFillRounds: 0, lastAdded: 0 },
  // Raised by every logout and change of project, so that an entry still under way stops.
  workspaceEntryEpoch: 0,
  // Devices, camera and preview
  devices: [],
  selectedDeviceId: null,
  isConnected: false,
  isCapturing: false,
  frameBusy: false,
  previewStreamUrl: '',
  previewStreamActive: false,
  previewRequestEpoch: 0,
  devicesRefreshing: false,
  cameraActionBusy: false,
  cameraActionCooldownUntil: 0,
  cameraReadyByDeviceId: {},
  // Connected cameras the program no longer lists (device id -> true), and the watch that finds
  // them: consecutive listings without each watched camera, and its counter of polls.
  lostDeviceIds: new Set(),
  cameraMisses: {},
  cameraWatchTick: 0,
  cameraWatchInFlight: false,
  // Devices whose part of the last capture run failed (device id -> the program's error text).
  captureFailedByDeviceId: {},
  // The program that served the page still answers (checked only for a page served over HTTP).
  programReachable: true,
  programCheckInFlight: false,
  // Sampling devices and capture settings
  knownSamplingDevicesById: {},
  samplingDeviceOrder: [],
  selectedDeviceIds: new Set(),
  cameraSettingsByDeviceId: {},
  samplingPrepared: false,
  lastSamplingStatusSignature: '',
  // Workspace MQTT mirror
  mqttPcReady: false,
  canStartActiveCapture: false,
  projectorQueue: [],
  lastMqttError: '',
  lastPatternEndSeq: 0,
  lastPatternEndProjectorId: null,
  lastGammaBlackOkSeq: 0,
  lastShowPatternByIndexOkSeq: 0,
  mqttIdentity: null,
  mqttInfo: null,
  mqttRuntimeTimer: null,
  // A poll still waiting for the program: the next tick is skipped rather than overlapping it.
  mqttRuntimePollInFlight: false,
  // Capture run, progress and controlled photo
  captureWorkflow: { active: false, mode: 'video', deviceResults: [], failedDeviceResults: [], completed: false },
  captureProgressActive: false,
  captureProgressMode: '',
  captureProgressCompletedUnits: 0,
  captureProgressTotalUnits: 0,
  captureProgressCurrentUnitStartedAtMs: null,
  captureProgressPhase: '',
  encodingCompletedUnits: 0,
  encodingTotalUnits: 0,
  captureTaskStartedAtMs: null,
  encodingStartedAtMs: null,
  taskEndedAtMs: null,
  controlledPhotoActive: false,
  controlledPhotoPhase: '',
  lastControlledPhotoPhase: '',
  controlledPhotoPreviewReleasePending: false,
  controlledPhotoCapturedCount: 0,
  controlledPhotoExpectedCount: 0,
  controlledPhotoCurrentProjectorId: null,
  controlledPhotoCurrentIndex: null,
  captureLoadingModalLocked: false,
  captureCancelBusy: false,
  // A start is under way (readiness, backlog gate, preview hand-off) before its run is active.
  captureStarting: false,
  captureBatchId: '',
  // The failed devices listed under the capture modal's message: {name, error} with the program's text.
  captureModalFailures: [],
  // Auto exposure
  autoExposureBusy: false,
  // Pipeline panel and upload list
  pipeline: null,
  pipelineBusy: false,
  uploadTasks: [],
};

// ---- Elements ---------------------------------------------------------------------------------

const ELEMENT_IDS = Object.freeze([
  'loginScreen', 'projectScreen', 'workspaceScreen',
  'loginForm', 'emailInput', 'passwordInput', 'togglePasswordBtn', 'rememberMeInput', 'agreePolicyInput',
  'loginHint', 'loginSubmitBtn', 'loginAppVersion',
  'checkUpdateBtn', 'logoutBtn', 'projectSummaryText', 'refreshProjectsBtn', 'projectUserText', 'projectList',
  'projectListStatus', 'projectLoadMoreBtn',
  'workspaceProjectName', 'changeProjectBtn', 'workspaceUserName', 'workspaceLogoutBtn',
  'refreshDevices', 'deviceList',
  'currentPreviewDevice', 'statusDot', 'workspaceStatus', 'refreshFrameBtn', 'livePreviewBtn', 'previewStage',
  'previewImage', 'previewCanvas', 'previewTitle', 'previewZoomHud', 'frameInfo', 'widthInput', 'heightInput',
  'fpsInput', 'exposureSlider', 'exposureValue', 'exposureInput', 'applySettingsBtn',
  'autoExposureBtn', 'autoExposureBtnLabel', 'projectorSwitchInput', 'protocolBrightnessInput',
  'protocolBrightnessValue', 'captureModeVideoInput', 'captureModeImageInput', 'imageSettleRow', 'imageSettleSeg',
  'imagePatternSettleMsInput', 'passivePrepareInput', 'startRecordBtn',
  'taskFab', 'taskFabBadge', 'taskPanel', 'taskCount', 'taskPanelCloseBtn', 'pipelinePhase', 'pipelinePercent',
  'pipelineBar', 'pipelineCounts', 'pipelinePendingBytes', 'pipelineTime', 'pipelineMessage', 'pipelineResumeBtn',
  'pipelineRetryBtn', 'pipelineClearBtn', 'taskList', 'retryAllBtn', 'clearDoneBtn',
  'captureLoadingModal', 'captureLoadingBackdrop', 'captureLoadingTitle', 'captureLoadingSpinner',
  'captureLoadingMessage', 'captureLoadingDetails', 'captureCancelBtn', 'captureLoadingConfirmBtn',
  'policyModal', 'policyModalBackdrop', 'policyModalTitle', 'policyModalCloseBtn', 'policyModalHint', 'policyModalFrame',
  'unuploadedCaptureModal', 'unuploadedCaptureBackdrop', 'discardUnuploadedCaptureBtn', 'uploadUnuploadedCaptureBtn',
  'clearCacheModal', 'clearCacheBackdrop', 'clearCacheUploadedOnly', 'clearCacheAll', 'clearCacheWarning',
  'clearCacheCancelBtn', 'clearCacheConfirmBtn',
  'updateConfirmModal', 'updateConfirmMessage', 'updateLaterBtn', 'updateNowBtn',
  'updateProgressModal', 'updateProgressPercent', 'updateProgressBar', 'updateProgressDetail', 'updateProgressMessage',
  'appConfirmModal', 'appConfirmBackdrop', 'appConfirmTitle', 'appConfirmMessage', 'appConfirmCancelBtn', 'appConfirmOkBtn',
  'toastContainer', 'restartNotice', 'restartNoticeBtn', 'previewNotice', 'programUnreachable',
]);

function collectElements() {
  const found = {};
  if (typeof document === 'undefined') return found;
  for (const id of ELEMENT_IDS) found[id] = document.getElementById(id);
  found.projectPanelBody = document.querySelector('.proj-panel-b');
  found.previewContext = found.previewCanvas && found.previewCanvas.getContext ? found.previewCanvas.getContext('2d') : null;
  return found;
}

const els = collectElements();

// ---- Screens, identity, session ---------------------------------------------------------------

function switchScreen(screen) {
  state.screen = screen;
  const sections = { [SCREENS.login]: els.loginScreen, [SCREENS.project]: els.projectScreen, [SCREENS.workspace]: els.workspaceScreen };
  for (const [name, section] of Object.entries(sections)) {
    if (section) section.classList.toggle('hidden', name !== screen);
  }
}

function updateStatus(text) {
  if (els.workspaceStatus) els.workspaceStatus.textContent = text;
}

function currentAccount() {
  return state.user && state.user.user && typeof state.user.user === 'object' ? state.user.user : null;
}

function accountName() {
  const account = currentAccount();
  if (!account) return '';
  for (const key of ['nickName', 'userName', 'email']) {
    const value = account[key];
    if (value !== undefined && value !== null && String(value).trim() !== '') return String(value);
  }
  return '';
}

// A name from the service stays as written in every language; the placeholder in its place is a
// text of the page and is translated.
function writeName(element, prefix, name, placeholder) {
  if (!element) return;
  element.textContent = '';
  if (name) {
    if (prefix) element.appendChild(document.createTextNode(prefix));
    const holder = document.createElement('span');
    holder.setAttribute('data-i18n-skip', '');
    holder.textContent = name;
    element.appendChild(holder);
  } else {
    element.textContent = prefix + placeholder;
  }
}

function updateIdentityUI() {
  const name = accountName();
  writeName(els.projectUserText, '当前账号：', name, '未登录');
  writeName(els.workspaceUserName, '', name, '未登录');
  const project = state.selectedProject;
  const projectName = project && project.projectName !== undefined && project.projectName !== null ? String(project.projectName) : '';
  writeName(els.workspaceProjectName, '', projectName, '待选择');
  if (els.loginAppVersion) els.loginAppVersion.textContent = state.appVersion;
}

function getBusinessUserName() {
  const account = currentAccount();
  return account && account.userId !== undefined && account.userId !== null ? String(account.userId) : '';
}

function persistSession() {
  storageSet(STORAGE_KEYS.rememberMe, state.rememberMe ? 'true' : 'false');
  storageSetJson(STORAGE_KEYS.selectedProject, state.selectedProject);
}

function clearAuthState() {
  state.token = '';
  state.user = null;
  state.selectedProject = null;
  storageRemove(STORAGE_KEYS.selectedProject);
  persistSession();
  updateIdentityUI();
}

function logCameraFlow(stage, details) {
  const snapshot = 'selectedDeviceId=' + (state.selectedDeviceId === null ? 'null' : state.selectedDeviceId) +
    ', isConnected=' + state.isConnected + ', isCapturing=' + state.isCapturing + ', isRecording=false' +
    ', devicesRefreshing=' + state.devicesRefreshing + ', projectorQueueLen=' + state.projectorQueue.length +
    ', captureActive=' + Boolean(state.captureWorkflow && state.captureWorkflow.active);
  log('[camera-flow] ' + stage + (details ? ' | ' + details : '') + ' | ' + snapshot);
}

// ---- Toasts -----------------------------------------------------------------------------------

function showToast(message, { duration } = {}) {
  const text = String(message === undefined || message === null ? '' : message).trim();
  const container = els.toastContainer || (typeof document !== 'undefined' ? document.getElementById('toastContainer') : null);
  if (text === '' || !container) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.setAttribute('role', 'alert');
  const paragraph = document.createElement('p');
  paragraph.className = 'toast-message';
  paragraph.textContent = text;
  toast.appendChild(paragraph);
  container.appendChild(toast);
  const life = typeof duration === 'number' && duration > 0 ? duration : TOAST_DURATION_MS;
  setTimeout(() => {
    if (!toast.isConnected) return;
    toast.classList.add('is-leaving');
    setTimeout(() => {
      if (toast.isConnected) toast.remove();
    }, TOAST_LEAVE_MS);
  }, life);
}

// ---- The in-page confirm dialog ---------------------------------------------------------------

let appConfirmResolver = null;

function showModal(modal) {
  modal.classList.remove('hidden');
  modal.setAttribute('aria-hidden', 'false');
}

function hideModal(modal) {
  if (!modal) return;
  modal.classList.add('hidden');
  modal.setAttribute('aria-hidden', 'true');
}

function settleAppConfirm(answer) {
  const resolve = appConfirmResolver;
  if (!resolve) return;
  hideModal(els.appConfirmModal);
  appConfirmResolver = null;
  resolve(answer);
}

function showAppConfirm({ message, title = '确认操作', confirmLabel = '确定', cancelLabel = '取消', danger = false } = {}) {
  const modal = typeof document !== 'undefined' ? document.getElementById('appConfirmModal') : null;
  if (!modal || !els.appConfirmOkBtn || !els.appConfirmCancelBtn) {
    log('App confirm modal is unavailable, falling back to the native confirm dialog');
    const text = String(message === undefined || message === null ? '' : message);
    const layer = languageLayer();
    return Promise.resolve(Boolean(pageGlobal().confirm(layer ? layer.t(text) : text)));
  }
  settleAppConfirm(false);
  els.appConfirmTitle.textContent = title;
  els.appConfirmMessage.textContent = message === undefined || message === null ? '' : String(message);
  els.appConfirmOkBtn.textContent = confirmLabel;
  els.appConfirmCancelBtn.textContent = cancelLabel;
  els.appConfirmOkBtn.classList.toggle('btn-danger', Boolean(danger));
  els.appConfirmOkBtn.classList.toggle('btn-primary', !danger);
  return new Promise((resolve) => {
    appConfirmResolver = resolve;
    showModal(modal);
    (danger ? els.appConfirmCancelBtn : els.appConfirmOkBtn).focus();
  });
}

function bindAppConfirm() {
  if (!els.appConfirmModal) return;
  els.appConfirmOkBtn.addEventListener('click', () => settleAppConfirm(true));
  els.appConfirmCancelBtn.addEventListener('click', () => settleAppConfirm(false));
  if (els.appConfirmBackdrop) els.appConfirmBackdrop.addEventListener('click', () => settleAppConfirm(false));
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !appConfirmResolver) return;
    event.preventDefault();
    settleAppConfirm(false);
  });
}

// ---- The service's HTTP API -------------------------------------------------------------------

function reportApiFailure(message, options) {
  if (options.showErrorToast !== false) showToast(message);
  return new Error(message);
}

function endLoginOnUnauthorized() {
  clearAuthState();
  switchScreen(SCREENS.login);
}

function bodyMessage(body) {
  if (!body || typeof body !== 'object') return '';
  for (const key of ['msg', 'message']) {
    const value = body[key];
    if (typeof value === 'string' && value.trim() !== '') return value.trim();
  }
  return '';
}

async function apiRequest(path, options = {}) {
  const method = options.method || 'GET';
  const safePath = sanitizeApiPath(path);
  const base = normalizeBaseUrl(state.apiBaseUrl);
  if (!base) {
    writeFrontendLog('error', 'frontend-api', 'API request blocked: baseUrl is empty, path=' + safePath);
    throw new Error('config 未配置有效的服务地址');
  }
  const headers = {};
  for (const [name, value] of Object.entries(options.headers || {})) {
    if (name.toLowerCase() !== 'accept') headers[name] = value;
  }
  headers.Accept = 'application/json';
  const hasBody = options.body !== undefined;
  if (hasBody && !Object.keys(headers).some((name) => name.toLowerCase() === 'content-type')) {
    headers['Content-Type'] = 'application/json';
  }
  if (state.token && !options.skipAuth) {
    headers.Authorization = state.token.startsWith('Bearer ') ? state.token : 'Bearer ' + state.token;
  }
  let response;
  try {
    response = await fetch(base + path, { method, headers, body: hasBody ? JSON.stringify(options.body) : undefined });
  } catch (error) {
    const reason = error && error.message ? error.message : String(error);
    writeFrontendLog('error', 'frontend-api',
      `Network request failed: method=${method}, path=${safePath}, baseUrl=${base}, reason=${reason}`);
    throw reportApiFailure(`无法连接云端服务，请检查网络或服务地址（${reason}）`, options);
  }
  const contentType = response.headers.get('content-type') || '';
  let body;
  try {
    body = contentType.includes('application/json') ? await response.json() : await response.text();
  } catch (error) {
    const reason = error && error.message ? error.message : String(error);
    writeFrontendLog('error', 'frontend-api',
      `API response parse failed: method=${method}, path=${safePath}, status=${response.status}, contentType=${contentType}, reason=${reason}`);
    throw error;
  }
  if (response.status < 200 || response.status > 299) {
    const message = bodyMessage(body) || `请求失败(${response.status})`;
    writeFrontendLog('error', 'frontend-api',
      `API HTTP failure: method=${method}, path=${safePath}, status=${response.status}, message=${message}`);
    if (response.status === 401) endLoginOnUnauthorized();
    throw reportApiFailure(message, options);
  }
  if (body && typeof body === 'object' && Object.prototype.hasOwnProperty.call(body, 'code')) {
    const code = Number(body.code);
    if (code !== 0 && code !== 200) {
      const message = bodyMessage(body) || 'Request failed';
      writeFrontendLog('error', 'frontend-api',
        `API business failure: method=${method}, path=${safePath}, code=${body.code}, message=${message}`);
      if (code === 401) endLoginOnUnauthorized();
      throw reportApiFailure(message, options);
    }
  }
  return body;
}

// ---- The workspace poll -----------------------------------------------------------------------

// A command of the poll that has not answered by then is given up, so that the poll ends and the
// next one runs; its answer, should it still come, is dropped. Above the 5 s that a readiness
// request may hold the program's command thread.
const WORKSPACE_POLL_TIMEOUT_MS = 8000;

function withDeadline(promise, ms, what) {
  let timer = null;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

async function syncWorkspaceMqttRuntime({ silent = false } = {}) {
  let runtime;
  try {
    runtime = await withDeadline(vrexCamera.workspaceMqttRuntime(), WORKSPACE_POLL_TIMEOUT_MS, 'workspace_mqtt_runtime');
  } catch (error) {
    // A program that ended fails every call: the page says so rather than go on as it was.
    checkProgramReachable();
    if (!silent) throw error;
    reportFrontendError(rawErrorMessage(error), 'workspace_mqtt_runtime');
    return null;
  }
  const progressWasActive = state.captureProgressActive;
  const readinessChanged = mirrorWorkspaceRuntime(runtime);
  await syncCaptureFromRuntime({ progressWasActive });
  updateCameraControls();
  watchConnectedCameras();
  await syncCapturePipelineStatus();
  if (readinessChanged) logPcReady();
  return runtime;
}

// One poll at a time: a tick that finds the previous poll still waiting for the program is
// skipped, so an older answer can never overwrite a newer one; a poll waits for each answer at
// most WORKSPACE_POLL_TIMEOUT_MS.
async function pollWorkspaceMqttRuntime() {
  if (state.mqttRuntimePollInFlight) return;
  state.mqttRuntimePollInFlight = true;
  try {
    await syncWorkspaceMqttRuntime({ silent: true });
  } catch (_) {
    // A silent poll reports its own failures.
  } finally {
    state.mqttRuntimePollInFlight = false;
  }
}

function stopWorkspaceMqttRuntimePolling() {
  if (state.mqttRuntimeTimer !== null) clearInterval(state.mqttRuntimeTimer);
  state.mqttRuntimeTimer = null;
}

function startWorkspaceMqttRuntimePolling() {
  stopWorkspaceMqttRuntimePolling();
  state.mqttRuntimeTimer = setInterval(pollWorkspaceMqttRuntime, WORKSPACE_POLL_MS);
}

// ---- The program behind the page ----------------------------------------------------------------

// A page in a browser tab outlives the program that served it. Every few seconds, and whenever a
// workspace poll fails, the page asks the program for its own document: no answer, or a refusal
// (a program started since serves another address), means the program cannot be reached, and the
// page says so instead of showing its last state. A window's page ends with its program.
const PROGRAM_WATCH_MS = 3000;

function servedOverHttp() {
  const location = pageGlobal().location;
  return Boolean(location) && (location.protocol === 'http:' || location.protocol === 'https:');
}

async function programAnswers() {
  try {
    const response = await fetch('./index.html', { method: 'HEAD', cache: 'no-store' });
    return response.ok;
  } catch (_) {
    return false;
  }
}

function showProgramUnreachable() {
  if (els.programUnreachable) els.programUnreachable.classList.remove('hidden');
  stopWorkspaceMqttRuntimePolling();
  // Nothing shown of the cameras and the workspace holds any more.
  state.isConnected = false;
  state.cameraReadyByDeviceId = {};
  state.previewStreamActive = false;
  state.previewStreamUrl = '';
  state.isCapturing = false;
  if (els.previewImage) {
    els.previewImage.removeAttribute('src');
    els.previewImage.classList.add('hidden');
  }
  updateStatus('无法连接程序');
  renderDevices();
  updateCameraControls();
}

async function checkProgramReachable() {
  if (!servedOverHttp() || state.programCheckInFlight) return state.programReachable;
  state.programCheckInFlight = true;
  try {
    const reachable = await programAnswers();
    if (reachable === state.programReachable) return reachable;
    state.programReachable = reachable;
    if (!reachable) {
      showProgramUnreachable();
      return reachable;
    }
    if (els.programUnreachable) els.programUnreachable.classList.add('hidden');
    if (state.screen === SCREENS.workspace && state.mqttRuntimeTimer === null) startWorkspaceMqttRuntimePolling();
    log('The program answers again');
    return reachable;
  } finally {
    state.programCheckInFlight = false;
  }
}

function startProgramWatch() {
  if (servedOverHttp()) setInterval(checkProgramReachable, PROGRAM_WATCH_MS);
}

// ---- Devices, camera controls and the preview -------------------------------------------------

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

function setExposureInputValue(exposureMs) {
  if (typeof exposureMs !== 'number' || !Number.isFinite(exposureMs)) return;
  if (els.exposureSlider) els.exposureSlider.value = String(nearestExposureStopIndex(exposureMs));
  syncExposureSlider();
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
  return Boolean(state.captureWorkflow && state.captureWorkflow.active) || state.controlledPhotoActive;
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
  label.textContent = '';
  if (!state.selectedDeviceId) {
    label.textContent = '相机名称：未选择';
    return;
  }
  const name = document.createElement('span');
  name.setAttribute('data-i18n-skip', '');
  name.textContent = deviceDisplayName(state.selectedDeviceId);
  const connection = state.lostDeviceIds.has(state.selectedDeviceId) ? ' · 连接已断开' : state.isConnected ? ' · 已连接' : ' · 未连接';
  label.append('相机名称：', name, connection);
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
  // The tick's attributes hold the name, so they are written in the active language here.
  return `<div class="${classes.join(' ')}" data-device-id="${escapeHtml(id)}">` +
    `<input type="checkbox" class="device-tick" data-i18n-skip data-device-id="${escapeHtml(id)}"` +
    ` title="${escapeHtml(translateText(tickTitle))}" aria-label="${escapeHtml(translateText('参与采集：') + name)}"` +
    `${ticked ? ' checked' : ''}${disabled}>` +
    `<div class="device-body">` +
    `<button type="button" class="device-main" data-i18n-skip data-device-id="${escapeHtml(id)}" title="${escapeHtml(name)}"${disabled}>${escapeHtml(name)}</button>` +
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
  if (els.previewTitle) els.previewTitle.textContent = state.previewStreamActive ? '实时画面' : '单帧画面';
}

function updateCameraControls() {
  const busy = isCameraBusy();
  const lost = state.lostDeviceIds.has(state.selectedDeviceId);
  if (els.statusDot) {
    els.statusDot.className = busy ? 'dot busy' : lost ? 'dot lost' : state.isConnected && state.selectedDeviceId ? 'dot ok' : 'dot off';
  }
  if (els.refreshDevices) els.refreshDevices.disabled = busy || state.devicesRefreshing;
  if (els.refreshFrameBtn) els.refreshFrameBtn.disabled = busy || state.frameBusy;
  if (els.livePreviewBtn) {
    els.livePreviewBtn.disabled = busy || !(state.isConnected && state.selectedDeviceId);
    els.livePreviewBtn.textContent = state.previewStreamActive ? '停止预览' : '实时预览';
  }
  if (els.applySettingsBtn) els.applySettingsBtn.disabled = busy;
  if (els.exposureSlider) els.exposureSlider.disabled = busy;
  if (els.deviceList) {
    for (const control of els.deviceList.querySelectorAll('.device-tick, .device-main')) control.disabled = busy;
  }
  updatePreviewTitle();
  updateCurrentPreviewDeviceLabel();
  renderPreviewNotice();
  updateRecordingControls();
}

function ensureSelectedDeviceId() {
  if (!state.selectedDeviceId && state.devices.length > 0) state.selectedDeviceId = state.devices[0].device_id;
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
    state.cameraActionCooldownUntil = Date.now() + CAMERA_ACTION_COOLDOWN_MS;
    state.cameraActionBusy = false;
    // A failed restart reaches the program's log as an unhandled rejection.
    if (resume && isDeviceConnected(state.selectedDeviceId) && !isAnyCaptureRunning() && !state.autoExposureBusy) startLivePreview();
    updateCameraControls();
    renderDevices();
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
      delete state.cameraReadyByDeviceId[id];
      logCameraFlow('release_sampling_camera_done', 'reason=' + encodeLogValue('设备已不可用，释放采集句柄') + ', deviceId=' + id);
    }
    for (const id of [...state.selectedDeviceIds]) if (!listed.has(id)) state.selectedDeviceIds.delete(id);
    if (state.selectedDeviceId && !listed.has(state.selectedDeviceId)) state.selectedDeviceId = null;
    if (!state.selectedDeviceId && devices.length > 0) state.selectedDeviceId = devices[0].device_id;
    state.samplingPrepared = false;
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
    await vrexCamera.connectCamera(deviceId);
    state.isConnected = true;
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

// ---- Frames from the program ------------------------------------------------------------------

// The capture_frame record is JSON whose data is an array of numbers: six million of them for a
// 1920x1080 colour frame. JSON.parse would make each a value of its own, and collecting the whole
// answer before reading it costs the browser more than the transfer itself; so the page reads the
// answer as it arrives, the numbers straight into a byte array, and JSON.parse reads only the few
// other keys. A text this reading does not recognise is parsed whole, as any answer.
const FRAME_DATA_KEY = Uint8Array.from('"data":[', (c) => c.charCodeAt(0));
const FRAME_HEAD_LIMIT = 64 * 1024;
const FRAME_TEXT = typeof TextDecoder === 'function' ? new TextDecoder() : null;

function bytesToText(bytes) {
  if (FRAME_TEXT) return FRAME_TEXT.decode(bytes);
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  return decodeURIComponent(escape(text));
}

function joinBytes(chunks) {
  const length = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const out = new Uint8Array(length);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

function findBytes(bytes, pattern) {
  for (let at = bytes.indexOf(pattern[0]); at !== -1 && at + pattern.length <= bytes.length; at = bytes.indexOf(pattern[0], at + 1)) {
    let index = 1;
    while (index < pattern.length && bytes[at + index] === pattern[index]) index += 1;
    if (index === pattern.length) return at;
  }
  return -1;
}

// Reads one capture_frame answer from its byte chunks: push(chunk) as they come, then finish()
// gives the record, its data a Uint8Array when the text is as the program writes it.
function frameRecordReader() {
  const chunks = [];
  let head = null;  // the text before the data's numbers, once found
  let headBytes = new Uint8Array(0);
  let data = null;  // the record's bytes, sized from the head
  let written = 0;
  let value = 0;
  let digits = 0;
  let tail = null;  // chunks after the closing bracket
  let failed = false;

  // The numbers of the data array in bytes[from..]; the rest after the closing bracket is tail.
  // The loop keeps its state in locals (a frame is millions of numbers).
  function readNumbers(bytes, from) {
    const out = data;
    const size = out.length;
    const end = bytes.length;
    let count = written;
    let number = value;
    let width = digits;
    let ok = true;
    let at = from;
    // The numbers the program writes, each with its comma, a whole number per step; anything else
    // (a bracket, a chunk's end) goes to the byte-by-byte loop below.
    if (width === 0) {
      const last = end - 4;
      while (at <= last && count < size) {
        const first = bytes[at] - 48;
        if (first < 0 || first > 9) break;
        const second = bytes[at + 1];
        if (second === 44) {
          out[count] = first;
          count += 1;
          at += 2;
          continue;
        }
        const tens = second - 48;
        if (tens < 0 || tens > 9 || first === 0) break;
        const third = bytes[at + 2];
        if (third === 44) {
          out[count] = first * 10 + tens;
          count += 1;
          at += 3;
          continue;
        }
        const ones = third - 48;
        const whole = first * 100 + tens * 10 + ones;
        if (ones < 0 || ones > 9 || bytes[at + 3] !== 44 || whole > 255) break;
        out[count] = whole;
        count += 1;
        at += 4;
      }
    }
    for (; at < end; at += 1) {
      const code = bytes[at];
      if (code >= 48 && code <= 57) {
        if (width > 0 && number === 0) {
          ok = false;  // a leading zero
          break;
        }
        number = number * 10 + code - 48;
        width += 1;
        if (width > 3) {
          ok = false;
          break;
        }
      } else if (code === 44) {
        if (width === 0 || number > 255 || count >= size) {
          ok = false;
          break;
        }
        out[count] = number;
        count += 1;
        number = 0;
        width = 0;
      } else if (code === 93) {
        if (width > 0) {
          if (number > 255 || count >= size) {
            ok = false;
            break;
          }
          out[count] = number;
          count += 1;
        } else if (count > 0) {
          ok = false;  // a comma before the bracket
          break;
        }
        tail = [bytes.subarray(at + 1)];
        number = 0;
        width = 0;
        break;
      } else {
        ok = false;
        break;
      }
    }
    written = count;
    value = number;
    digits = width;
    return ok;
  }

  function startData(bytes) {
    const key = findBytes(bytes, FRAME_DATA_KEY);
    if (key === -1) return bytes.length <= FRAME_HEAD_LIMIT;
    head = bytesToText(bytes.subarray(0, key));
    let sizes = null;
    try {
      sizes = JSON.parse(head + '"data":null}');
    } catch (_) {
      sizes = null;
    }
    if (!sizes || !Number.isSafeInteger(sizes.height) || !Number.isSafeInteger(sizes.step) || sizes.height < 0 || sizes.step < 0
      || sizes.height * sizes.step > 0x7fffffff) return false;
    data = new Uint8Array(sizes.height * sizes.step);
    return readNumbers(bytes, key + FRAME_DATA_KEY.length);
  }

  function push(chunk) {
    const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    chunks.push(bytes);
    if (failed) return;
    if (tail) {
      tail.push(bytes);
    } else if (data) {
      failed = !readNumbers(bytes, 0);
    } else {
      headBytes = joinBytes([headBytes, bytes]);
      failed = !startData(headBytes);
    }
  }

  function finish() {
    if (!failed && tail && written === data.length) {
      try {
        const record = JSON.parse(head + '"data":null' + bytesToText(joinBytes(tail)));
        if (record && typeof record === 'object') {
          record.data = data;
          return record;
        }
      } catch (_) {
        // Not the program's record after all: read whole below.
      }
    }
    const text = bytesToText(joinBytes(chunks));
    return text === '' ? null : JSON.parse(text);
  }

  return { push, finish };
}

function readFrameRecord(bytes) {
  const reader = frameRecordReader();
  reader.push(bytes);
  return reader.finish();
}

async function readFrameStream(stream) {
  const reader = frameRecordReader();
  const chunks = stream.getReader();
  for (;;) {
    const { done, value } = await chunks.read();
    if (done) break;
    reader.push(value);
  }
  return reader.finish();
}

// One frame of the camera: read as it arrives where the program's bridge streams answers, else
// the record as every command answers.
async function fetchCameraFrame(deviceId) {
  const entry = frameworkEntry();
  const core = entry && entry.core;
  if (!core || typeof core.invokeStream !== 'function') return vrexCamera.captureFrame(deviceId);
  return readFrameStream(await core.invokeStream('capture_frame', { deviceId }));
}

// A frame taken and dropped (the warm-up before a fresh one): once the program answers, its text
// is not read at all.
async function discardCameraFrame(deviceId) {
  const entry = frameworkEntry();
  const core = entry && entry.core;
  if (!core || typeof core.invokeStream !== 'function') return vrexCamera.captureFrame(deviceId);
  const stream = await core.invokeStream('capture_frame', { deviceId });
  return stream.cancel().catch(() => {});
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
  const text = !lost ? '' : state.previewStreamActive
    ? '相机连接已断开，实时画面已停止更新。请检查相机的线缆和电源；相机重新接入后画面会恢复。'
    : '相机连接已断开。请检查相机的线缆和电源。';
  els.previewNotice.textContent = text;
  els.previewNotice.classList.toggle('hidden', text === '');
}

function showCameraState() {
  renderDevices();
  updateCameraControls();
}

function markCameraLost(deviceId) {
  if (state.lostDeviceIds.has(deviceId)) return;
  state.lostDeviceIds.add(deviceId);
  log('Camera lost: ' + deviceId + ' is no longer in the device list');
  if (deviceId === state.selectedDeviceId) updateStatus('相机连接已断开');
  showToast('相机连接已断开，请检查相机的线缆和电源');
  showCameraState();
}

async function markCameraBack(deviceId) {
  if (!state.lostDeviceIds.delete(deviceId)) return;
  delete state.cameraMisses[deviceId];
  log('Camera listed again: ' + deviceId);
  // The program reopens the camera now rather than at its next use; a live preview reopens it
  // by itself.
  const streaming = state.previewStreamActive && deviceId === state.selectedDeviceId;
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
      if (state.cameraMisses[id] >= missesForLost) markCameraLost(id);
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

function frameToImageData(frame) {
  const width = Number(frame.width);
  const height = Number(frame.height);
  const channels = Number(frame.channels);
  const step = Number(frame.step);
  const data = frame.data || [];
  if (![1, 3, 4].includes(channels)) throw new Error('Unsupported preview channels: ' + frame.channels);
  const pixels = new Uint8ClampedArray(width * height * 4);
  let out = 0;
  for (let y = 0; y < height; y += 1) {
    let at = y * step;
    for (let x = 0; x < width; x += 1, at += channels, out += 4) {
      if (channels === 1) {
        pixels[out] = pixels[out + 1] = pixels[out + 2] = data[at];
        pixels[out + 3] = 255;
      } else {
        pixels[out] = data[at + 2];
        pixels[out + 1] = data[at + 1];
        pixels[out + 2] = data[at];
        pixels[out + 3] = channels === 4 ? data[at + 3] : 255;
      }
    }
  }
  return { width, height, data: pixels };
}

function showPreviewCanvas({ clearImage }) {
  if (els.previewCanvas) els.previewCanvas.classList.remove('hidden');
  if (clearImage && els.previewImage) {
    els.previewImage.removeAttribute('src');
    els.previewImage.classList.add('hidden');
  }
}

function drawPreviewFrame(frame, image) {
  const canvas = els.previewCanvas;
  if (!canvas || !els.previewContext) return;
  if (canvas.width !== image.width) canvas.width = image.width;
  if (canvas.height !== image.height) canvas.height = image.height;
  els.previewContext.putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
  if (els.previewImage) els.previewImage.classList.add('hidden');
  canvas.classList.remove('hidden');
}

async function pauseLivePreviewForFrame() {
  if (!state.previewStreamActive) return false;
  await stopLivePreview({ clearImage: false });
  return true;
}

async function captureLatestFrame({ updateStatusText = true, logFrame = true, resumePreview = true, discardFrames = 0, deviceIdOverride = null } = {}) {
  if (state.frameBusy) throw new Error(FRAME_BUSY_TEXT);
  const paused = resumePreview ? await pauseLivePreviewForFrame() : false;
  // Connecting takes a frame of its own, so it runs before the busy flag is taken.
  const override = deviceIdOverride === null || deviceIdOverride === undefined ? '' : String(deviceIdOverride).trim();
  let deviceId = override;
  try {
    if (!deviceId) deviceId = await ensureConnected();
    if (state.frameBusy) throw new Error(FRAME_BUSY_TEXT);
    state.frameBusy = true;
    updateCameraControls();
    const discards = typeof discardFrames === 'number' && Number.isFinite(discardFrames) ? discardFrames : 0;
    for (let index = 0; index < discards; index += 1) await discardCameraFrame(deviceId);
    const frame = await fetchCameraFrame(deviceId);
    const image = frameToImageData(frame);
    drawPreviewFrame(frame, image);
    if (els.frameInfo) {
      els.frameInfo.textContent = `${frame.width} x ${frame.height} | ch=${frame.channels} | step=${frame.step} | ts=${frame.timestamp_us}`;
    }
    if (updateStatusText) updateStatus('画面已刷新');
    if (logFrame) {
      const bytes = frame.data ? frame.data.length : 0;
      log(`Latest frame: ${frame.width}x${frame.height}, channels=${frame.channels}, step=${frame.step}, bytes=${bytes}`);
    }
    return frame;
  } finally {
    state.frameBusy = false;
    updateCameraControls();
    if (paused && isDeviceConnected(state.selectedDeviceId)) startLivePreview();
  }
}

async function captureLatestFrameWithRetry({ retries = FRAME_RETRIES, delayMs = FRAME_RETRY_DELAY_MS, context = 'capture frame', resumePreview = true, discardFrames = 0, deviceIdOverride = null } = {}) {
  let attempts = 0;
  for (;;) {
    attempts += 1;
    try {
      return await captureLatestFrame({ resumePreview, discardFrames, deviceIdOverride });
    } catch (error) {
      if (attempts > retries || !isTransientFrameCaptureError(error)) {
        // The last failure stays with it, for whoever shows the operator why.
        throw new Error(`${context} failed after ${attempts} attempt(s): ${getErrorMessage(error)}`, { cause: error });
      }
      await sleep(delayMs);
    }
  }
}

async function startLivePreview(deviceId = state.selectedDeviceId) {
  if (!deviceId || isAnyCaptureRunning() || state.autoExposureBusy) return null;
  await stopLivePreview({ clearImage: false });
  state.previewRequestEpoch += 1;
  const epoch = state.previewRequestEpoch;
  const info = await vrexCamera.startPreviewStream(deviceId);
  if (epoch !== state.previewRequestEpoch || deviceId !== state.selectedDeviceId) {
    try {
      await vrexCamera.stopPreviewStream();
    } catch (_) {
      // The late stream is gone either way.
    }
    return null;
  }
  const record = info && typeof info === 'object' ? info : {};
  const shown = (value) => (value === undefined || value === null || value === '' ? '-' : value);
  state.previewStreamUrl = String(record.url || '');
  state.previewStreamActive = true;
  state.isCapturing = true;
  if (els.previewImage) {
    els.previewImage.src = state.previewStreamUrl;
    els.previewImage.classList.remove('hidden');
  }
  if (els.previewCanvas) els.previewCanvas.classList.add('hidden');
  if (els.frameInfo) els.frameInfo.textContent = `实时预览 | ${shown(record.fps)} FPS | JPEG q=${shown(record.jpegQuality)}`;
  updateCameraControls();
  updateStatus('实时预览已启动');
  // The stream's path is its key: the log gets the port only.
  log('Live preview started on port ' + shown(record.port));
  return record;
}

async function stopLivePreview({ clearImage = true } = {}) {
  state.previewRequestEpoch += 1;
  if (!state.previewStreamActive && !state.previewStreamUrl) {
    if (clearImage) showPreviewCanvas({ clearImage });
    return;
  }
  state.previewStreamActive = false;
  state.previewStreamUrl = '';
  state.isCapturing = false;
  // Without clearImage the last streamed picture stays until a frame or a new stream replaces it.
  if (clearImage) showPreviewCanvas({ clearImage });
  updatePreviewTitle();
  try {
    await vrexCamera.stopPreviewStream();
  } catch (error) {
    log('Stop live preview failed: ' + getErrorMessage(error));
  }
  updateCameraControls();
}

async function releaseCurrentCamera(reason = DEFAULT_RELEASE_REASON) {
  const started = Date.now();
  logCameraFlow('release_camera_begin', 'reason=' + encodeLogValue(reason));
  await stopLivePreview();
  const marked = Object.keys(state.cameraReadyByDeviceId).filter((id) => state.cameraReadyByDeviceId[id]);
  const current = state.isConnected && state.selectedDeviceId ? state.selectedDeviceId : null;
  forgetLostCameras();
  if (marked.length === 0 && !current) {
    state.cameraReadyByDeviceId = {};
    state.isConnected = false;
    state.isCapturing = false;
    updateStatus('已断开');
    renderDevices();
    updateCameraControls();
    logCameraFlow('release_camera_skip_no_connection', 'costMs=' + (Date.now() - started));
    return;
  }
  for (const id of marked) await vrexCamera.disconnectCamera(id).catch(() => {});
  if (current && !marked.includes(current)) await vrexCamera.disconnectCamera(current).catch(() => {});
  state.cameraReadyByDeviceId = {};
  state.isConnected = false;
  state.isCapturing = false;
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
    state.selectedDeviceId = deviceId;
    state.isConnected = false;
    log('current device: ' + deviceDisplayName(deviceId));
    renderDevices();
    renderPreviewNotice();
  }
  try {
    await ensureConnected();
  } catch (error) {
    log('Auto connect failed: ' + getErrorMessage(error));
    showToast(getCameraConnectionErrorMessage(error));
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
  const reason = state.lostDeviceIds.has(deviceId) || isCameraOfflineError(cause)
    ? translateText('此相机不在线，请刷新设备列表') : getErrorMessage(cause);
  const text = translateText('单帧预览失败：') + reason;
  updateStatus(text);
  showToast(text);
}

function onLivePreviewClick() {
  runCameraAction('live_preview', async () => {
    try {
      if (state.previewStreamActive) {
        await stopLivePreview({ clearImage: false });
        updateStatus('实时预览已停止');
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
    try {
      await applyExposureSettings();
    } catch (error) {
      log('Apply settings failed: ' + getErrorMessage(error));
    }
  });
}

// ---- Preview zoom and pan ---------------------------------------------------------------------

let previewZoomState = { scale: 1, tx: 0, ty: 0 };
let previewPan = null;

function previewViewport() {
  const stage = els.previewStage;
  return { width: stage ? stage.clientWidth : 0, height: stage ? stage.clientHeight : 0 };
}

function applyPreviewZoom() {
  const zoomed = previewZoomState.scale > 1;
  const transform = zoomed ? `translate(${previewZoomState.tx}px, ${previewZoomState.ty}px) scale(${previewZoomState.scale})` : '';
  for (const media of [els.previewImage, els.previewCanvas]) if (media) media.style.transform = transform;
  if (els.previewStage) els.previewStage.classList.toggle('zoomed', zoomed);
  if (els.previewZoomHud) {
    els.previewZoomHud.textContent = previewZoomState.scale.toFixed(1) + 'x';
    els.previewZoomHud.classList.toggle('hidden', !zoomed);
  }
}

function bindPreviewZoomEvents() {
  const stage = els.previewStage;
  if (!stage) return;
  stage.addEventListener('wheel', (event) => {
    event.preventDefault();
    const bounds = stage.getBoundingClientRect();
    previewZoomState = previewZoom.computeWheelZoom(previewZoomState, event.clientX - bounds.left, event.clientY - bounds.top,
      event.deltaY, previewViewport());
    applyPreviewZoom();
  }, { passive: false });
  stage.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || previewZoomState.scale <= 1) return;
    previewPan = { pointerId: event.pointerId, x: event.clientX, y: event.clientY };
    stage.classList.add('panning');
    try {
      stage.setPointerCapture(event.pointerId);
    } catch (_) {
      // Panning still works while the pointer stays over the stage.
    }
  });
  stage.addEventListener('pointermove', (event) => {
    if (!previewPan || event.pointerId !== previewPan.pointerId) return;
    previewZoomState = previewZoom.computeDragPan(previewZoomState, event.clientX - previewPan.x, event.clientY - previewPan.y,
      previewViewport());
    previewPan.x = event.clientX;
    previewPan.y = event.clientY;
    applyPreviewZoom();
  });
  const endPan = () => {
    previewPan = null;
    stage.classList.remove('panning');
  };
  stage.addEventListener('pointerup', endPan);
  stage.addEventListener('pointercancel', endPan);
  stage.addEventListener('dblclick', () => {
    previewZoomState = previewZoom.resetZoom();
    applyPreviewZoom();
  });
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
  state.samplingPrepared = Boolean(markInitReady) && devices.some((item) => item.initReady);
  updateRecordingControls();
  log(`Sampling device status synced: reason=${reason}, devices=${devices.length}, initReady=${Boolean(markInitReady)}`);
  return true;
}

function invalidateSamplingPrepared(reason) {
  if (!state.samplingPrepared) return Promise.resolve(false);
  state.samplingPrepared = false;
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
  if (ticked) state.selectedDeviceIds.add(id);
  else state.selectedDeviceIds.delete(id);
  state.samplingPrepared = false;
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
    state.selectedDeviceId = collected[0].id;
    state.isConnected = isDeviceConnected(collected[0].id);
  }
  const imagePatternSettleMs = getImagePatternSettleMs();
  await publishSelectedDevicesStatus({ markInitReady: true, reason: 'prepare_devices', force: true, capturePreparationSettings: { imagePatternSettleMs } });
  renderDevices();
  updateRecordingControls();
  updateStatus(`已完成 ${collected.length} 台相机准备`);
  log(`Capture preparation completed: ${collected.map((entry) => entry.name).join(', ')}, imagePatternSettleMs=${imagePatternSettleMs}`);
}

async function cancelPreparedDevices() {
  state.samplingPrepared = false;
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
      state.samplingPrepared = false;
      updateRecordingControls();
      const message = getErrorMessage(error);
      log('Capture preparation failed: ' + message);
      showToast(message);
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

function onProtocolBrightnessChange() {
  getProtocolBrightness();
  if (!els.projectorSwitchInput || !els.projectorSwitchInput.checked) return undefined;
  return runCameraAction('light_projector', async () => {
    try {
      await lightProjector();
    } catch (error) {
      const message = getErrorMessage(error);
      log('Apply projector brightness failed: ' + message);
      showToast(message);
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

function pcNotReadyError(fallback) {
  return new Error(state.lastMqttError !== '' ? state.lastMqttError : fallback);
}

async function lightProjector() {
  await requestAndSyncAppStatus();
  if (!state.mqttPcReady) throw pcNotReadyError('PC端未就绪，无法点亮投影');
  const brightness = getProtocolBrightness();
  await vrexCamera.workspaceMqttPublish('show_pattern_example', { projector_ids: [], brightness }, false);
  log('Published show_pattern_example: brightness=' + formatDecimal(brightness));
  updateStatus('已发送示例条纹指令');
}

async function turnOffProjector() {
  await requestAndSyncAppStatus();
  if (!state.mqttPcReady) throw pcNotReadyError('PC端未就绪，无法关闭投影');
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
      showToast(message);
    }
  }, { waitForCooldown: true });
}

function turnOffProjectorSwitch() {
  if (els.projectorSwitchInput) els.projectorSwitchInput.checked = false;
}

function cameraWorkflowsBusy() {
  return state.controlledPhotoActive || state.autoExposureBusy;
}

function updateRecordingControls() {
  const workflowsBusy = cameraWorkflowsBusy();
  const captureActive = Boolean(state.captureWorkflow && state.captureWorkflow.active);
  const projectorBlocked = !state.mqttPcReady || state.cameraActionBusy || workflowsBusy;
  if (els.autoExposureBtn) els.autoExposureBtn.disabled = projectorBlocked;
  if (els.projectorSwitchInput) els.projectorSwitchInput.disabled = projectorBlocked;
  const image = getCaptureMode() === 'image';
  if (els.imageSettleRow) els.imageSettleRow.classList.toggle('hidden', !image);
  if (els.passivePrepareInput) {
    els.passivePrepareInput.disabled = state.selectedDeviceIds.size === 0 || state.cameraActionBusy || captureActive || workflowsBusy;
    els.passivePrepareInput.checked = state.samplingPrepared;
  }
  if (els.startRecordBtn) {
    els.startRecordBtn.disabled = !state.canStartActiveCapture || getSelectedSamplingDeviceIds().length === 0 || captureActive ||
      state.captureStarting || state.cameraActionBusy || workflowsBusy;
    els.startRecordBtn.textContent = image ? '开始采图' : '开始录制';
  }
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
      hideCaptureLoadingModal({ force: true });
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

async function onAutoExposureClick() {
  if (state.autoExposureBusy || state.cameraActionBusy) return;
  const previewWasRunning = state.previewStreamActive;
  const previewDeviceId = state.selectedDeviceId;
  let asked = false;
  state.autoExposureBusy = true;
  setAutoExposureButtonText('计算中');
  updateCameraControls();
  updateRecordingControls();
  try {
    await stopLivePreview({ clearImage: false });
    await waitForFrameIdle();
    if (!state.mqttPcReady) throw pcNotReadyError('PC端未就绪，无法执行自动曝光');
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
    showToast('自动曝光失败：' + message);
  } finally {
    state.autoExposureBusy = false;
    updateCameraControls();
    updateRecordingControls();
    renderDevices();
    if (asked) turnOffProjectorSwitch();
    if (previewWasRunning && previewDeviceId && previewDeviceId === state.selectedDeviceId) {
      try {
        await startLivePreview(previewDeviceId);
      } catch (error) {
        const message = getErrorMessage(error);
        log('Resume live preview after auto exposure failed: ' + message);
        showToast('实时预览恢复失败：' + message);
      }
    }
  }
}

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
  hideModal(els.captureLoadingModal);
}

function renderCaptureLoadingModal({ open = true, locked = true, loading = true, confirmVisible = false, cancelVisible = false,
  title = CAPTURE_TITLE, message = CAPTURE_DEFAULT_MESSAGE, failures = [] } = {}) {
  if (!open) {
    hideCaptureLoadingModal({ force: true });
    return;
  }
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
  const start = state.captureProgressCurrentUnitStartedAtMs;
  if (state.captureProgressMode === 'video' && typeof start === 'number' && Number.isFinite(start)) {
    fraction = Math.min(1, Math.max(0, now - start) / VIDEO_UNIT_ASSUMED_MS);
  }
  return progressPercent(state.captureProgressCompletedUnits, state.captureProgressTotalUnits, fraction);
}

function pipelineHasBacklog(status) {
  return pipelineCount(status, 'pendingEncode') > 0 || pipelineCount(status, 'pendingUpload') > 0;
}

function renderActiveCaptureProgress(now = Date.now()) {
  if (!(state.captureWorkflow && state.captureWorkflow.active) || !state.captureProgressActive) return;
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
    state.isCapturing = false;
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
  if (state.controlledPhotoActive) {
    if (state.controlledPhotoPhase === 'cancelling') {
      renderCaptureLoadingModal({ title: CONTROLLED_CAPTURE_TITLE, message: '正在终止受控采集...' });
    } else {
      const percent = progressPercent(state.controlledPhotoCapturedCount, state.controlledPhotoExpectedCount);
      renderCaptureLoadingModal({ title: CONTROLLED_CAPTURE_TITLE, cancelVisible: true, message: `采集进度 ${percent}%` });
    }
    return;
  }
  const end = controlledCaptureEndStatusText(state.controlledPhotoPhase);
  if (phaseChanged && end) {
    if (state.controlledPhotoPhase === 'cancelled') state.captureCancelBusy = false;
    renderFinalCaptureModal(end, CONTROLLED_CAPTURE_TITLE);
  }
}

// The capture step of every poll, after the runtime was mirrored.
async function syncCaptureFromRuntime({ progressWasActive, now = Date.now() } = {}) {
  if (!progressWasActive && state.captureProgressActive) {
    state.captureTaskStartedAtMs = now;
    state.taskEndedAtMs = null;
  }
  const phase = state.controlledPhotoPhase;
  const phaseChanged = phase !== state.lastControlledPhotoPhase;
  if (state.controlledPhotoActive) {
    releasePreviewForControlledPhotoIfNeeded();
    updateStatus(`PC受控采集中 ${progressPercent(state.controlledPhotoCapturedCount, state.controlledPhotoExpectedCount)}%`);
  } else if (phaseChanged) {
    const end = controlledCaptureEndStatusText(phase);
    if (end) updateStatus(end);
  }
  renderControlledPhotoCaptureModal(phaseChanged);
  renderActiveCaptureProgress(now);
  state.lastControlledPhotoPhase = phase;
  if (!state.controlledPhotoActive && phaseChanged && phase === 'completed') {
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
  await requestAndSyncAppStatus();
  if (!state.canStartActiveCapture) throw pcNotReadyError('当前状态不允许开始采集');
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
  renderCaptureLoadingModal({ cancelVisible: true, message: '采集进度 0%' });
  updateRecordingControls();
  updateCameraControls();
  const projectorIds = [...state.projectorQueue];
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
    state.captureBatchId = result && result.batchId ? String(result.batchId) : '';
    const rows = reconcileBatchCaptureDeviceResults(devices, result && result.devices, mode, state.projectorQueue.length);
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
  } catch (error) {
    const message = getErrorMessage(error);
    const cancelled = isCaptureCancelledError(error);
    logCameraFlow(cancelled ? 'capture_workflow_cancelled' : 'capture_workflow_error', 'error=' + encodeLogValue(message));
    workflow.active = false;
    updateRecordingControls();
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
      if (state.controlledPhotoActive) renderControlledPhotoCaptureModal(false);
      else hideCaptureLoadingModal({ force: true });
      throw error;
    }
    hideCaptureLoadingModal({ force: true });
    throw error;
  } finally {
    if (sessionTaken) await releaseAfterCaptureRun();
    updateRecordingControls();
    updateCameraControls();
    renderDevices();
  }
}

// What every run that held the capture session does at its end, whatever its outcome.
async function releaseAfterCaptureRun() {
  await syncWorkspaceMqttRuntime({ silent: true }).catch(() => null);
  await syncCapturePipelineStatus({ silent: true });
  state.isCapturing = false;
  state.captureCancelBusy = false;
  state.samplingPrepared = false;
  try {
    await publishSelectedDevicesStatus({ reason: 'active_capture_released', force: true });
  } catch (error) {
    log('Reset prepared status after active capture failed: ' + getErrorMessage(error));
  }
}

async function onStartCaptureClick() {
  // One page starts at most one run: the start is taken before anything is awaited, so a second
  // click finds it taken.
  if (state.captureStarting || (state.captureWorkflow && state.captureWorkflow.active)) return;
  state.captureStarting = true;
  if (els.startRecordBtn) els.startRecordBtn.disabled = true;
  try {
    getProtocolBrightness();
    await requestAndSyncAppStatus();
    updateRecordingControls();
    if (!state.canStartActiveCapture) throw pcNotReadyError('当前状态不允许开始采集');
    if (!(await resolveUnuploadedCaptureBeforeNewRun())) return;
    resetCaptureWorkflow();
    await runCaptureWorkflow();
  } catch (error) {
    const message = getErrorMessage(error);
    log('Start active capture failed: ' + message);
    // A refused start must be seen, not only logged.
    showToast(message);
  } finally {
    state.captureStarting = false;
    updateRecordingControls();
  }
}

function captureRunInProgress() {
  return Boolean(state.captureWorkflow && state.captureWorkflow.active) || state.controlledPhotoActive;
}

async function onCaptureCancelClick() {
  if (state.captureCancelBusy) return;
  const title = state.controlledPhotoActive ? CONTROLLED_CAPTURE_TITLE : CAPTURE_TITLE;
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

// ---- Login, project list, leaving ---------------------------------------------------------------

const LOGIN_PATH = '/api/auth/login';
const PROJECT_LIST_PATH = '/api/project/list';
const MQTT_TOKEN_PATH = '/api/common/mqtt/token';
const DEFAULT_PAGE_SIZE = 10;
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const RESIZE_RELAYOUT_DELAY_MS = 200;
const SCROLL_CONTAINER_CLASSES = Object.freeze(['scr', 'panel-b', 'plist', 'right', 'tp-body', 'updesc']);
const POLICY_TITLE_DEFAULT = '协议预览';
const SAMPLING_CLIENT_PREFIX = 'PC_Camera';

function initialProjectPagination() {
  return { pageNum: 1, pageSize: DEFAULT_PAGE_SIZE, total: 0, hasMore: true, loading: false, autoFillRounds: 0, lastAdded: 0 };
}

function setLoginHint(text, { error = false } = {}) {
  if (!els.loginHint) return;
  els.loginHint.textContent = text;
  els.loginHint.classList.toggle('is-muted', !error);
}

// Only the e-mail is remembered: a password in the profile would be readable by anyone with it.
function persistSavedCredentials(email) {
  const text = String(email === undefined || email === null ? '' : email).trim();
  if (state.rememberMe && text !== '') storageSet(STORAGE_KEYS.savedEmail, text);
  else storageRemove(STORAGE_KEYS.savedEmail);
  storageRemove(STORAGE_KEYS.savedPassword);
}

function loadSavedCredentials() {
  if (!state.rememberMe) return { email: '' };
  return { email: storageGet(STORAGE_KEYS.savedEmail, '') || '' };
}

function fillLoginFormFromSavedCredentials() {
  const { email } = loadSavedCredentials();
  if (els.emailInput) els.emailInput.value = email;
  if (els.passwordInput) els.passwordInput.value = '';
}

function identityValue(record, key) {
  if (!record || typeof record !== 'object' || record[key] === undefined) return 'null';
  try {
    return JSON.stringify(record[key]);
  } catch (_) {
    return 'null';
  }
}

function identitySnapshot(data) {
  const user = data && typeof data.user === 'object' ? data.user : null;
  const parts = [];
  for (const key of ['id', 'userId', 'userid', 'username', 'userName']) parts.push(`root.${key}=${identityValue(data, key)}`);
  for (const key of ['id', 'userId', 'userid', 'username', 'userName']) parts.push(`user.${key}=${identityValue(user, key)}`);
  // The address is personal data: masked here as in every other log line.
  const email = user && user.email !== undefined && user.email !== null ? JSON.stringify(maskEmail(user.email)) : 'null';
  parts.push(`user.email=${email}`);
  for (const key of ['serverUrl', 'serverHost', 'url']) parts.push(`root.${key}=${identityValue(data, key)}`);
  for (const key of ['serverUrl', 'serverHost', 'url']) parts.push(`user.${key}=${identityValue(user, key)}`);
  return 'Auth identity snapshot: ' + parts.join(' ');
}

function authLog(level, message) {
  return writeFrontendLog(level, 'frontend-auth', message);
}

async function handleLogin(event) {
  if (event && typeof event.preventDefault === 'function') event.preventDefault();
  const email = els.emailInput ? els.emailInput.value.trim() : '';
  if (els.emailInput) els.emailInput.value = email;
  const password = els.passwordInput ? els.passwordInput.value : '';
  const remember = els.rememberMeInput ? els.rememberMeInput.checked : true;
  const masked = maskEmail(email);
  if (els.agreePolicyInput && !els.agreePolicyInput.checked) {
    setLoginHint('请先勾选协议同意项', { error: true });
    authLog('warn', 'Login blocked: policy not accepted, email=' + masked);
    return;
  }
  if (email === '' || password === '') {
    setLoginHint('请输入完整的邮箱和密码', { error: true });
    authLog('warn', `Login blocked: missing credentials, emailPresent=${email !== ''}, passwordPresent=${password !== ''}`);
    return;
  }
  if (!EMAIL_PATTERN.test(email)) {
    setLoginHint('请输入正确的邮箱格式', { error: true });
    authLog('warn', 'Login blocked: invalid email format, email=' + masked);
    return;
  }
  state.apiBaseUrl = getConfiguredApiBaseUrl();
  state.rememberMe = remember;
  persistSession();
  if (!remember) persistSavedCredentials('');
  setLoginHint('正在登录...');
  authLog('info', `Login started: email=${masked}, apiBaseUrl=${normalizeBaseUrl(state.apiBaseUrl)}, rememberMe=${remember}`);
  if (els.loginSubmitBtn) els.loginSubmitBtn.disabled = true;
  try {
    const answer = await apiRequest(LOGIN_PATH, { method: 'POST', body: { email, password }, skipAuth: true });
    const data = answer && typeof answer === 'object' ? answer.data : null;
    const token = data && typeof data.token === 'string' ? data.token : '';
    if (!answer || answer.code !== 200 || token === '') {
      const message = bodyMessage(answer) || '登录失败';
      authLog('error', `Login response invalid: email=${masked}, code=${answer ? answer.code : undefined}, message=${message}`);
      throw new Error(message);
    }
    authLog('info', identitySnapshot(data));
    state.token = token;
    state.user = data;
    state.selectedProject = storageGetJson(STORAGE_KEYS.selectedProject);
    persistSession();
    persistSavedCredentials(email);
    updateIdentityUI();
    setLoginHint('登录成功，正在进入项目选择页面');
    switchScreen(SCREENS.project);
    await loadProjects({ reset: true });
    const name = accountName();
    authLog('info', `Login succeeded: email=${masked}, user=${name}`);
    log('Login succeeded: ' + name);
    checkForUpdate({ silent: true });
  } catch (error) {
    const message = getErrorMessage(error);
    authLog('error', `Login failed: email=${masked}, error=${message}`);
    setLoginHint(message, { error: true });
  } finally {
    if (els.loginSubmitBtn) els.loginSubmitBtn.disabled = Boolean(els.agreePolicyInput && !els.agreePolicyInput.checked);
  }
}

function projectIdOf(project) {
  return project && typeof project === 'object' ? project.projectId : undefined;
}

function projectIdText(project) {
  const id = projectIdOf(project);
  return id === undefined || id === null ? '' : String(id);
}

async function loadProjects({ reset = false } = {}) {
  const paging = state.projectPagination;
  if (!state.token) {
    switchScreen(SCREENS.login);
    return;
  }
  if (paging.loading) return;
  if (reset) {
    state.projects = [];
    Object.assign(paging, { pageNum: 1, total: 0, hasMore: true, autoFillRounds: 0, lastAdded: 0 });
  } else if (!paging.hasMore) {
    return;
  }
  paging.loading = true;
  renderProjects();
  let failure = null;
  try {
    const answer = await apiRequest(`${PROJECT_LIST_PATH}?pageNum=${paging.pageNum}&pageSize=${paging.pageSize}`,
      { method: 'POST', body: { projectId: '', projectName: '' } });
    if (!answer || answer.code !== 200) throw new Error(bodyMessage(answer) || '项目列表加载失败');
    const page = Array.isArray(answer.data) ? answer.data : [];
    const known = new Set(state.projects.map(projectIdOf));
    let added = 0;
    for (const project of page) {
      if (!project || typeof project !== 'object' || known.has(project.projectId)) continue;
      known.add(project.projectId);
      state.projects.push(project);
      added += 1;
    }
    paging.lastAdded = added;
    const total = Number(answer.total);
    paging.total = Number.isFinite(total) && total > 0 ? total : state.projects.length;
    paging.pageNum += 1;
    paging.hasMore = state.projects.length < paging.total;
    if (els.projectSummaryText) els.projectSummaryText.textContent = `共 ${paging.total} 个项目，已加载 ${state.projects.length} 个`;
    const selected = state.selectedProject;
    const match = selected ? state.projects.find((project) => project.projectId === selected.projectId) : null;
    if (match) state.selectedProject = match;
    else if (!selected && state.projects.length > 0) state.selectedProject = state.projects[0];
    persistSession();
    updateIdentityUI();
  } catch (error) {
    failure = error;
    paging.lastAdded = 0;
    throw error;
  } finally {
    paging.loading = false;
    renderProjects();
    if (failure && els.projectListStatus) els.projectListStatus.textContent = getErrorMessage(failure);
  }
}

function projectStatusText(project) {
  return Number(project.status) === 1 ? '启用' : '待处理';
}

function projectListStatusText() {
  const paging = state.projectPagination;
  const loaded = state.projects.length;
  if (paging.loading) return '正在加载更多项目...';
  if (paging.hasMore) return `已加载 ${loaded} / ${paging.total || '?'}，下滑继续加载`;
  return `项目已全部加载，共 ${loaded} 个`;
}

function renderProjects() {
  const paging = state.projectPagination;
  const loaded = state.projects.length;
  if (els.projectLoadMoreBtn) {
    els.projectLoadMoreBtn.classList.toggle('hidden', !paging.hasMore || paging.loading || loaded === 0);
    els.projectLoadMoreBtn.disabled = paging.loading;
  }
  if (loaded === 0 && !paging.loading) {
    if (els.projectList) els.projectList.innerHTML = '<p class="muted project-empty">暂无项目，请前往 PC 端创建项目。</p>';
    if (els.projectListStatus) els.projectListStatus.textContent = '没有可选项目';
    return;
  }
  const selectedId = projectIdOf(state.selectedProject);
  if (els.projectList) {
    // Names, ids and times come from the service: escaped, and kept as written in every language.
    els.projectList.innerHTML = state.projects.map((project, index) => {
      const id = projectIdText(project);
      const named = project.projectName !== undefined && project.projectName !== null && String(project.projectName) !== '';
      const name = named ? String(project.projectName) : `项目 ${id}`;
      const on = selectedId !== undefined && project.projectId === selectedId ? ' on' : '';
      const createTime = project.createTime === undefined || project.createTime === null ? '' : String(project.createTime);
      return `<button type="button" class="project-item${on}" data-project-index="${index}">` +
        `<span class="project-name" data-i18n-skip>${escapeHtml(name)}</span>` +
        `<span class="project-meta muted"><span data-i18n-skip>ID ${escapeHtml(id)}</span> · <span>${projectStatusText(project)}</span>` +
        ` · <span data-i18n-skip>${escapeHtml(createTime)}</span></span></button>`;
    }).join('');
  }
  if (els.projectListStatus) els.projectListStatus.textContent = projectListStatusText();
  scheduleProjectAutoFill();
}

function projectScroller() {
  return els.projectPanelBody || null;
}

function scheduleProjectAutoFill() {
  const scroller = projectScroller();
  if (!scroller) return;
  const paging = state.projectPagination;
  const decide = () => projectList.shouldAutoFill({
    clientHeight: scroller.clientHeight, scrollHeight: scroller.scrollHeight, hasMore: paging.hasMore, loading: paging.loading,
    addedLastPage: paging.lastAdded, rounds: paging.autoFillRounds,
  });
  // After the browser has laid the new rows out.
  setTimeout(() => {
    if (!decide()) return;
    paging.autoFillRounds += 1;
    loadProjects().catch((error) => log('Project list auto fill failed: ' + getErrorMessage(error)));
  }, 0);
}

function maybeLoadMoreProjects() {
  const scroller = projectScroller();
  if (!scroller) return;
  const paging = state.projectPagination;
  const load = projectList.shouldLoadMoreOnScroll({
    scrollTop: scroller.scrollTop, clientHeight: scroller.clientHeight, scrollHeight: scroller.scrollHeight,
    hasMore: paging.hasMore, loading: paging.loading,
  });
  if (load) loadProjects().catch((error) => log('Project list load failed: ' + getErrorMessage(error)));
}

async function onProjectClick(event) {
  const button = event.target && event.target.closest ? event.target.closest('.project-item') : null;
  if (!button) return;
  const project = state.projects[Number(button.getAttribute('data-project-index'))];
  if (!project) return;
  state.selectedProject = project;
  persistSession();
  updateIdentityUI();
  renderProjects();
  log(`Project selected: ${project.projectName} (${project.projectId})`);
  try {
    await handleEnterWorkspace();
  } catch (error) {
    const message = getErrorMessage(error);
    log('Enter workspace failed: ' + message);
    showToast(message);
  }
}

// The embedded browser stops scrolling some layers after a resize at display scaling other than
// 100 %; taking them out of the layout once makes it rebuild them.
function relayoutScrollContainers() {
  if (typeof document === 'undefined') return;
  const selector = SCROLL_CONTAINER_CLASSES.map((name) => '.' + name).join(', ');
  for (const element of document.querySelectorAll(selector)) {
    if (element.offsetParent === null || element.scrollHeight <= element.clientHeight) continue;
    const display = element.style.display;
    element.style.display = 'none';
    void element.offsetHeight;
    element.style.display = display;
  }
  scheduleProjectAutoFill();
}

// ---- Agreements ---------------------------------------------------------------------------------

function localizePolicyUrl(url) {
  const text = String(url === undefined || url === null ? '' : url);
  const layer = languageLayer();
  if (!layer || layer.getLanguage() !== 'en-US') return text;
  if (/-en\.html(?=$|[?#])/i.test(text)) return text;
  return text.replace(/\.html(?=$|[?#])/i, '-en.html');
}

function policyLinks() {
  return typeof document === 'undefined' ? [] : Array.from(document.querySelectorAll('.inline-policy-link'));
}

function policyBaseUrl(link) {
  const path = link.getAttribute('data-policy-path') || '';
  const base = normalizeBaseUrl(state.apiBaseUrl);
  return base && path ? base + path : '';
}

function syncPolicyLinkHrefs() {
  for (const link of policyLinks()) {
    const url = policyBaseUrl(link);
    if (url) link.setAttribute('href', localizePolicyUrl(url));
  }
}

let openPolicyBaseUrl = '';

function loadPolicyFrame() {
  if (!els.policyModalFrame || !openPolicyBaseUrl) return;
  if (els.policyModalHint) els.policyModalHint.textContent = '正在加载协议内容...';
  els.policyModalFrame.onload = () => {
    if (els.policyModalHint) els.policyModalHint.textContent = '协议内容预览';
  };
  els.policyModalFrame.src = localizePolicyUrl(openPolicyBaseUrl);
}

function showPolicyModal(title, url) {
  openPolicyBaseUrl = String(url || '');
  if (els.policyModalTitle) els.policyModalTitle.textContent = title || POLICY_TITLE_DEFAULT;
  loadPolicyFrame();
  showModal(els.policyModal);
}

function hidePolicyModal() {
  openPolicyBaseUrl = '';
  hideModal(els.policyModal);
  if (els.policyModalFrame) els.policyModalFrame.src = 'about:blank';
}

// ---- Leaving: logout and change of project --------------------------------------------------------

function clearMqttMirror() {
  state.mqttPcReady = false;
  state.canStartActiveCapture = false;
  state.projectorQueue = [];
  state.lastPatternEndSeq = 0;
  state.lastPatternEndProjectorId = null;
  state.mqttIdentity = null;
  state.mqttInfo = null;
}

// Any entry still under way belongs to the workspace being left.
function abandonWorkspaceEntry() {
  state.workspaceEntryEpoch += 1;
}

async function logout() {
  abandonWorkspaceEntry();
  stopWorkspaceMqttRuntimePolling();
  resetCaptureWorkflow();
  state.uploadTasks = [];
  renderUploadTasks();
  closeTaskPanel();
  clearMqttMirror();
  updateRecordingControls();
  try {
    await vrexCamera.leaveWorkspaceMqtt();
  } catch (error) {
    log('Failed to stop MQTT: ' + getErrorMessage(error));
  }
  try {
    await releaseCurrentCamera('退出登录，已释放当前相机');
  } catch (error) {
    log('Release camera on logout failed: ' + getErrorMessage(error));
  }
  try {
    await vrexCamera.clearPipelineSession();
  } catch (error) {
    log('Failed to clear pipeline session: ' + getErrorMessage(error));
  }
  clearAuthState();
  state.projects = [];
  state.projectPagination = initialProjectPagination();
  renderProjects();
  fillLoginFormFromSavedCredentials();
  switchScreen(SCREENS.login);
  setLoginHint('已退出登录');
}

async function changeProject() {
  abandonWorkspaceEntry();
  stopWorkspaceMqttRuntimePolling();
  resetCaptureWorkflow();
  clearMqttMirror();
  updateRecordingControls();
  try {
    await vrexCamera.leaveWorkspaceMqtt();
  } catch (error) {
    log('Failed to stop MQTT before project switch: ' + getErrorMessage(error));
  }
  try {
    await releaseCurrentCamera('切换项目，已释放当前相机');
  } catch (error) {
    log('Release camera before project switch failed: ' + getErrorMessage(error));
  }
  switchScreen(SCREENS.project);
  if (state.projects.length === 0) {
    try {
      await loadProjects({ reset: true });
    } catch (error) {
      log('Load projects during project switch failed: ' + getErrorMessage(error));
    }
  }
}

// ---- Entering the workspace ---------------------------------------------------------------------

function getSamplingClientName(deviceId) {
  const id = deviceId === undefined || deviceId === null ? '' : String(deviceId).trim();
  return id === '' ? SAMPLING_CLIENT_PREFIX : `${SAMPLING_CLIENT_PREFIX}-${id}`;
}

// The version goes to the projector side: a placeholder of the page is no version.
function publishedAppVersion() {
  const version = state.appVersion;
  return version === VERSION_CHECKING || version === VERSION_UNAVAILABLE || version === undefined || version === null ? '' : String(version);
}

async function syncPipelineSession() {
  const projectId = projectIdText(state.selectedProject);
  if (!state.token || projectId === '') return null;
  const status = await vrexCamera.setPipelineSession({
    serverHost: normalizeBaseUrl(state.apiBaseUrl),
    authToken: state.token,
    projectId,
    userId: getBusinessUserName(),
  });
  state.pipeline = status;
  renderPipelinePanel();
  return status;
}

class WorkspaceEntryAbandoned extends Error {}

async function handleEnterWorkspace() {
  if (!state.selectedProject) {
    log('Project is required before entering workspace');
    return;
  }
  const epoch = state.workspaceEntryEpoch;
  let enteredBroker = false;
  // After every wait: a logout or change of project meanwhile ends the entry, and a broker
  // session it set up is left again.
  const stillWanted = async () => {
    if (epoch === state.workspaceEntryEpoch) return;
    if (enteredBroker) {
      try {
        await vrexCamera.leaveWorkspaceMqtt();
      } catch (error) {
        log('Failed to stop MQTT after an abandoned workspace entry: ' + getErrorMessage(error));
      }
    }
    if (!state.token) {
      try {
        await vrexCamera.clearPipelineSession();
      } catch (error) {
        log('Failed to clear pipeline session: ' + getErrorMessage(error));
      }
    }
    log('Workspace entry abandoned: the workspace was left meanwhile');
    throw new WorkspaceEntryAbandoned('workspace entry abandoned');
  };
  try {
    switchScreen(SCREENS.workspace);
    updateIdentityUI();
    resetCaptureWorkflow();
    try {
      await syncPipelineSession();
    } catch (error) {
      log('Pipeline session init failed: ' + getErrorMessage(error));
    }
    await stillWanted();
    log('Connecting MQTT...');
    state.mqttPcReady = false;
    state.canStartActiveCapture = false;
    state.projectorQueue = [];
    state.lastPatternEndSeq = 0;
    state.lastPatternEndProjectorId = null;
    const businessUsername = getBusinessUserName();
    if (businessUsername === '') throw new Error('Business username is missing, cannot initialize MQTT session');
    state.mqttIdentity = await vrexCamera.workspaceMqttIdentity();
    await stillWanted();
    const identity = state.mqttIdentity || {};
    const clientId = identity.clientId === undefined || identity.clientId === null ? '' : String(identity.clientId);
    const tokenPath = `${MQTT_TOKEN_PATH}?clientId=${encodeURIComponent(clientId)}`;
    log('MQTT token request url: ' + normalizeBaseUrl(state.apiBaseUrl) + tokenPath);
    const answer = await apiRequest(tokenPath);
    await stillWanted();
    const credentials = answer && typeof answer.data === 'object' && answer.data ? answer.data : {};
    const filled = (value) => typeof value === 'string' ? value !== '' : value !== undefined && value !== null && String(value) !== '';
    if (!answer || answer.code !== 200) throw new Error(bodyMessage(answer) || 'Failed to fetch MQTT credentials');
    // A successful answer's own message ("success") is no reason for a failure.
    if (!filled(credentials.brokerUrl) || !filled(credentials.username) || !filled(credentials.token)) {
      throw new Error('Failed to fetch MQTT credentials');
    }
    const info = await vrexCamera.enterWorkspaceMqtt({
      businessUsername,
      projectId: projectIdText(state.selectedProject),
      brokerUri: credentials.brokerUrl,
      mqttUsername: credentials.username,
      mqttPassword: credentials.token,
      clientId: identity.clientId,
      deviceId: identity.deviceId,
      platformId: identity.platformId,
      deviceName: getSamplingClientName(identity.deviceId),
      appVersion: publishedAppVersion(),
    });
    enteredBroker = true;
    await stillWanted();
    state.mqttInfo = info;
    const session = info || {};
    log('MQTT connected, sampling device ready');
    log(`MqttService: connect/subscribe succeeded. broker='${session.brokerUri}', subscribeTopic='${session.subscribeTopic}', ` +
      `publishTopic='${session.publishTopic}', clientId='${session.clientId}', mqttUsername='${session.mqttUsername}', deviceId='${session.deviceId}'.`);
    await syncWorkspaceMqttRuntime();
    await stillWanted();
    startWorkspaceMqttRuntimePolling();
    if (state.devices.length === 0) {
      try {
        await refreshDevices();
      } catch (error) {
        log('Device initialization failed: ' + getErrorMessage(error));
      }
      await stillWanted();
    }
    if (state.devices.length > 0 && !state.isConnected) {
      await runCameraAction('connect', async () => {
        try {
          await ensureConnected();
        } catch (error) {
          log('Auto connect failed: ' + getErrorMessage(error));
          showToast(getCameraConnectionErrorMessage(error));
        }
      });
    }
  } catch (error) {
    // An abandoned entry is nobody's failure: the operator already left.
    if (error instanceof WorkspaceEntryAbandoned) return;
    throw error;
  }
}

// ---- The runtime mirror -------------------------------------------------------------------------

function mirrorNumber(value, fallback = 0) {
  const number = Number(value);
  return value === undefined || value === null || !Number.isFinite(number) ? fallback : number;
}

function mirrorNullableNumber(value) {
  return value === undefined || value === null ? null : mirrorNumber(value, null);
}

function sameProjectors(a, b) {
  return a.length === b.length && a.every((id, index) => id === b[index]);
}

function mirrorWorkspaceRuntime(runtime) {
  const record = runtime && typeof runtime === 'object' ? runtime : {};
  const ready = Boolean(record.pcReady);
  const projectors = Array.isArray(record.projectorIds) ? record.projectorIds : [];
  const lastError = record.lastError === undefined || record.lastError === null ? '' : String(record.lastError);
  const readyChanged = ready !== state.mqttPcReady;
  const projectorsChanged = !sameProjectors(projectors, state.projectorQueue);
  const errorChanged = lastError !== state.lastMqttError;
  state.mqttPcReady = ready;
  state.canStartActiveCapture = Boolean(record.canStartActiveCapture);
  state.lastMqttError = lastError;
  state.projectorQueue = projectors;
  if (errorChanged && lastError !== '') {
    // A lost link says itself what happened and how to reconnect; other errors are the projectors' messages.
    const envelope = readErrorEnvelope(lastError);
    const linkLost = envelope !== null && envelope.code === 'mqtt.connection_lost';
    const message = (linkLost ? '' : translateText('MQTT协议不匹配：')) + translateErrorMessage(lastError);
    updateStatus(message);
    showToast(message);
    log(message);
  }
  const patternEndSeq = mirrorNumber(record.lastPatternEndSeq);
  if (patternEndSeq !== state.lastPatternEndSeq) {
    state.lastPatternEndSeq = patternEndSeq;
    state.lastPatternEndProjectorId = mirrorNullableNumber(record.lastPatternEndProjectorId);
    log('Received pattern_end: projector_id=' + state.lastPatternEndProjectorId);
  }
  const gammaBlackSeq = mirrorNumber(record.lastGammaBlackOkSeq);
  if (gammaBlackSeq !== state.lastGammaBlackOkSeq) {
    state.lastGammaBlackOkSeq = gammaBlackSeq;
    log('Received start_gamma_black_ok');
  }
  const showPatternSeq = mirrorNumber(record.lastShowPatternByIndexOkSeq);
  if (showPatternSeq !== state.lastShowPatternByIndexOkSeq) {
    state.lastShowPatternByIndexOkSeq = showPatternSeq;
    log('Received show_pattern_by_index_ok: index=' + mirrorNullableNumber(record.lastShowPatternByIndexOkIndex));
  }
  state.controlledPhotoActive = Boolean(record.controlledPhotoActive);
  state.controlledPhotoPhase = record.controlledPhotoPhase === undefined || record.controlledPhotoPhase === null ? '' : String(record.controlledPhotoPhase);
  state.controlledPhotoCapturedCount = mirrorNumber(record.controlledPhotoCapturedCount);
  state.controlledPhotoExpectedCount = mirrorNumber(record.controlledPhotoExpectedCount);
  state.controlledPhotoCurrentProjectorId = mirrorNullableNumber(record.controlledPhotoCurrentProjectorId);
  state.controlledPhotoCurrentIndex = mirrorNullableNumber(record.controlledPhotoCurrentIndex);
  state.captureProgressActive = Boolean(record.captureProgressActive);
  state.captureProgressMode = record.captureProgressMode === undefined || record.captureProgressMode === null ? '' : String(record.captureProgressMode);
  state.captureProgressCompletedUnits = Math.max(0, mirrorNumber(record.captureProgressCompletedUnits));
  state.captureProgressTotalUnits = Math.max(0, mirrorNumber(record.captureProgressTotalUnits));
  state.captureProgressCurrentUnitStartedAtMs = mirrorNullableNumber(record.captureProgressCurrentUnitStartedAtMs);
  state.captureProgressPhase = record.captureProgressPhase === undefined || record.captureProgressPhase === null ? '' : String(record.captureProgressPhase);
  state.encodingCompletedUnits = Math.max(0, mirrorNumber(record.encodingCompletedUnits));
  state.encodingTotalUnits = Math.max(0, mirrorNumber(record.encodingTotalUnits));
  return readyChanged || projectorsChanged;
}

function logPcReady() {
  log(`Received pc_ready: ready=${state.mqttPcReady}, projector_ids=[${state.projectorQueue.join(', ')}]`);
}

async function requestAndSyncAppStatus() {
  try {
    const runtime = await vrexCamera.requestAppStatus();
    const record = runtime && typeof runtime === 'object' ? runtime : {};
    state.mqttPcReady = Boolean(record.pcReady);
    state.canStartActiveCapture = Boolean(record.canStartActiveCapture);
    state.projectorQueue = Array.isArray(record.projectorIds) ? record.projectorIds : [];
    state.lastMqttError = record.lastError === undefined || record.lastError === null ? '' : String(record.lastError);
  } catch (error) {
    state.mqttPcReady = false;
    state.canStartActiveCapture = false;
    state.lastMqttError = getErrorMessage(error);
  }
}

// ---- Pipeline panel -----------------------------------------------------------------------------

async function syncCapturePipelineStatus({ silent = true } = {}) {
  let status;
  try {
    status = await withDeadline(vrexCamera.capturePipelineStatus(), WORKSPACE_POLL_TIMEOUT_MS, 'capture_pipeline_status');
  } catch (error) {
    if (!silent) throw error;
    log('Pipeline status refresh failed: ' + getErrorMessage(error));
    return null;
  }
  state.pipeline = status;
  const record = status && typeof status === 'object' ? status : {};
  if (state.captureTaskStartedAtMs !== null && state.taskEndedAtMs === null && !state.captureProgressActive &&
      !(Number(record.pendingEncode) > 0) && !(Number(record.pendingUpload) > 0)) {
    state.taskEndedAtMs = Date.now();
  }
  renderPipelinePanel();
  return status;
}

function pipelineCount(status, key) {
  const value = status && typeof status === 'object' ? Number(status[key]) : 0;
  return Number.isFinite(value) && value > 0 ? value : 0;
}

function renderPipelinePanel() {
  const status = state.pipeline;
  const percent = pipelineProgressPercent(status);
  if (els.pipelinePhase) els.pipelinePhase.textContent = pipelinePhaseText(status);
  if (els.pipelinePercent) els.pipelinePercent.textContent = percent + '%';
  if (els.pipelineBar) els.pipelineBar.style.width = percent + '%';
  if (els.pipelineCounts) els.pipelineCounts.textContent = pipelineCountsText(status);
  if (els.pipelinePendingBytes) {
    els.pipelinePendingBytes.textContent = '积压 ' + formatPendingBytes(status && typeof status === 'object' ? status.pendingBytes : 0);
  }
  if (els.pipelineTime) {
    const started = state.captureTaskStartedAtMs;
    const shown = started !== null && started !== undefined;
    els.pipelineTime.textContent = shown ? '任务用时 ' + formatSeconds((state.taskEndedAtMs === null ? Date.now() : state.taskEndedAtMs) - started) : '';
    els.pipelineTime.classList.toggle('hidden', !shown);
  }
  const lastError = pipelineLastErrorText(status);
  if (els.pipelineMessage) {
    const message = [resumeUploadPrompt(status), lastError].filter((part) => part && part.trim() !== '').join(' · ');
    els.pipelineMessage.textContent = message;
    els.pipelineMessage.classList.toggle('hidden', message === '');
  }
  const waiting = pipelineCount(status, 'pendingUpload');
  const failed = pipelineCount(status, 'failed');
  if (els.pipelineResumeBtn) els.pipelineResumeBtn.disabled = state.pipelineBusy || !(waiting > 0);
  if (els.pipelineRetryBtn) els.pipelineRetryBtn.disabled = state.pipelineBusy || !(failed > 0);
  if (els.pipelineClearBtn) els.pipelineClearBtn.disabled = state.pipelineBusy;
  // Each unit once: a failed upload is also among the units waiting for upload in the status.
  const units = pipelineUnitCounts(status);
  if (els.taskFabBadge) {
    let look = 'idle';
    let text = '0';
    if (units.failed > 0) [look, text] = ['fail', String(units.outstanding)];
    else if (units.outstanding > 0) [look, text] = ['', String(units.outstanding)];
    else if (units.uploaded > 0) [look, text] = ['ok', '✓'];
    els.taskFabBadge.className = look ? 'fab-badge ' + look : 'fab-badge';
    els.taskFabBadge.textContent = text;
  }
  state.uploadTasks = uploadTaskRows(status, units, lastError);
  renderUploadTasks();
}

function pipelineLastErrorText(status) {
  return status && typeof status === 'object' && status.lastError ? translateErrorMessage(String(status.lastError)) : '';
}

// The task list: the pipeline's units by what they wait for, the failed ones with the last
// failure's text.
function uploadTaskRows(status, units, lastError) {
  const rows = [];
  const uploading = status && typeof status === 'object' && status.phase === 'uploading';
  if (units.encode > 0) rows.push({ label: '等待编码', count: units.encode, look: '' });
  if (units.waiting > 0) rows.push({ label: uploading ? '上传中' : '等待上传', count: units.waiting, look: '' });
  if (units.failed > 0) rows.push({ label: '失败单元', count: units.failed, look: 'fail', reason: lastError });
  if (units.uploaded > 0) rows.push({ label: '已完成', count: units.uploaded, look: 'ok' });
  return rows;
}

function renderUploadTasks() {
  const rows = Array.isArray(state.uploadTasks) ? state.uploadTasks : [];
  const count = (look) => rows.filter((row) => row.look === look).reduce((sum, row) => sum + row.count, 0);
  const done = count('ok');
  const total = rows.reduce((sum, row) => sum + row.count, 0);
  if (els.taskList) {
    els.taskList.innerHTML = rows.length === 0 ? '<p class="task-empty muted">暂无上传任务</p>' : rows.map((row) =>
      `<div class="task-row${row.look ? ' ' + row.look : ''}"><span class="task-label">${escapeHtml(row.label)}</span>` +
      `<span class="task-units mono" data-i18n-skip>${row.count}</span>` +
      (row.reason ? `<p class="task-reason">${escapeHtml(row.reason)}</p>` : '') + '</div>').join('');
  }
  if (els.taskCount) els.taskCount.textContent = `${done}/${total}`;
  if (els.retryAllBtn) els.retryAllBtn.disabled = state.pipelineBusy || !(count('fail') > 0);
  if (els.clearDoneBtn) els.clearDoneBtn.disabled = state.pipelineBusy || !(done > 0);
}

function clearUploadedUnits() {
  return runPipelineAction(() => vrexCamera.clearCaptureCache('uploaded_only', false), { successMessage: '采集缓存已清除' });
}

async function runPipelineAction(action, { successMessage } = {}) {
  if (state.pipelineBusy) return undefined;
  state.pipelineBusy = true;
  renderPipelinePanel();
  try {
    const status = await action();
    if (status !== undefined && status !== null) state.pipeline = status;
    if (successMessage) showToast(successMessage);
    return status;
  } catch (error) {
    const message = getErrorMessage(error);
    log('Pipeline action failed: ' + message);
    showToast(message);
    return undefined;
  } finally {
    state.pipelineBusy = false;
    renderPipelinePanel();
  }
}

function resumePipelineUpload() {
  return runPipelineAction(() => vrexCamera.capturePipelineResumeUpload(), { successMessage: '已开始上传待上传单元' });
}

function retryPipelineFailures() {
  return runPipelineAction(() => vrexCamera.capturePipelineRetryAll(), { successMessage: '已重新入队失败单元' });
}

function openTaskPanel() {
  if (els.taskPanel) els.taskPanel.classList.remove('hidden');
  if (els.taskFab) els.taskFab.classList.add('hidden');
}

function closeTaskPanel() {
  if (els.taskPanel) els.taskPanel.classList.add('hidden');
  if (els.taskFab) els.taskFab.classList.remove('hidden');
}

function syncClearCacheWarning() {
  const all = Boolean(els.clearCacheAll && els.clearCacheAll.checked);
  if (els.clearCacheWarning) els.clearCacheWarning.classList.toggle('hidden', !all);
}

function showClearCacheModal() {
  if (els.clearCacheUploadedOnly) els.clearCacheUploadedOnly.checked = true;
  if (els.clearCacheAll) els.clearCacheAll.checked = false;
  syncClearCacheWarning();
  showModal(els.clearCacheModal);
}

function hideClearCacheModal() {
  hideModal(els.clearCacheModal);
}

async function confirmClearCaptureCache() {
  const mode = els.clearCacheAll && els.clearCacheAll.checked ? 'all' : 'uploaded_only';
  if (mode === 'all') {
    const confirmed = await showAppConfirm({
      message: '清空全部会删除未上传的采集数据，确定继续吗？', title: '清除采集缓存', confirmLabel: '确认清除', danger: true,
    });
    if (!confirmed) return;
  }
  const status = await runPipelineAction(() => vrexCamera.clearCaptureCache(mode, mode === 'all'), { successMessage: '采集缓存已清除' });
  if (status !== undefined && status !== null) hideClearCacheModal();
}

function bindSessionEvents() {
  if (els.loginForm) els.loginForm.addEventListener('submit', handleLogin);
  if (els.agreePolicyInput && els.loginSubmitBtn) {
    const sync = () => { els.loginSubmitBtn.disabled = !els.agreePolicyInput.checked; };
    sync();
    els.agreePolicyInput.addEventListener('change', sync);
  }
  if (els.emailInput) els.emailInput.addEventListener('blur', () => { els.emailInput.value = els.emailInput.value.trim(); });
  if (els.togglePasswordBtn && els.passwordInput) {
    els.togglePasswordBtn.addEventListener('click', () => {
      els.passwordInput.type = els.passwordInput.type === 'password' ? 'text' : 'password';
    });
  }
  for (const link of policyLinks()) {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      showPolicyModal(link.textContent.trim(), policyBaseUrl(link));
    });
  }
  syncPolicyLinkHrefs();
  document.addEventListener('app-language-changed', () => {
    syncPolicyLinkHrefs();
    if (openPolicyBaseUrl) loadPolicyFrame();
  });
  if (els.policyModalCloseBtn) els.policyModalCloseBtn.addEventListener('click', hidePolicyModal);
  if (els.policyModalBackdrop) els.policyModalBackdrop.addEventListener('click', hidePolicyModal);

  if (els.projectList) els.projectList.addEventListener('click', onProjectClick);
  const scroller = projectScroller();
  if (scroller) scroller.addEventListener('scroll', maybeLoadMoreProjects);
  const panel = scroller ? scroller.closest('.proj-panel') : null;
  if (panel) {
    panel.addEventListener('wheel', (event) => {
      if (scroller.contains(event.target) || scroller.scrollHeight <= scroller.clientHeight) return;
      scroller.scrollTop += event.deltaY;
      event.preventDefault();
    }, { passive: false });
  }
  if (els.projectLoadMoreBtn) {
    els.projectLoadMoreBtn.addEventListener('click', () => loadProjects().catch((error) => log('Project list load more failed: ' + getErrorMessage(error))));
  }
  if (els.refreshProjectsBtn) {
    els.refreshProjectsBtn.addEventListener('click', () => loadProjects({ reset: true }).catch((error) => log('Refresh projects failed: ' + getErrorMessage(error))));
  }
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      resizeTimer = null;
      relayoutScrollContainers();
    }, RESIZE_RELAYOUT_DELAY_MS);
  });
  for (const button of [els.logoutBtn, els.workspaceLogoutBtn]) {
    if (button) button.addEventListener('click', () => logout().catch((error) => log('Logout failed: ' + getErrorMessage(error))));
  }
  if (els.changeProjectBtn) els.changeProjectBtn.addEventListener('click', () => changeProject().catch((error) => log('Change project failed: ' + getErrorMessage(error))));

  if (els.taskFab) els.taskFab.addEventListener('click', openTaskPanel);
  if (els.taskPanelCloseBtn) els.taskPanelCloseBtn.addEventListener('click', closeTaskPanel);
  if (els.pipelineResumeBtn) els.pipelineResumeBtn.addEventListener('click', resumePipelineUpload);
  if (els.pipelineRetryBtn) els.pipelineRetryBtn.addEventListener('click', retryPipelineFailures);
  if (els.pipelineClearBtn) els.pipelineClearBtn.addEventListener('click', showClearCacheModal);
  if (els.retryAllBtn) els.retryAllBtn.addEventListener('click', retryPipelineFailures);
  if (els.clearDoneBtn) els.clearDoneBtn.addEventListener('click', clearUploadedUnits);
  for (const radio of [els.clearCacheUploadedOnly, els.clearCacheAll]) if (radio) radio.addEventListener('change', syncClearCacheWarning);
  if (els.clearCacheCancelBtn) els.clearCacheCancelBtn.addEventListener('click', hideClearCacheModal);
  if (els.clearCacheBackdrop) els.clearCacheBackdrop.addEventListener('click', hideClearCacheModal);
  if (els.clearCacheConfirmBtn) els.clearCacheConfirmBtn.addEventListener('click', () => confirmClearCaptureCache());
}

// ---- Application update -----------------------------------------------------------------------

function setUpdateProgress(percent, detail) {
  if (els.updateProgressPercent) els.updateProgressPercent.textContent = String(percent);
  if (els.updateProgressBar) els.updateProgressBar.style.width = percent + '%';
  if (detail !== undefined && detail !== null && els.updateProgressDetail) els.updateProgressDetail.textContent = detail;
}

async function runUpdateInstall(endpoint) {
  hideModal(els.updateConfirmModal);
  showModal(els.updateProgressModal);
  setUpdateProgress(0, '正在停止相机与后台服务...');
  try {
    await invoke('prepare_for_update', {});
  } catch (error) {
    log('prepare_for_update failed: ' + getErrorMessage(error));
  }
  setUpdateProgress(0, '正在下载更新包...');
  const listen = eventListener();
  const unlisteners = [];
  if (listen) {
    const subscribe = async (event, handler) => {
      try {
        const unlisten = await listen(event, handler);
        if (typeof unlisten === 'function') unlisteners.push(unlisten);
      } catch (error) {
        log('Update event listener failed: ' + getErrorMessage(error));
      }
    };
    await subscribe('update-download-progress', (event) => {
      const payload = (event && event.payload) || {};
      setUpdateProgress(downloadPercent(payload.downloaded, payload.total), '正在下载更新包...');
    });
    await subscribe('update-download-finished', () => setUpdateProgress(100, '下载完成，正在安装...'));
  }
  try {
    await invoke('download_and_install_update', { endpoint, authToken: formatToken(state.token) });
  } finally {
    for (const unlisten of unlisteners) {
      try {
        unlisten();
      } catch (_) {
        // A listener that cannot be removed dies with the page.
      }
    }
  }
}

// The install stopped the cameras, MQTT and the pipeline before it failed; only a new start of
// the program brings them back, so the operator is offered one, and until then the notice above
// every screen says so and offers it again.
async function reportUpdateInstallFailure(error) {
  hideModal(els.updateProgressModal);
  const message = getErrorMessage(error);
  log('update install failed: ' + message);
  showToast('更新失败：' + message);
  if (els.restartNotice) els.restartNotice.classList.remove('hidden');
  const restart = await showAppConfirm({
    title: '更新未完成',
    message: '更新前已停止相机、MQTT 与采集管线。是否立即重启应用以恢复？',
    confirmLabel: '立即重启',
    cancelLabel: '稍后',
  });
  if (restart) await restartAfterFailedUpdate();
}

async function restartAfterFailedUpdate() {
  // The line must be written before the process is replaced.
  await log('Restarting the application after a failed update');
  try {
    await invoke('plugin:process|restart', {});
  } catch (restartError) {
    const reason = getErrorMessage(restartError);
    log('Restart after a failed update failed: ' + reason);
    showToast('重启失败：' + reason);
  }
}

async function checkForUpdate({ silent = false } = {}) {
  const endpoint = getUpdateEndpoint();
  if (!endpoint) {
    if (!silent) showToast('当前环境未配置更新地址');
    return;
  }
  if (!state.token) {
    if (!silent) showToast('请先登录后再检查更新');
    return;
  }
  let update;
  try {
    update = await invoke('check_app_update', { endpoint, authToken: formatToken(state.token) });
  } catch (error) {
    const message = getErrorMessage(error);
    log('update check failed: ' + message);
    if (!silent) showToast('检查更新失败：' + message);
    return;
  }
  if (update === null || update === undefined) {
    if (!silent) showToast('当前已是最新版本');
    return;
  }
  if (isForceUpdate(update)) {
    showToast(`发现强制更新版本 v${update.version === undefined || update.version === null ? '' : update.version}，即将自动升级`);
    try {
      await runUpdateInstall(endpoint);
    } catch (error) {
      await reportUpdateInstallFailure(error);
    }
    return;
  }
  els.updateConfirmMessage.textContent = buildUpdatePromptText(update);
  els.updateNowBtn.onclick = async () => {
    els.updateNowBtn.disabled = true;
    try {
      await runUpdateInstall(endpoint);
    } catch (error) {
      await reportUpdateInstallFailure(error);
    } finally {
      els.updateNowBtn.disabled = false;
    }
  };
  els.updateLaterBtn.onclick = () => hideModal(els.updateConfirmModal);
  showModal(els.updateConfirmModal);
}

// ---- Start-up ---------------------------------------------------------------------------------

function bindGlobalErrorLogging() {
  window.addEventListener('error', (event) => {
    const error = event && event.error;
    const text = (error && error.stack) || (event && event.message) || 'Unknown window error';
    reportFrontendError(text, 'window.error');
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event ? event.reason : undefined;
    let text;
    if (reason && reason.stack) text = reason.stack;
    else if (reason && reason.message) text = reason.message;
    else if (typeof reason === 'string') text = reason;
    else if (reason === undefined || reason === null) text = 'Unknown rejection';
    else {
      try {
        text = JSON.stringify(reason);
      } catch (_) {
        text = String(reason);
      }
    }
    reportFrontendError(text, 'window.unhandledrejection');
  });
}

function bindEvents() {
  bindAppConfirm();
  bindCameraEvents();
  bindCaptureSettingsEvents();
  bindSessionEvents();
  if (els.checkUpdateBtn) els.checkUpdateBtn.addEventListener('click', () => checkForUpdate({ silent: false }));
  if (els.restartNoticeBtn) els.restartNoticeBtn.addEventListener('click', () => restartAfterFailedUpdate());
}

function updateWindowTitle() {
  const known = state.appVersion && state.appVersion !== VERSION_UNAVAILABLE && state.appVersion !== VERSION_CHECKING;
  const title = known ? `${APP_TITLE} v${state.appVersion}` : APP_TITLE;
  document.title = title;
  return setFrameworkWindowTitle(title).catch((error) => log('Update window title failed: ' + rawErrorMessage(error)));
}

async function init() {
  bindGlobalErrorLogging();
  bindEvents();
  if (els.rememberMeInput) els.rememberMeInput.checked = state.rememberMe;
  setProtocolBrightnessInputValue(1);
  syncExposureSlider();
  syncImageSettleControls();
  renderUploadTasks();
  renderPipelinePanel();
  loadInitialImagePatternSettleMs();
  state.apiBaseUrl = getConfiguredApiBaseUrl();
  updateRecordingControls();
  updateIdentityUI();
  try {
    state.appVersion = String(await readAppVersion());
  } catch (error) {
    state.appVersion = VERSION_UNAVAILABLE;
    log('Read app version failed: ' + rawErrorMessage(error));
  }
  await updateWindowTitle();
  try {
    state.sdkVersion = String(await vrexCamera.sdkVersion());
  } catch (error) {
    state.sdkVersion = VERSION_UNAVAILABLE;
    log('SDK initialization failed: ' + rawErrorMessage(error));
  }
  updateIdentityUI();
  storageRemove(STORAGE_KEYS.legacyToken);
  storageRemove(STORAGE_KEYS.legacyUser);
  // Older versions kept the password; none is ever stored now.
  storageRemove(STORAGE_KEYS.savedPassword);
  fillLoginFormFromSavedCredentials();
  switchScreen(SCREENS.login);
  startProgramWatch();
  log('Application initialization completed');
}

if (typeof document !== 'undefined') init();
