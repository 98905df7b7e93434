// The pipeline panel: the program's capture pipeline and the upload list.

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
  storePipelineStatus(status);
  const record = status && typeof status === 'object' ? status : {};
  if (state.captureTaskStartedAtMs !== null && state.taskEndedAtMs === null && !state.runtime.captureProgressActive &&
      !(Number(record.pendingEncode) > 0) && !(Number(record.pendingUpload) > 0)) {
    endCaptureTask(Date.now());
  }
  renderPipelinePanel();
  return status;
}

function pipelineCount(status, key) {
  const value = status && typeof status === 'object' ? Number(status[key]) : 0;
  return Number.isFinite(value) && value > 0 ? value : 0;
}

// Another program on this computer holds the capture pipeline's store: this one has nothing of it
// to show, and offers nothing over it.
const STORE_HELD_PHASE_TEXT = '另一个程序正在使用采集管线';

function pipelineOffered() {
  return state.pipelineStoreHeld === null;
}

function renderPipelinePanel() {
  const status = state.pipeline;
  const percent = pipelineProgressPercent(status);
  const offered = pipelineOffered();
  showText(els.pipelinePhase, offered ? pipelinePhaseText(status) : STORE_HELD_PHASE_TEXT);
  showText(els.pipelinePercent, percent + '%');
  if (els.pipelineBar) setIfChanged(els.pipelineBar.style, 'width', percent + '%');
  showText(els.pipelineCounts, pipelineCountsText(status));
  showText(els.pipelinePendingBytes, '积压 ' + formatPendingBytes(status && typeof status === 'object' ? status.pendingBytes : 0));
  if (els.pipelineTime) {
    const started = state.captureTaskStartedAtMs;
    const shown = started !== null && started !== undefined;
    showText(els.pipelineTime, shown ? '任务用时 ' + formatSeconds((state.taskEndedAtMs === null ? Date.now() : state.taskEndedAtMs) - started) : '');
    els.pipelineTime.classList.toggle('hidden', !shown);
  }
  const lastError = pipelineLastErrorText(status);
  if (els.pipelineMessage) {
    // Worded here, each part whole: the prompt is a text of the page, the failure is worded in the
    // active language already and may hold the server's own words, which stay as the server sent
    // them (the language layer would replace words inside them). Worded again on a switch.
    const parts = offered ? [translateText(resumeUploadPrompt(status)), translateText(interruptedCapturePrompt(status)), lastError]
      : [getErrorMessage(state.pipelineStoreHeld)];
    const message = parts.filter((part) => part && part.trim() !== '').join(' · ');
    showText(els.pipelineMessage, message);
    els.pipelineMessage.classList.toggle('hidden', message === '');
  }
  const waiting = pipelineCount(status, 'pendingUpload');
  // Each unit once: a failed upload is also among the units waiting for upload in the status.
  const units = pipelineUnitCounts(status);
  const idle = !state.pipelineBusy && offered;
  // Resuming and retrying both send the registration of a location again; an interrupted capture
  // is not retried but discarded.
  setIfChanged(els.pipelineResumeBtn, 'disabled', !idle || !(waiting > 0 || units.unregistered > 0));
  setIfChanged(els.pipelineRetryBtn, 'disabled', !idle || !(units.retryable > 0 || units.unregistered > 0));
  setIfChanged(els.pipelineClearBtn, 'disabled', !idle);
  if (els.pipelineDiscardBtn) {
    els.pipelineDiscardBtn.classList.toggle('hidden', !(offered && units.interrupted > 0));
    setIfChanged(els.pipelineDiscardBtn, 'disabled', !idle);
  }
  if (els.taskFabBadge) {
    let look = 'idle';
    let text = '0';
    if (units.failed > 0) [look, text] = ['fail', String(units.outstanding)];
    else if (units.outstanding > 0) [look, text] = ['', String(units.outstanding)];
    else if (units.uploaded > 0) [look, text] = ['ok', '✓'];
    setIfChanged(els.taskFabBadge, 'className', look ? 'fab-badge ' + look : 'fab-badge');
    showText(els.taskFabBadge, text);
  }
  setUploadTasks(uploadTaskRows(status, units, lastError));
  renderUploadTasks();
}

function pipelineLastErrorText(status) {
  return status && typeof status === 'object' && status.lastError ? translateErrorMessage(String(status.lastError)) : '';
}

// What the pipeline's last failure was about: a unit's encoding or upload, or the registration of a
// location. Each is the reason of its own row only.
const UNIT_FAILURE_CODES = Object.freeze(['pipeline.encode_failed', 'pipeline.upload_failed']);
const REGISTRATION_FAILURE_CODE = 'pipeline.device_location_failed';
const INTERRUPTED_CAPTURE_REASON = '采集被中断（例如程序被强制结束），帧数据不完整，无法重试，只能丢弃';

