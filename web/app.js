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

function isCaptureCancelledError(failure) {
  const text = rawErrorMessage(failure);
  const envelope = readErrorEnvelope(text);
  return envelope ? envelope.code === CAPTURE_CANCELLED_CODE : text.includes(LEGACY_CAPTURE_CANCELLED_TEXT);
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
  captureWorkflow: { active: false, mode: 'video', startedAtMs: null, result: null },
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
  captureBatchId: '',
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
  'captureLoadingMessage', 'captureCancelBtn', 'captureLoadingConfirmBtn',
  'policyModal', 'policyModalBackdrop', 'policyModalTitle', 'policyModalCloseBtn', 'policyModalHint', 'policyModalFrame',
  'unuploadedCaptureModal', 'unuploadedCaptureBackdrop', 'discardUnuploadedCaptureBtn', 'uploadUnuploadedCaptureBtn',
  'clearCacheModal', 'clearCacheBackdrop', 'clearCacheUploadedOnly', 'clearCacheAll', 'clearCacheWarning',
  'clearCacheCancelBtn', 'clearCacheConfirmBtn',
  'updateConfirmModal', 'updateConfirmMessage', 'updateLaterBtn', 'updateNowBtn',
  'updateProgressModal', 'updateProgressPercent', 'updateProgressBar', 'updateProgressDetail', 'updateProgressMessage',
  'appConfirmModal', 'appConfirmBackdrop', 'appConfirmTitle', 'appConfirmMessage', 'appConfirmCancelBtn', 'appConfirmOkBtn',
  'toastContainer',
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

async function syncWorkspaceMqttRuntime({ silent = false } = {}) {
  let runtime;
  try {
    runtime = await vrexCamera.workspaceMqttRuntime();
  } catch (error) {
    if (!silent) throw error;
    reportFrontendError(rawErrorMessage(error), 'workspace_mqtt_runtime');
    return null;
  }
  return runtime;
}

// One poll at a time: a tick that finds the previous poll still waiting for the program is
// skipped, so an older answer can never overwrite a newer one.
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
// the program brings them back, so the operator is offered one.
async function reportUpdateInstallFailure(error) {
  hideModal(els.updateProgressModal);
  const message = getErrorMessage(error);
  log('update install failed: ' + message);
  showToast('更新失败：' + message);
  const restart = await showAppConfirm({
    title: '更新未完成',
    message: '更新前已停止相机、MQTT 与采集管线。是否立即重启应用以恢复？',
    confirmLabel: '立即重启',
    cancelLabel: '稍后',
  });
  if (!restart) return;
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
  if (els.checkUpdateBtn) els.checkUpdateBtn.addEventListener('click', () => checkForUpdate({ silent: false }));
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
  state.apiBaseUrl = getConfiguredApiBaseUrl();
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
  switchScreen(SCREENS.login);
  log('Application initialization completed');
}

if (typeof document !== 'undefined') init();
