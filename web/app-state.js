// The interface state, the page's elements, the screens and identity, and toasts (the dialogs are
// app-dialogs.js).

// ---- The interface state ----------------------------------------------------------------------

// The mirror of the program's workspace runtime record (the projector side's readiness and
// messages, the controlled photo, the capture's progress) under the record's own names. Each
// field is read from the record by its reader: a missing or malformed value reads as empty, so
// the empty mirror is the reading of an empty record.
function mirrorNumber(value, fallback = 0) {
  const number = Number(value);
  return value === undefined || value === null || !Number.isFinite(number) ? fallback : number;
}

function mirrorNullableNumber(value) {
  return value === undefined || value === null ? null : mirrorNumber(value, null);
}

function mirrorText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function mirrorCount(value) {
  return Math.max(0, mirrorNumber(value));
}

const RUNTIME_FIELDS = Object.freeze({
  pcReady: Boolean,
  canStartActiveCapture: Boolean,
  projectorIds: (value) => (Array.isArray(value) ? value : []),
  lastError: (value) => projectorErrorEnvelope(mirrorText(value)),
  lastPatternEndSeq: mirrorNumber,
  lastPatternEndProjectorId: mirrorNullableNumber,
  lastGammaBlackOkSeq: mirrorNumber,
  lastShowPatternByIndexOkSeq: mirrorNumber,
  controlledPhotoActive: Boolean,
  controlledPhotoPhase: mirrorText,
  controlledPhotoCapturedCount: mirrorNumber,
  controlledPhotoExpectedCount: mirrorNumber,
  controlledPhotoCurrentProjectorId: mirrorNullableNumber,
  controlledPhotoCurrentIndex: mirrorNullableNumber,
  captureProgressActive: Boolean,
  captureProgressMode: mirrorText,
  captureProgressCompletedUnits: mirrorCount,
  captureProgressTotalUnits: mirrorCount,
  captureProgressCurrentUnitStartedAtMs: mirrorNullableNumber,
  captureProgressPhase: mirrorText,
  encodingCompletedUnits: mirrorCount,
  encodingTotalUnits: mirrorCount,
  captureProgressLostDeviceIds: (value) => (Array.isArray(value) ? value.map(mirrorText) : []),
});

// The fields of the mirror that a readiness request answers.
const RUNTIME_READINESS_FIELDS = Object.freeze(['pcReady', 'canStartActiveCapture', 'projectorIds', 'lastError']);

// Reads `fields` of the program's record into `mirror`; every write of the mirror goes through here.
function fillRuntimeMirror(mirror, record, fields = Object.keys(RUNTIME_FIELDS)) {
  const source = record && typeof record === 'object' ? record : {};
  for (const name of fields) mirror[name] = RUNTIME_FIELDS[name](source[name]);
  return mirror;
}

function emptyRuntimeMirror() {
  return fillRuntimeMirror({}, {});
}