// The task list: the pipeline's units by what they wait for, the failed ones with the last
// failure's text where it is theirs.
function uploadTaskRows(status, units, lastError) {
  const rows = [];
  const uploading = status && typeof status === 'object' && status.phase === 'uploading';
  const lastCode = status && typeof status === 'object' && status.lastError ? errorCodeOf(String(status.lastError)) : '';
  const reasonIf = (codes) => (codes.includes(lastCode) ? lastError : '');
  if (units.encode > 0) rows.push({ label: '等待编码', count: units.encode, look: '' });
  if (units.waiting > 0) rows.push({ label: uploading ? '上传中' : '等待上传', count: units.waiting, look: '' });
  if (units.retryable > 0) {
    rows.push({ label: '失败单元', count: units.retryable, look: 'fail', reason: reasonIf(UNIT_FAILURE_CODES), retry: true });
  }
  if (units.interrupted > 0) {
    rows.push({ label: '采集中断', count: units.interrupted, look: 'fail', reason: translateText(INTERRUPTED_CAPTURE_REASON) });
  }
  // Uploaded, but the project does not have them until their location is registered.
  if (units.unregistered > 0) {
    rows.push({ label: '采集位置待登记', count: units.unregistered, look: '', reason: reasonIf([REGISTRATION_FAILURE_CODE]), retry: true });
  }
  if (units.uploaded > 0) rows.push({ label: '已完成', count: units.uploaded, look: 'ok' });
  return rows;
}

function renderUploadTasks() {
  const rows = Array.isArray(state.uploadTasks) ? state.uploadTasks : [];
  const count = (look) => rows.filter((row) => row.look === look).reduce((sum, row) => sum + row.count, 0);
  const done = count('ok');
  const total = rows.reduce((sum, row) => sum + row.count, 0);
  showMarkup(els.taskList, rows.length === 0 ? '<p class="task-empty muted">暂无上传任务</p>' : rows.map((row) =>
    `<div class="task-row${row.look ? ' ' + row.look : ''}"><span class="task-label">${escapeHtml(row.label)}</span>` +
    `<span class="task-units mono" data-i18n-skip>${row.count}</span>` +
    (row.reason ? `<p class="task-reason" data-i18n-skip>${escapeHtml(row.reason)}</p>` : '') + '</div>').join(''));
  showText(els.taskCount, `${done}/${total}`);
  const idle = !state.pipelineBusy && pipelineOffered();
  setIfChanged(els.retryAllBtn, 'disabled', !idle || !rows.some((row) => row.retry));
  setIfChanged(els.clearDoneBtn, 'disabled', !idle || !(done > 0));
}

function clearUploadedUnits() {
  return runPipelineAction(() => vrexCamera.clearCaptureCache('uploaded_only', false), { successMessage: '采集缓存已清除' });
}

// Nothing of an interrupted capture can be encoded: its units go with what files they left.
function discardInterruptedUnits() {
  return runPipelineAction(() => vrexCamera.clearCaptureCache('interrupted', false), { successMessage: '已丢弃采集中断的单元' });
}

