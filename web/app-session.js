// The session: the service's HTTP API, login and the project list, the agreements, leaving the
// workspace and entering it.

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
  refreshApiBaseUrl();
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
    signIn(token, data);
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
    if (match) selectProject(match);
    else if (!selected && state.projects.length > 0) selectProject(state.projects[0]);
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
  // One click at a time: the entry hides this screen only once the answer is there.
  const answer = await askBeforeEntering();
  if (!answer || !answer.go) return;
  selectProject(project);
  persistSession();
  updateIdentityUI();
  renderProjects();
  log(`Project selected: ${project.projectName} (${project.projectId})`);
  await enterSelectedProject(answer);
}

// Entering a workspace leaves the one the program holds, also another page's: while a capture runs
// there, only once confirmed. One question at a time: null while one is open.
async function askBeforeEntering() {
  if (state.projectEntryAsking) return null;
  state.projectEntryAsking = true;
  try {
    return await confirmEndingCapture('进入项目');
  } finally {
    state.projectEntryAsking = false;
  }
}

// The entry of the selected project, after the question of a capture running there; its failure
// is shown where the operator looks: a toast, and the workspace's status line, which stays.
async function enterSelectedProject(answer) {
  try {
    await handleEnterWorkspace({ endCapture: answer.endsCapture });
  } catch (error) {
    const message = getErrorMessage(error);
    log('Enter workspace failed: ' + message);
    showToast(() => getErrorMessage(error));
    if (state.screen === SCREENS.workspace) updateStatus(() => getErrorMessage(error));
  }
}

// ---- The program's one workspace ------------------------------------------------------------------

// Every page of the program shares its one workspace (the broker session of one user's project,
// the pipeline session its uploads run under). The program tells every page when either changes; a
// page that entered the workspace and sees that it is no longer its own (another page entered
// another project, left it, or ended its uploads' session) stops showing it as its own, says why
// and offers to enter its project again.
const PIPELINE_STORE_HELD_CODE = 'pipeline.store_held';
const WORKSPACE_MOVED_TEXTS = Object.freeze({
  moved: '另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。',
  left: '另一个页面已离开程序的工作区：本页已不在工作区中，不能再采集。',
  ended: '另一个页面已结束程序的上传会话：本页的上传已停止。',
});

function workspaceIdentity(value) {
  if (value === null || typeof value !== 'object') return null;
  return { userId: String(value.userId === undefined || value.userId === null ? '' : value.userId),
    projectId: String(value.projectId === undefined || value.projectId === null ? '' : value.projectId) };
}

function isOwnWorkspace(identity) {
  return identity !== null && identity.userId === getBusinessUserName() && identity.projectId === projectIdText(state.selectedProject);
}

// True while the workspace this page holds is still the program's (or the program has said nothing
// of it yet); else the page lets it go.
function checkWorkspaceStillOwn() {
  if (!state.workspaceHeld) return false;
  const workspace = state.programWorkspace;
  if (workspace !== undefined && !isOwnWorkspace(workspace)) {
    workspaceTakenAway(workspace === null ? 'left' : 'moved');
    return false;
  }
  const session = state.programPipelineSession;
  if (session !== undefined && !isOwnWorkspace(session)) {
    workspaceTakenAway(session === null ? 'ended' : 'moved');
    return false;
  }
  return true;
}

// The program's word: `part` 'workspace' or 'pipeline', the payload's record of it.
function onProgramWorkspaceChanged(part, record) {
  noteProgramWorkspace(part, workspaceIdentity(record));
  checkWorkspaceStillOwn();
}

function workspaceTakenAway(why) {
  log('The workspace is no longer this page\'s: ' + why);
  setWorkspaceHeld(false);
  // A run of this page that still waits for its answer ends as on leaving: only logged.
  abandonWorkspaceEntry();
  stopWorkspaceMqttRuntimePolling();
  resetCaptureWorkflow();
  closeTaskPanel();
  clearMqttMirror();
  // Leaving closes the program's cameras; a page entering again connects its camera anew.
  clearCameraConnections();
  renderDevices();
  updateRecordingControls();
  updateCameraControls();
  const text = WORKSPACE_MOVED_TEXTS[why];
  if (els.workspaceMovedText) els.workspaceMovedText.textContent = text;
  if (els.workspaceMovedNotice) els.workspaceMovedNotice.classList.remove('hidden');
  updateStatus(text);
}