// What a readiness request answers, as its caller acts on it.
function readinessOf(mirror) {
  return { pcReady: mirror.pcReady, canStartActiveCapture: mirror.canStartActiveCapture, projectorIds: [...mirror.projectorIds], lastError: mirror.lastError };
}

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
  // This page set the program's pipeline session since its sign-in (its sign-out clears it), and
  // the request it set it with, by which the program tells whether it is still the one set.
  pipelineSessionOwned: false,
  pipelineSessionRequest: null,
  // The program's refusal to set the pipeline session because another program on this computer
  // holds the pipeline's store (pipeline.store_held), until this page sets a session again; null
  // otherwise.
  pipelineStoreHeld: null,
  // This page entered the program's workspace and shows it as its own.
  workspaceHeld: false,
  // The claim of this page's entry (the program's number, which every command that acts on the
  // workspace carries; null before an entry and after a sign-out), and whether the page learnt that
  // another entry replaced it; the newest claim the page heard of from the program, and why the
  // claim before it lost the workspace ('moved', 'taken', 'left' or 'ended').
  workspaceClaim: null,
  workspaceClaimReplaced: false,
  // Why the workspace the page shows as lost went, as its notice tells it (null while no notice
  // shows), and the newest claim the page had heard of when it told so.
  workspaceLostWhy: null,
  workspaceLostClaim: 0,
  programClaim: 0,
  programClaimWhy: 'moved',
  // A click on a project waits for the program to say whether a capture runs there.
  projectEntryAsking: false,
  // Devices, camera and preview
  devices: [],
  selectedDeviceId: null,
  isConnected: false,
  isCapturing: false,
  frameBusy: false,
  previewStreamUrl: '',
  previewStreamActive: false,
  previewRequestEpoch: 0,
  // The frame line of the last frame drawn on the canvas.
  lastFrameLine: '尚未抓取画面',
  devicesRefreshing: false,
  cameraActionBusy: false,
  cameraActionCooldownUntil: 0,
  cameraReadyByDeviceId: {},
  // The exposure the slider showed last as a camera's (ms; null before any was read).
  cameraExposureMs: null,
  // Connected cameras the program no longer lists (device id -> true), and the watch that finds
  // them: consecutive listings without each watched camera, and its counter of polls.
  lostDeviceIds: new Set(),
  cameraMisses: {},
  cameraWatchTick: 0,
  cameraWatchInFlight: false,
  // Devices whose part of the last capture run failed (device id -> the program's error text).
  captureFailedByDeviceId: {},
  // The program that served the page still answers (checked only for a page served over HTTP),
  // whether the page waits for it to come back from a restart of its own, and whether the page is
  // starting over with the restarted program.
  programReachable: true,
  // Why the program cannot be reached: 'slow' (it took the page's question and answered none in
  // time) or 'gone' (nothing answers on its port); null while it answers.
  programSilence: null,
  programCheckInFlight: false,
  programRestarting: false,
  programStartingOver: false,
  // A mandatory update waits for the capture that kept the program from installing it to end.
  mandatoryUpdateWaiting: false,
  // Sampling devices and capture settings
  knownSamplingDevicesById: {},
  samplingDeviceOrder: [],
  selectedDeviceIds: new Set(),
  cameraSettingsByDeviceId: {},
  samplingPrepared: false,
  lastSamplingStatusSignature: '',
  // The workspace: the program's runtime record as the last poll saw it, and the broker session
  runtime: emptyRuntimeMirror(),
  mqttIdentity: null,
  mqttInfo: null,
  mqttRuntimeTimer: null,
  // A poll still waiting for the program: the next tick is skipped rather than overlapping it.
  mqttRuntimePollInFlight: false,
  // Capture run, progress and controlled photo
  captureWorkflow: { active: false, mode: 'video', deviceResults: [], failedDeviceResults: [], completed: false },
  captureTaskStartedAtMs: null,
  encodingStartedAtMs: null,
  taskEndedAtMs: null,
  lastControlledPhotoPhase: '',
  controlledPhotoPreviewReleasePending: false,
  captureLoadingModalLocked: false,
  captureCancelBusy: false,
  // A start is under way (readiness, backlog gate, preview hand-off) before its run is active.
  captureStarting: false,
  captureBatchId: '',
  // The failed devices listed under the capture modal's message: {name, error} with the program's text.
  captureModalFailures: [],
  // Why the capture modal says that this page's capture ended with its workspace (the why of
  // WORKSPACE_MOVED_TEXTS), null otherwise.
  captureEndedElsewhere: null,
  // Auto exposure, and whether this page's own way out of the workspace ended the one under way.
  autoExposureBusy: false,
  autoExposureLeftWorkspace: false,
  // Pipeline panel and upload list
  pipeline: null,
  pipelineBusy: false,
  uploadTasks: [],
};

// ---- The fields that several flows change -------------------------------------------------------

// Each field below is written here and nowhere else: a flow in another script changes it through
// the function that owns it, which writes the record that is current at that moment. A flow that
// kept a reference across an await would otherwise write into a copy a poll had replaced.

function refreshApiBaseUrl() {
  state.apiBaseUrl = getConfiguredApiBaseUrl();
}

// A login: its token and account, and the project chosen last time.
function signIn(token, user) {
  state.token = token;
  state.user = user;
  state.selectedProject = storageGetJson(STORAGE_KEYS.selectedProject);
}

function selectProject(project) {
  state.selectedProject = project;
}

// The whole runtime record of a poll; gives the mirror it replaces.
function mirrorRuntimeRecord(record) {
  const before = state.runtime;
  state.runtime = fillRuntimeMirror({}, record);
  return before;
}

function clearRuntimeMirror() {
  state.runtime = emptyRuntimeMirror();
}

// A readiness request's answer, and a failed request (the projectors stay as they were). Both
// give the readiness that the caller acts on.
function mirrorReadinessAnswer(answer) {
  return readinessOf(fillRuntimeMirror(state.runtime, answer, RUNTIME_READINESS_FIELDS));
}

// The failure is the request's own, not the record's last error: it is kept as it came.
function mirrorReadinessFailure(message) {
  const mirror = fillRuntimeMirror(state.runtime, {}, ['pcReady', 'canStartActiveCapture']);
  mirror.lastError = mirrorText(message);
  return readinessOf(mirror);
}

// The current camera; its connection flag stays unless `connected` is given.
function setCurrentDevice(deviceId, { connected } = {}) {
  state.selectedDeviceId = deviceId;
  if (connected !== undefined) state.isConnected = Boolean(connected);
}