async function runPipelineAction(action, { successMessage } = {}) {
  if (state.pipelineBusy) return undefined;
  state.pipelineBusy = true;
  renderPipelinePanel();
  try {
    const status = await action();
    if (status !== undefined && status !== null) storePipelineStatus(status);
    if (successMessage) showToast(successMessage);
    return status;
  } catch (error) {
    const message = getErrorMessage(error);
    log('Pipeline action failed: ' + message);
    showToast(() => getErrorMessage(error));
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

// The open task panel lies over the preview picture, inside its frame: the picture is the one part
// of the workspace without a control, so the capture column, the preview's buttons and the exposure
// row stay free at every window size. It follows the picture's frame when that changes.
const TASK_PANEL_INSET_PX = 10;
let taskPanelPlaceWatch = null;

function placeTaskPanel() {
  const panel = els.taskPanel;
  if (!panel || !els.previewStage || panel.classList.contains('hidden')) return;
  const frame = els.previewStage.getBoundingClientRect();
  if (frame.width === 0 || frame.height === 0) return;
  panel.style.right = `${window.innerWidth - frame.right + TASK_PANEL_INSET_PX}px`;
  panel.style.bottom = `${window.innerHeight - frame.bottom + TASK_PANEL_INSET_PX}px`;
  panel.style.maxWidth = `${frame.width - 2 * TASK_PANEL_INSET_PX}px`;
  panel.style.maxHeight = `${frame.height - 2 * TASK_PANEL_INSET_PX}px`;
}

function openTaskPanel() {
  if (els.taskPanel) els.taskPanel.classList.remove('hidden');
  if (els.taskFab) els.taskFab.classList.add('hidden');
  placeTaskPanel();
  if (taskPanelPlaceWatch === null && els.previewStage && typeof ResizeObserver === 'function') {
    taskPanelPlaceWatch = new ResizeObserver(placeTaskPanel);
    taskPanelPlaceWatch.observe(els.previewStage);
  }
}

function closeTaskPanel() {
  if (els.taskPanel) els.taskPanel.classList.add('hidden');
  if (els.taskFab) els.taskFab.classList.remove('hidden');
}

function syncClearCacheWarning() {
  const all = Boolean(els.clearCacheAll && els.clearCacheAll.checked);
  if (els.clearCacheWarning) els.clearCacheWarning.classList.toggle('hidden', !all);
}

// A page whose claim on the workspace another entry replaced clears nothing of it: the program
// would refuse. It says so before any question, in the words of its moved notice, and closes the
// dialog (as far as the page heard; clearing reads the workspace first where it hears nothing).
function clearingRefusedHere() {
  if (state.workspaceClaim === null || holdsWorkspaceClaim()) return false;
  hideClearCacheModal();
  showToast(WORKSPACE_MOVED_TEXTS[state.programClaimWhy] || WORKSPACE_MOVED_TEXTS.moved);
  return true;
}

function showClearCacheModal() {
  if (clearingRefusedHere()) return;
  if (els.clearCacheUploadedOnly) els.clearCacheUploadedOnly.checked = true;
  if (els.clearCacheAll) els.clearCacheAll.checked = false;
  syncClearCacheWarning();
  showModal(els.clearCacheModal);
}

function hideClearCacheModal() {
  hideModal(els.clearCacheModal);
}

const CLEAR_ALL_DURING_CAPTURE_QUESTION = '当前正在采集：本次采集正在写入的数据会保留，其余采集数据（含未上传）将全部删除，此操作不可恢复。确定清除吗？';
// Asked when the program's record could not be read (it may not be reachable): what clearing does
// either way, as the question before leaving asks.
const CLEAR_ALL_UNKNOWN_CAPTURE_QUESTION =
  '无法确认程序中是否正在采集：若正在采集，本次采集正在写入的数据会保留；其余采集数据（含未上传）将全部删除，此操作不可恢复。确定清除吗？';
const CLEAR_CACHE_TITLE = '清除采集缓存';

function askClearingEverything(capture) {
  const message = capture === 'unknown' ? CLEAR_ALL_UNKNOWN_CAPTURE_QUESTION
    : capture ? CLEAR_ALL_DURING_CAPTURE_QUESTION : '清空全部会删除未上传的采集数据，确定继续吗？';
  const title = capture && capture !== 'unknown' ? captureTitle(capture) : CLEAR_CACHE_TITLE;
  return showAppConfirm({ message, title, confirmLabel: '确认清除', danger: true });
}

async function confirmClearCaptureCache() {
  if (!pipelineOffered()) return;
  await readProgramWorkspaceWhenUnheard();
  if (clearingRefusedHere()) return;
  const mode = els.clearCacheAll && els.clearCacheAll.checked ? 'all' : 'uploaded_only';
  if (mode === 'all') {
    // During a capture the program keeps what it writes: the question says so. A capture that began
    // while the question without one was open (the projector side may start one at any time) gets
    // its own question before anything is cleared.
    const capture = await captureRunningInProgram();
    if (!(await askClearingEverything(capture))) return;
    if (!capture) {
      const begun = await captureRunningInProgram();
      if (begun && !(await askClearingEverything(begun))) return;
    }
  }
  const status = await runPipelineAction(() => vrexCamera.clearCaptureCache(mode, mode === 'all'), { successMessage: '采集缓存已清除' });
  // Refused as another entry's workspace meanwhile: nothing here can be cleared any more.
  if ((status !== undefined && status !== null) || (state.workspaceClaim !== null && !holdsWorkspaceClaim())) hideClearCacheModal();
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
    renderPipelinePanel();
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
    if (button) {
      button.addEventListener('click', () => leaveAfterAsking('退出登录', logout, { endsWorkspace: signOutEndsWorkspace() })
        .catch((error) => log('Logout failed: ' + getErrorMessage(error))));
    }
  }
  if (els.changeProjectBtn) {
    els.changeProjectBtn.addEventListener('click', () => leaveAfterAsking('切换项目', changeProject).catch((error) => log('Change project failed: ' + getErrorMessage(error))));
  }

  if (els.taskFab) els.taskFab.addEventListener('click', openTaskPanel);
  if (els.taskPanelCloseBtn) els.taskPanelCloseBtn.addEventListener('click', closeTaskPanel);
  if (els.pipelineResumeBtn) els.pipelineResumeBtn.addEventListener('click', resumePipelineUpload);
  if (els.pipelineRetryBtn) els.pipelineRetryBtn.addEventListener('click', retryPipelineFailures);
  if (els.pipelineClearBtn) els.pipelineClearBtn.addEventListener('click', showClearCacheModal);
  if (els.pipelineDiscardBtn) els.pipelineDiscardBtn.addEventListener('click', discardInterruptedUnits);
  if (els.retryAllBtn) els.retryAllBtn.addEventListener('click', retryPipelineFailures);
  if (els.clearDoneBtn) els.clearDoneBtn.addEventListener('click', clearUploadedUnits);
  for (const radio of [els.clearCacheUploadedOnly, els.clearCacheAll]) if (radio) radio.addEventListener('change', syncClearCacheWarning);
  if (els.clearCacheCancelBtn) els.clearCacheCancelBtn.addEventListener('click', hideClearCacheModal);
  if (els.clearCacheBackdrop) els.clearCacheBackdrop.addEventListener('click', hideClearCacheModal);
  if (els.clearCacheConfirmBtn) els.clearCacheConfirmBtn.addEventListener('click', () => confirmClearCaptureCache());
}
