// The workspace while it is open: the poll of the program's runtime record, its mirror in the
// state, and the watch on the program that served the page.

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
  const progressWasActive = state.runtime.captureProgressActive;
  const lostBefore = state.runtime.captureProgressLostDeviceIds;
  const readinessChanged = mirrorWorkspaceRuntime(runtime);
  await syncCaptureFromRuntime({ progressWasActive, lostBefore });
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

// A page in a browser tab outlives the program that served it, and once that program has ended
// another one can take its port. Every few seconds, and whenever a workspace poll fails, the page
// has the program on its port prove the secret it put into this page (the framework's shim asks,
// and the secret never leaves the page): no answer means the program cannot be reached; an answer
// without the proof (another program, or one started since) too, and then the shim sends nothing
// more until the page is loaded again from its program. The page says so instead of showing its
// last state. A window's page ends with its program.
const PROGRAM_WATCH_MS = 3000;
// After the program restarts itself (an installed update, or a restart the operator asked for),
// the page looks for it every second, for at most this long: a loaded machine can take long to
// start it.
const PROGRAM_RESTART_WAIT_MS = 90000;
const PROGRAM_RESTART_CHECK_MS = 1000;

function servedOverHttp() {
  const location = pageGlobal().location;
  return Boolean(location) && (location.protocol === 'http:' || location.protocol === 'https:');
}

function programProof() {
  const entry = frameworkEntry();
  const program = entry && entry.program;
  return program && typeof program.check === 'function' && typeof program.status === 'function' ? program : null;
}

async function programAnswers() {
  const program = programProof();
  if (!program) return false;
  try {
    return (await program.check()) === 'ok';
  } catch (_) {
    return false;
  }
}

// Whether the program has gone silent: something sent to it got no answer since its last proof.
function programWentSilent() {
  const program = programProof();
  return program !== null && program.status() === 'unproven';
}

function showProgramUnreachable() {
  // While the program restarts itself, the page waits for it, and says so where it asked for it.
  const tell = !state.programRestarting;
  if (tell && els.programUnreachable) els.programUnreachable.classList.remove('hidden');
  stopWorkspaceMqttRuntimePolling();
  // Nothing shown of the cameras and the workspace holds any more.
  clearCameraConnections();
  clearPreviewStream();
  if (els.previewImage) {
    els.previewImage.removeAttribute('src');
    els.previewImage.classList.add('hidden');
  }
  if (tell) updateStatus('无法连接程序');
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

// Waits for the program that restarted itself to prove itself again: true once it has; false,
// with the program shown unreachable, when it has not within the wait or another answered.
async function awaitRestartedProgram() {
  const program = programProof();
  if (program === null) return false;
  state.programRestarting = true;
  const end = Date.now() + PROGRAM_RESTART_WAIT_MS;
  try {
    while (program.status() === 'unproven' && Date.now() < end) {
      await sleep(PROGRAM_RESTART_CHECK_MS);
      await checkProgramReachable();
    }
  } finally {
    state.programRestarting = false;
  }
  if (program.status() === 'proven') return true;
  state.programReachable = false;
  showProgramUnreachable();
  return false;
}

function startProgramWatch() {
  if (servedOverHttp()) setInterval(checkProgramReachable, PROGRAM_WATCH_MS);
}

// ---- The runtime mirror -------------------------------------------------------------------------

function sameProjectors(a, b) {
  return a.length === b.length && a.every((id, index) => id === b[index]);
}

// Takes the whole record into the mirror and tells what changed: a new protocol error is shown,
// each new acknowledgement logged. True when the readiness or the projectors changed.
function mirrorWorkspaceRuntime(runtime) {
  const before = mirrorRuntimeRecord(runtime);
  const after = state.runtime;
  const lastError = after.lastError;
  if (lastError !== before.lastError && lastError !== '') {
    // A lost link says itself what happened and how to reconnect; other errors are the projectors' messages.
    const envelope = readErrorEnvelope(lastError);
    const linkLost = envelope !== null && envelope.code === 'mqtt.connection_lost';
    const message = () => (linkLost ? '' : translateText('MQTT协议不匹配：')) + translateErrorMessage(lastError);
    updateStatus(message);
    showToast(message);
    log(message());
  }
  if (after.lastPatternEndSeq !== before.lastPatternEndSeq) log('Received pattern_end: projector_id=' + after.lastPatternEndProjectorId);
  if (after.lastGammaBlackOkSeq !== before.lastGammaBlackOkSeq) log('Received start_gamma_black_ok');
  if (after.lastShowPatternByIndexOkSeq !== before.lastShowPatternByIndexOkSeq) {
    const record = runtime && typeof runtime === 'object' ? runtime : {};
    log('Received show_pattern_by_index_ok: index=' + mirrorNullableNumber(record.lastShowPatternByIndexOkIndex));
  }
  return after.pcReady !== before.pcReady || !sameProjectors(after.projectorIds, before.projectorIds);
}

function logPcReady() {
  log(`Received pc_ready: ready=${state.runtime.pcReady}, projector_ids=[${state.runtime.projectorIds.join(', ')}]`);
}

// A readiness request answers the readiness fields only; one that fails clears the readiness and
// holds the program's text of the failure, as the record holds its own errors (worded when shown,
// in the language of that moment); the projectors stay as they were. The answer is written once
// it is there, into the mirror of that moment (a poll may have replaced it meanwhile), and given
// to the caller, who acts on it: a poll answered later may mirror an older readiness.
async function requestAndSyncAppStatus() {
  let answer;
  try {
    answer = await vrexCamera.requestAppStatus();
  } catch (error) {
    return mirrorReadinessFailure(rawErrorMessage(error));
  }
  return mirrorReadinessAnswer(answer);
}