function setCurrentDeviceConnected(connected) {
  state.isConnected = Boolean(connected);
}

// A camera held for sampling that is let go.
function forgetSamplingCamera(deviceId) {
  delete state.cameraReadyByDeviceId[deviceId];
}

// A camera's exposure as the slider shows it.
function noteCameraExposure(exposureMs) {
  state.cameraExposureMs = exposureMs;
}

// No camera is held connected any more.
function clearCameraConnections() {
  state.isConnected = false;
  state.cameraReadyByDeviceId = {};
}

// The live preview: `isCapturing` says that one runs.
function setPreviewStream(url) {
  state.previewStreamUrl = url;
  state.previewStreamActive = true;
  state.isCapturing = true;
}

function clearPreviewStream() {
  state.previewStreamActive = false;
  state.previewStreamUrl = '';
  state.isCapturing = false;
}

function tickSamplingDevice(deviceId, ticked) {
  if (ticked) state.selectedDeviceIds.add(deviceId);
  else state.selectedDeviceIds.delete(deviceId);
}

// After a device list: ticks of cameras it does not hold go.
function keepTickedDevicesListed(listedIds) {
  for (const id of [...state.selectedDeviceIds]) if (!listedIds.has(id)) state.selectedDeviceIds.delete(id);
}

function setSamplingPrepared(prepared) {
  state.samplingPrepared = Boolean(prepared);
}

function setPipelineSessionOwned(owned, request = null) {
  state.pipelineSessionOwned = Boolean(owned);
  state.pipelineSessionRequest = owned ? request : null;
  // A session being set finds out anew who holds the store.
  if (owned) state.pipelineStoreHeld = null;
}

function notePipelineStoreHeld(refusal) {
  state.pipelineStoreHeld = refusal === undefined ? null : refusal;
}

function setWorkspaceHeld(held) {
  state.workspaceHeld = Boolean(held);
}

function setWorkspaceClaim(claim) {
  state.workspaceClaim = claim;
  state.workspaceClaimReplaced = false;
}

function markWorkspaceClaimReplaced() {
  state.workspaceClaimReplaced = true;
}

// Whether this page holds the program's current claim, as far as it heard.
function holdsWorkspaceClaim() {
  return state.workspaceClaim !== null && !state.workspaceClaimReplaced && state.programClaim <= state.workspaceClaim;
}

// A claim the program told of, and why a claim older than it lost the workspace.
function noteProgramClaim(claim, why) {
  if (claim <= state.programClaim) return;
  state.programClaim = claim;
  state.programClaimWhy = why;
}

function storePipelineStatus(status) {
  state.pipeline = status;
}

function setUploadTasks(rows) {
  state.uploadTasks = rows;
}

// The capture task whose time the pipeline panel shows: started when a run's progress becomes
// active, ended when its backlog is gone.
function beginCaptureTask(now) {
  state.captureTaskStartedAtMs = now;
  state.taskEndedAtMs = null;
}

function endCaptureTask(now) {
  state.taskEndedAtMs = now;
}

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
  'pipelineRetryBtn', 'pipelineClearBtn', 'pipelineDiscardBtn', 'taskList', 'retryAllBtn', 'clearDoneBtn',
  'captureLoadingModal', 'captureLoadingBackdrop', 'captureLoadingTitle', 'captureLoadingSpinner',
  'captureLoadingMessage', 'captureLoadingDetails', 'captureCancelBtn', 'captureLoadingConfirmBtn',
  'policyModal', 'policyModalBackdrop', 'policyModalTitle', 'policyModalCloseBtn', 'policyModalHint', 'policyModalFrame',
  'unuploadedCaptureModal', 'unuploadedCaptureBackdrop', 'discardUnuploadedCaptureBtn', 'uploadUnuploadedCaptureBtn',
  'clearCacheModal', 'clearCacheBackdrop', 'clearCacheUploadedOnly', 'clearCacheAll', 'clearCacheWarning',
  'clearCacheCancelBtn', 'clearCacheConfirmBtn',
  'updateConfirmModal', 'updateConfirmMessage', 'updateLaterBtn', 'updateNowBtn',
  'updateProgressModal', 'updateProgressPercent', 'updateProgressBar', 'updateProgressDetail', 'updateProgressMessage',
  'appConfirmModal', 'appConfirmBackdrop', 'appConfirmTitle', 'appConfirmMessage', 'appConfirmCancelBtn', 'appConfirmOkBtn',
  'toastContainer', 'restartNotice', 'restartNoticeBtn', 'previewNotice', 'programUnreachable', 'programSlow', 'programControls',
  'lineSetAsideNotice', 'lineSetAsideBtn', 'workspaceMovedNotice', 'workspaceMovedText', 'workspaceEnterAgainBtn',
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

