// The application update: the check, the confirmation and the progress of an install.

// ---- Application update -----------------------------------------------------------------------

function setUpdateProgress(percent, detail) {
  if (els.updateProgressPercent) els.updateProgressPercent.textContent = String(percent);
  if (els.updateProgressBar) els.updateProgressBar.style.width = percent + '%';
  if (detail !== undefined && detail !== null && els.updateProgressDetail) els.updateProgressDetail.textContent = detail;
}

// This load of the page as the framework names it to the program (empty where it names none): the
// install's claim that prepare_for_update takes for the page ends as soon as the page goes.
function frameworkPageId() {
  const entry = frameworkEntry();
  return entry && entry.page && typeof entry.page.id === 'string' ? entry.page.id : '';
}

async function runUpdateInstall(endpoint) {
  hideModal(els.updateConfirmModal);
  showModal(els.updateProgressModal);
  setUpdateProgress(0, '正在停止相机与后台服务...');
  // The page's line to the program stands before it claims the install: the program sees the page
  // go by its line, and the download's progress comes over it. A tab whose line was put aside takes
  // it back.
  if (lineSetAside()) await takeLineBack();
  const page = frameworkPageId();
  const named = page ? { page } : {};
  try {
    await invoke('prepare_for_update', named);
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
  expectProgramRestart('update');
  try {
    await invoke('download_and_install_update', { endpoint, authToken: formatToken(state.token), ...named });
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

// The refusals of an install that stopped nothing: another install holds the program, or a capture
// or a recording runs in it (prepare_for_update stops nothing for an install the program refuses).
const UPDATE_REFUSALS_THAT_STOP_NOTHING = Object.freeze(['app_update.install_busy', 'app_update.capture_running']);

// An install that the program never answered is one it ended by restarting into the installed
// version (or one it did not live through): the page waits for its program to come back, and says
// the update is done once it has. Any other end of the install is a failure.
async function endUpdateInstall(error) {
  if (UPDATE_REFUSALS_THAT_STOP_NOTHING.includes(errorCodeOf(error))) return reportUpdateInstallRefused(error);
  if (!programWentSilent()) return reportUpdateInstallFailure(error);
  setUpdateProgress(100, '正在重启程序...');
  const back = await awaitRestartedProgram();
  hideModal(els.updateProgressModal);
  if (!back) return;
  showToast('更新完成，程序已重新启动');
  log('The update is installed and the program has restarted');
}

// The program refused the install before it stopped anything, so no restart is offered (another
// page's install restarts the program once it is done, and this page then starts over), and a
// later restart of the program is not this page's update.
function reportUpdateInstallRefused(error) {
  forgetProgramRestart();
  hideModal(els.updateProgressModal);
  log('update install refused: ' + getErrorMessage(error));
  showToast(() => '更新失败：' + getErrorMessage(error));
}

// The install stopped the cameras, MQTT and the pipeline before it failed; only a new start of
// the program brings them back, so the operator is offered one, and until then the notice above
// every screen (of every page: the program tells them) says so and offers it again. The program
// restarts by itself unless it hears the answer "稍后" from this page, for as long as the page stays.
async function reportUpdateInstallFailure(error) {
  forgetProgramRestart();
  hideModal(els.updateProgressModal);
  const message = getErrorMessage(error);
  log('update install failed: ' + message);
  if (els.restartNotice) els.restartNotice.classList.remove('hidden');
  // The reason stands in the question, not in a toast beside the notice: whatever it advises, only
  // a restart brings the stopped work back now.
  const restart = await showAppConfirm({
    title: '更新未完成',
    // Two parts, so that each is translated whole; the reason is worded from the failure again
    // after a switch of language.
    message: [() => '更新失败：' + getErrorMessage(error), '更新前已停止相机、MQTT 与采集管线。是否立即重启应用以恢复？'],
    confirmLabel: '立即重启',
    cancelLabel: '稍后',
  });
  if (restart) await restartAfterFailedUpdate();
  else await keepStationStopped();
}

async function keepStationStopped() {
  const page = frameworkPageId();
  try {
    await invoke('restart_later', page ? { page } : {});
  } catch (error) {
    log('Keeping the stopped cameras for a later restart failed: ' + getErrorMessage(error));
  }
}

async function restartAfterFailedUpdate() {
  // The line must be written before the process is replaced.
  await log('Restarting the application after a failed update');
  expectProgramRestart('restart');
  try {
    await invoke('plugin:process|restart', {});
  } catch (restartError) {
    // A restart that works never answers: the page waits for the program to come back.
    if (programWentSilent()) {
      if (!(await awaitRestartedProgram())) return;
      if (els.restartNotice) els.restartNotice.classList.add('hidden');
      showToast('程序已重新启动');
      return;
    }
    forgetProgramRestart();
    const reason = getErrorMessage(restartError);
    log('Restart after a failed update failed: ' + reason);
    showToast(() => '重启失败：' + getErrorMessage(restartError));
  }
}

function versionText(update) {
  return update.version === undefined || update.version === null ? '' : update.version;
}

const MANDATORY_UPDATE_WAIT_MS = 2000;

// Whether the program would refuse an install now, as it says itself: a capture, a recording, auto
// exposure or a controlled photo session runs. A program that cannot be asked is taken to hold it.
async function updateHeldInProgram() {
  try {
    return (await invoke('update_install_held', {})) !== null;
  } catch (error) {
    log('Asking whether the update may be installed failed: ' + getErrorMessage(error));
    return true;
  }
}

// A mandatory update is installed without asking. While the program runs what holds it (a capture,
// a recording, auto exposure, a controlled photo session) it refuses the install: the page says
// once that the mandatory update waits, asks the program until nothing holds the install any more,
// and installs it then (waiting again, without saying so twice, when something began meanwhile),
// as long as the operator stays signed in; the next sign-in finds it again otherwise. A check
// meanwhile starts no second wait.
async function installMandatoryUpdate(endpoint, update) {
  if (state.mandatoryUpdateWaiting) return;
  const token = state.token;
  let told = false;
  for (;;) {
    try {
      await runUpdateInstall(endpoint);
      return;
    } catch (error) {
      if (errorCodeOf(error) !== 'app_update.capture_running') return endUpdateInstall(error);
      forgetProgramRestart();
      hideModal(els.updateProgressModal);
    }
    if (!told) {
      // The program holds it for a capture (auto exposure and a controlled photo session among
      // them) or a recording; the refusal words it as either.
      showToast(`强制更新 v${versionText(update)} 将在当前的采集或录制结束后自动安装`);
      log('The mandatory update waits for the capture or the recording to end');
      told = true;
    }
    state.mandatoryUpdateWaiting = true;
    try {
      do {
        await sleep(MANDATORY_UPDATE_WAIT_MS);
        if (state.token !== token) return;
      } while (await updateHeldInProgram());
    } finally {
      state.mandatoryUpdateWaiting = false;
    }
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
    if (!silent) showToast(() => '检查更新失败：' + getErrorMessage(error));
    return;
  }
  if (update === null || update === undefined) {
    if (!silent) showToast('当前已是最新版本');
    return;
  }
  if (isForceUpdate(update)) {
    showToast(`发现强制更新版本 v${versionText(update)}，即将自动升级`);
    await installMandatoryUpdate(endpoint, update);
    return;
  }
  els.updateConfirmMessage.textContent = buildUpdatePromptText(update);
  els.updateNowBtn.onclick = async () => {
    els.updateNowBtn.disabled = true;
    try {
      // The program refuses it while a capture or a recording runs, and says so (endUpdateInstall).
      await runUpdateInstall(endpoint);
    } catch (error) {
      await endUpdateInstall(error);
    } finally {
      els.updateNowBtn.disabled = false;
    }
  };
  els.updateLaterBtn.onclick = () => hideModal(els.updateConfirmModal);
  showModal(els.updateConfirmModal);
}