function hideWorkspaceMoved() {
  if (els.workspaceMovedNotice) els.workspaceMovedNotice.classList.add('hidden');
}

// 重新进入项目: the project this page showed, entered as a click on it in the list enters it.
async function enterWorkspaceAgain() {
  if (!state.selectedProject) return;
  const answer = await askBeforeEntering();
  if (!answer || !answer.go) return;
  log(`Entering the project again: ${state.selectedProject.projectName} (${state.selectedProject.projectId})`);
  await enterSelectedProject(answer);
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

// The dialog's frame is never navigated a second time: each address gets a new frame in place of
// the one before, whose first load enters no history. A frame navigated again would leave an entry
// in the window's history, and Back (a frame's own history.back() among others) would load the
// agreement again into the hidden frame, where it would run on behind the page.
function replacePolicyFrame(src, onload = null) {
  const before = els.policyModalFrame;
  const frame = before.cloneNode(false);
  frame.onload = onload;
  frame.setAttribute('src', src);
  before.replaceWith(frame);
  els.policyModalFrame = frame;
}

function loadPolicyFrame() {
  if (!els.policyModalFrame || !openPolicyBaseUrl) return;
  if (els.policyModalHint) els.policyModalHint.textContent = '正在加载协议内容...';
  replacePolicyFrame(localizePolicyUrl(openPolicyBaseUrl), () => {
    if (els.policyModalHint) els.policyModalHint.textContent = '协议内容预览';
  });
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
  if (els.policyModalFrame) replacePolicyFrame('about:blank');
}

// ---- Leaving: logout and change of project --------------------------------------------------------

// The program empties its runtime record when the workspace is left or entered; so does the page.
function clearMqttMirror() {
  clearRuntimeMirror();
  state.mqttIdentity = null;
  state.mqttInfo = null;
}

// Any entry still under way belongs to the workspace being left.
function abandonWorkspaceEntry() {
  state.workspaceEntryEpoch += 1;
}

// The workspace as entered now; a later leaving changes it.
function workspaceEntryEpoch() {
  return state.workspaceEntryEpoch;
}

function workspaceLeftSince(epoch) {
  return state.workspaceEntryEpoch !== epoch;
}

// Both ways out of the workspace: an entry still under way stops, the poll, the capture view and
// the task panel end (a workspace entered again opens as it did the first time), the program leaves
// its broker session (ending a capture that runs there) when it is this page's, or with `endCapture`
// (the operator agreed to end the capture that runs there), and the camera is released.
// `occasion` names the way out in the log and in the released camera's status line. A page whose
// workspace another page took over leaves nothing of the program's: that workspace is the other's.
async function leaveWorkspace({ occasion, releaseText, endCapture = false }) {
  const leaveProgram = state.workspaceHeld || endCapture;
  setWorkspaceHeld(false);
  hideWorkspaceMoved();
  abandonWorkspaceEntry();
  stopWorkspaceMqttRuntimePolling();
  resetCaptureWorkflow();
  closeTaskPanel();
  clearMqttMirror();
  updateRecordingControls();
  if (leaveProgram) {
    try {
      await vrexCamera.leaveWorkspaceMqtt();
    } catch (error) {
      log(`Failed to stop MQTT ${occasion}: ` + getErrorMessage(error));
    }
  }
  try {
    await releaseCurrentCamera(releaseText);
  } catch (error) {
    log(`Release camera ${occasion} failed: ` + getErrorMessage(error));
  }
}

// What a sign-out from this page ends in the program: the workspace the page shows, and the
// pipeline session it set since its sign-in. A page that never entered a workspace ends nothing
// (the program's workspace may be another page's).
function signOutEndsWorkspace() {
  return state.workspaceHeld || state.pipelineSessionOwned;
}

// `endCapture`: the operator agreed to end the capture that runs in the program.
async function logout({ endCapture = false } = {}) {
  setUploadTasks([]);
  renderUploadTasks();
  await leaveWorkspace({ occasion: 'on logout', releaseText: '退出登录，已释放当前相机', endCapture });
  if (state.pipelineSessionOwned) {
    try {
      // Only the session this page set: one another page set since stays, and its uploads go on.
      await vrexCamera.clearPipelineSession(state.pipelineSessionRequest || undefined);
    } catch (error) {
      log('Failed to clear pipeline session: ' + getErrorMessage(error));
    }
  }
  setPipelineSessionOwned(false);
  clearAuthState();
  state.projects = [];
  state.projectPagination = initialProjectPagination();
  renderProjects();
  fillLoginFormFromSavedCredentials();
  switchScreen(SCREENS.login);
  setLoginHint('已退出登录');
}

// A way out taken by the operator: when it ends the program's workspace (`endsWorkspace`: by
// default when this page holds it) while a capture runs there, only once confirmed.
async function leaveAfterAsking(label, leave, { endsWorkspace = state.workspaceHeld } = {}) {
  const answer = endsWorkspace ? await confirmEndingCapture(label) : { go: true, endsCapture: false };
  if (answer.go) await leave({ endCapture: answer.endsCapture });
}

async function changeProject({ endCapture = false } = {}) {
  await leaveWorkspace({ occasion: 'before project switch', releaseText: '切换项目，已释放当前相机', endCapture });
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

// The pipeline session of the selected project for the signed-in account; null without either.
function pipelineSessionRequest() {
  const projectId = projectIdText(state.selectedProject);
  if (!state.token || projectId === '') return null;
  return { serverHost: normalizeBaseUrl(state.apiBaseUrl), authToken: state.token, projectId, userId: getBusinessUserName() };
}

async function syncPipelineSession(request = pipelineSessionRequest()) {
  if (request === null) return null;
  setPipelineSessionOwned(true, request);
  const status = await vrexCamera.setPipelineSession(request);
  storePipelineStatus(status);
  renderPipelinePanel();
  return status;
}

class WorkspaceEntryAbandoned extends Error {}

// `endCapture`: the operator agreed to end the capture that runs in the program.
async function handleEnterWorkspace({ endCapture = false } = {}) {
  if (!state.selectedProject) {
    log('Project is required before entering workspace');
    return;
  }
  const epoch = state.workspaceEntryEpoch;
  const ownSession = pipelineSessionRequest();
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
    // Signed out meanwhile: the session this entry set goes too, and no other.
    if (!state.token && ownSession !== null) {
      try {
        await vrexCamera.clearPipelineSession(ownSession);
      } catch (error) {
        log('Failed to clear pipeline session: ' + getErrorMessage(error));
      }
    }
    log('Workspace entry abandoned: the workspace was left meanwhile');
    throw new WorkspaceEntryAbandoned('workspace entry abandoned');
  };
  try {
    switchScreen(SCREENS.workspace);
    hideWorkspaceMoved();
    updateIdentityUI();
    resetCaptureWorkflow();
    if (endCapture) {
      // It ends as leaving ends it, keeping its finished units, before this workspace's pipeline
      // session replaces the one it writes to.
      try {
        await vrexCamera.leaveWorkspaceMqtt();
      } catch (error) {
        log('Failed to stop MQTT before entering the workspace: ' + getErrorMessage(error));
      }
    }
    try {
      await syncPipelineSession(ownSession);
    } catch (error) {
      log('Pipeline session init failed: ' + getErrorMessage(error));
      // Another program on this computer holds the capture pipeline: this one enters no workspace
      // (the program refuses it as well), and nothing of that program's data is offered here.
      if (errorCodeOf(error) === PIPELINE_STORE_HELD_CODE) {
        setPipelineSessionOwned(false);
        storePipelineStatus(null);
        notePipelineStoreHeld(error);
        renderPipelinePanel();
        throw error;
      }
    }
    await stillWanted();
    log('Connecting MQTT...');
    clearRuntimeMirror();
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
    // From here on the page shows the program's workspace as its own, for as long as the program
    // says it is (another page may have entered another project before this answer came).
    setWorkspaceHeld(true);
    if (!checkWorkspaceStillOwn()) return;
    const session = info || {};
    log('MQTT connected, sampling device ready');
    log(`MqttService: connect/subscribe succeeded. broker='${session.brokerUri}', subscribeTopic='${session.subscribeTopic}', ` +
      `publishTopic='${session.publishTopic}', clientId='${session.clientId}', mqttUsername='${session.mqttUsername}', deviceId='${session.deviceId}'.`);
    await syncWorkspaceMqttRuntime();
    await stillWanted();
    startWorkspaceMqttRuntimePolling();
    await stopLivePreviewNoPageShows('entering the workspace');
    await stillWanted();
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
          showToast(() => getCameraConnectionErrorMessage(error));
        }
      });
    }
  } catch (error) {
    // An abandoned entry is nobody's failure: the operator already left.
    if (error instanceof WorkspaceEntryAbandoned) return;
    throw error;
  }
}