// ---- Writing into elements ----------------------------------------------------------------------

// The workspace poll words the controls every second, mostly as they stand. A text or a list
// written anew, the same or not, is laid out and painted again, and the window composites every
// paint: without a graphics processor that kept its web process a quarter of a core busy while
// nothing changed. So what the poll shows is written only where it changed.

// What each element was last given here: its key, and its first and last child as they stood then
// (the language layer translates a text in place, so the element's own text is not what was
// written; anything else that writes into it replaces those children).
const shownContents = new WeakMap();

// Writes into `element` with `write` unless it still shows what `key` names. An element without
// children of the document's kind (a stand-in of the tests) is written every time.
function showContent(element, key, write) {
  if (!element) return;
  const shown = shownContents.get(element);
  if (shown && shown.key === key && element.firstChild !== undefined && element.firstChild === shown.first &&
      element.lastChild === shown.last) return;
  write(element);
  shownContents.set(element, { key, first: element.firstChild, last: element.lastChild });
}

function showText(element, text) {
  const value = String(text);
  showContent(element, 'text:' + value, (target) => {
    target.textContent = value;
  });
}

function showMarkup(element, markup) {
  showContent(element, 'markup:' + markup, (target) => {
    target.innerHTML = markup;
  });
}

// Sets a property (disabled, className ...) only when it changes.
function setIfChanged(target, name, value) {
  if (target && target[name] !== value) target[name] = value;
}

// ---- Screens, identity, session ---------------------------------------------------------------

function switchScreen(screen) {
  state.screen = screen;
  const sections = { [SCREENS.login]: els.loginScreen, [SCREENS.project]: els.projectScreen, [SCREENS.workspace]: els.workspaceScreen };
  for (const [name, section] of Object.entries(sections)) {
    if (section) section.classList.toggle('hidden', name !== screen);
  }
  giveKeyboardNext(screen === SCREENS.login ? els.emailInput : screen === SCREENS.workspace ? els.startRecordBtn : null);
}

// The status line: a text of the page, or a function that words it in the active language (a
// failure worded from the program's code), which words it again after a switch of language.
let statusWording = null;
// The text of the page the status line shows, as written (empty for a worded one).
let statusSource = '';

function updateStatus(text) {
  statusWording = typeof text === 'function' ? text : null;
  statusSource = statusWording ? '' : wordedText(text);
  if (els.workspaceStatus) els.workspaceStatus.textContent = wordedText(text);
}

// The status line says `now` where it still says `before`; whatever a flow said since stays.
function moveStatusOn(before, now) {
  if (statusWording === null && statusSource === before) updateStatus(now);
}

function rewordStatus() {
  if (statusWording && els.workspaceStatus) els.workspaceStatus.textContent = wordedText(statusWording);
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
    ', devicesRefreshing=' + state.devicesRefreshing + ', projectorQueueLen=' + state.runtime.projectorIds.length +
    ', captureActive=' + Boolean(state.captureWorkflow && state.captureWorkflow.active);
  log('[camera-flow] ' + stage + (details ? ' | ' + details : '') + ' | ' + snapshot);
}

// ---- Toasts -----------------------------------------------------------------------------------

// A toast's message is a text of the page, which the language layer translates (again after a
// switch), or a function that words it in the active language: a failure worded from the
// program's code, say. The toasts still shown are worded again after a switch.
const TOAST_WORDINGS = new WeakMap();

// The text of a message that is a text of the page or a function that words it.
function wordedText(message) {
  const text = typeof message === 'function' ? message() : message;
  return String(text === undefined || text === null ? '' : text).trim();
}

function showToast(message, { duration } = {}) {
  const text = wordedText(message);
  const container = els.toastContainer || (typeof document !== 'undefined' ? document.getElementById('toastContainer') : null);
  if (text === '' || !container) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.setAttribute('role', 'alert');
  const paragraph = document.createElement('p');
  paragraph.className = 'toast-message';
  paragraph.textContent = text;
  if (typeof message === 'function') TOAST_WORDINGS.set(paragraph, message);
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

function rewordToasts() {
  if (!els.toastContainer) return;
  for (const paragraph of els.toastContainer.querySelectorAll('.toast-message')) {
    const wording = TOAST_WORDINGS.get(paragraph);
    if (wording) paragraph.textContent = wordedText(wording);
  }
}

// After a switch of language: the texts shown that a function words, in the new language.
function rewordShownTexts() {
  rewordToasts();
  rewordStatus();
  rewordAppConfirm();
}
