// The session: the service's HTTP API, login and the project list, and the agreements. Entering and
// leaving the workspace is app-workspace.js.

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

// ---- Login and the project list -----------------------------------------------------------------

const LOGIN_PATH = '/api/auth/login';
const PROJECT_LIST_PATH = '/api/project/list';
const DEFAULT_PAGE_SIZE = 10;
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const RESIZE_RELAYOUT_DELAY_MS = 200;
const SCROLL_CONTAINER_CLASSES = Object.freeze(['scr', 'panel-b', 'plist', 'right', 'tp-body', 'updesc']);
const POLICY_TITLE_DEFAULT = '协议预览';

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

// The list as before a sign-in.
function forgetProjects() {
  state.projects = [];
  state.projectPagination = initialProjectPagination();
  renderProjects();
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
  const answer = await askBeforeEntering(project);
  if (!answer || !answer.go) return;
  selectProject(project);
  persistSession();
  updateIdentityUI();
  renderProjects();
  log(`Project selected: ${project.projectName} (${project.projectId})`);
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
