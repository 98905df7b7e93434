// Start-up: the page's events bound and the interface started once there is a document.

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
  bindDialogs();
  bindCameraEvents();
  bindCaptureSettingsEvents();
  bindSessionEvents();
  if (els.checkUpdateBtn) els.checkUpdateBtn.addEventListener('click', () => checkForUpdate({ silent: false }));
  if (els.restartNoticeBtn) els.restartNoticeBtn.addEventListener('click', () => restartAfterFailedUpdate());
  if (els.lineSetAsideBtn) els.lineSetAsideBtn.addEventListener('click', takeLineBack);
  if (els.workspaceEnterAgainBtn) els.workspaceEnterAgainBtn.addEventListener('click', enterWorkspaceAgain);
}

function updateWindowTitle() {
  const known = state.appVersion && state.appVersion !== VERSION_UNAVAILABLE && state.appVersion !== VERSION_CHECKING;
  const title = known ? `${APP_TITLE} v${state.appVersion}` : APP_TITLE;
  document.title = title;
  return setFrameworkWindowTitle(title).catch((error) => log('Update window title failed: ' + rawErrorMessage(error)));
}

// The sign-in form as remembered, filled before the start-up waits for the program, which on a
// loaded machine can take seconds: what the operator types meanwhile stays. So does what was typed
// before the page's scripts ran, since the document shows the form from its first paint.
function fillLoginFormAtStart() {
  if (els.rememberMeInput) els.rememberMeInput.checked = state.rememberMe;
  const typed = [els.emailInput, els.passwordInput].some((input) => input && input.value !== '');
  if (!typed) fillLoginFormFromSavedCredentials();
}

async function init() {
  bindGlobalErrorLogging();
  bindEvents();
  fillLoginFormAtStart();
  await listenToProgram();
  setProtocolBrightnessInputValue(1);
  syncExposureSlider();
  syncImageSettleControls();
  renderUploadTasks();
  renderPipelinePanel();
  loadInitialImagePatternSettleMs();
  refreshApiBaseUrl();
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
  switchScreen(SCREENS.login);
  tellWhyThePageStartedOver();
  startProgramWatch();
  log('Application initialization completed');
}

if (typeof document !== 'undefined') init();
