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
  // A page that hears nothing of the program learns at each poll whether the workspace is still its
  // own, and mirrors nothing of another's.
  if (lineSetAside() && holdsWorkspaceClaim()) {
    await readProgramWorkspace();
    if (!holdsWorkspaceClaim()) return null;
  }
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

// ---- The program's word to every page ---------------------------------------------------------

// What the program tells all its pages of the state they share, heard from the start on.
const PROGRAM_EVENTS = Object.freeze([
  ['workspace-changed', (payload) => onProgramWorkspaceChanged('workspace', payload.workspace, payload.claim)],
  ['pipeline-session-changed', (payload) => onProgramWorkspaceChanged('pipeline', payload.session, payload.claim)],
  ['preview-stopped', (payload) => onLivePreviewStopped(payload)],
  ['program-restarting', (payload) => onProgramRestarting(payload)],
  ['station-stopped', () => showStationStopped()],
]);

async function listenToProgram() {
  const listen = eventListener();
  if (!listen) return;
  for (const [name, handle] of PROGRAM_EVENTS) {
    try {
      await listen(name, (event) => {
        const payload = event && event.payload;
        handle(payload !== null && typeof payload === 'object' ? payload : {});
      });
    } catch (error) {
      log(`Listening to the program's ${name} failed: ` + getErrorMessage(error));
    }
  }
}

// ---- The program behind the page ----------------------------------------------------------------

// A page in a browser tab outlives the program that served it, and once that program has ended
// another one can take its port. The framework's shim keeps a line to the program that breaks when
// the program ends, and has the program on the port prove the secret it put into this page (the
// secret never leaves the page) before anything more goes out: no proof means the program cannot
// be reached; a wrong one (another program) too, and then nothing more is sent until the page is
// loaded again from its program. Every second, and whenever a workspace poll fails, the page looks
// at what the shim found, and says so instead of showing its last state. A window's page ends with
// its program.
const PROGRAM_WATCH_MS = 1000;
// After the program restarts itself (an installed update, or a restart the operator asked for),
// the page looks for it every second, for at most this long: a loaded machine can take long to
// start it.
const PROGRAM_RESTART_WAIT_MS = 90000;
const PROGRAM_RESTART_CHECK_MS = 1000;
// A restarted program holds none of the sessions, cameras and lists this page shows: once it has
// proved itself, the page starts over, as the window's page does, and says why. What the page asked
// for is kept for this tab (its session storage) until then, for a while at most; a restart it did
// not ask for is said as a restart.
const RESTART_NOTICE_KEY = 'vrexcamera.restart.notice';
const RESTART_NOTICES = Object.freeze({
  update: '更新完成，程序已重新启动',
  restart: '程序已重新启动',
  station: '更新未进行：程序已重新启动，相机与后台服务已恢复可用',
  failed: '更新失败：程序已重新启动，相机与后台服务已恢复可用',
});
// Why the program restarted by itself (its event, and what the restarted program keeps for the
// first page that asks), as RESTART_NOTICES' keys.
const RESTART_REASONS = Object.freeze({ update_not_installed: 'station', update_failed: 'failed' });

function restartNoticeOf(reason) {
  return typeof reason === 'string' && Object.hasOwn(RESTART_REASONS, reason) ? RESTART_REASONS[reason] : null;
}
const RESTART_NOTICE_KEPT_MS = 2 * PROGRAM_RESTART_WAIT_MS;

function servedOverHttp() {
  const location = pageGlobal().location;
  return Boolean(location) && (location.protocol === 'http:' || location.protocol === 'https:');
}

function programProof() {
  const entry = frameworkEntry();
  const program = entry && entry.program;
  return program && typeof program.check === 'function' && typeof program.status === 'function' ? program : null;
}

// What the framework finds of the program: 'ok', 'no-answer', 'slow', 'refused' or 'restarted'.
async function programCheck() {
  const program = programProof();
  if (!program) return 'no-answer';
  try {
    return await program.check();
  } catch (_) {
    return 'no-answer';
  }
}

// Whether the program has gone silent: something sent to it got no answer since its last proof,
// or a new start of it has proved itself already (the watch may find it before the silent command
// has failed).
function programWentSilent() {
  const program = programProof();
  return program !== null && ['unproven', 'restarted'].includes(program.status());
}

// A window's page ends with its program, and its session with it: there, what the next start must
// say is kept in the page's lasting storage, which no other page shares.
function tabStorage() {
  try {
    const page = pageGlobal();
    return (servedOverHttp() ? page.sessionStorage : page.localStorage) || null;
  } catch (_) {
    return null;
  }
}

function keptRestart() {
  try {
    const store = tabStorage();
    const kept = store ? JSON.parse(store.getItem(RESTART_NOTICE_KEY) || 'null') : null;
    return kept !== null && typeof kept === 'object' && Object.hasOwn(RESTART_NOTICES, kept.why) ? kept : null;
  } catch (_) {
    return null;
  }
}

// Before the page asks the program to restart itself, or hears that it will: `why` is one of
// RESTART_NOTICES' keys. `startedOver`: the page starts over now, with its restarted program.
function expectProgramRestart(why, startedOver = false) {
  try {
    const store = tabStorage();
    if (store) store.setItem(RESTART_NOTICE_KEY, JSON.stringify({ why, at: Date.now(), startedOver }));
  } catch (_) {
    // Without session storage the new start says nothing.
  }
}

function forgetProgramRestart() {
  try {
    const store = tabStorage();
    if (store) store.removeItem(RESTART_NOTICE_KEY);
  } catch (_) {
    // Nothing kept.
  }
}

// The program restarts by itself: an update was prepared for (its clean-up stopped the cameras and
// the background services) and its install did not follow, or failed with no page left to keep the
// station stopped, so the restart gives them back. Every page hears it just before, and says so once
// it has started over.
function onProgramRestarting(payload) {
  const why = restartNoticeOf(payload.reason);
  if (why === null) return;
  expectProgramRestart(why);
  log('The program restarts to give its cameras and services back: the update prepared for did not take place');
}

// A failed update stopped the cameras, MQTT and the pipeline, and only a restart of the program
// brings them back: every page says so above its screens and offers the restart.
function showStationStopped() {
  if (!els.restartNotice || !els.restartNotice.classList.contains('hidden')) return;
  els.restartNotice.classList.remove('hidden');
  log('A failed update stopped the cameras and services; the page offers the restart');
}

// What the program tells a page as it starts: why it restarted in place (only to the first page
// that asks, which may start long after the restart), and whether a failed update left it stopped.
async function readProgramNotices() {
  try {
    const notices = await invoke('program_notices', {});
    return notices !== null && typeof notices === 'object' ? notices : {};
  } catch (error) {
    log('Reading the program\'s notices failed: ' + getErrorMessage(error));
    return {};
  }
}

function startOverWithRestartedProgram() {
  if (state.programStartingOver) return;
  state.programStartingOver = true;
  const kept = keptRestart();
  expectProgramRestart(kept === null ? 'restart' : kept.why, true);
  const location = pageGlobal().location;
  if (location && typeof location.reload === 'function') location.reload();
}

// At start: says why the page started over, when it did so after its program restarted, or why the
// program restarted when this is its first page since (the window's page, or a tab, that starts
// after the restart, heard nothing before it); and that a failed update left the cameras stopped. A
// tab loaded again before the restart (by the operator, while its update ran) says nothing yet: it
// keeps what it expects for the start that follows the restart, which its watch brings about.
async function tellWhyThePageStartedOver() {
  const kept = keptRestart();
  const age = kept === null ? -1 : Date.now() - Number(kept.at);
  const fresh = age >= 0 && age <= RESTART_NOTICE_KEPT_MS;
  if (fresh && servedOverHttp() && kept.startedOver !== true) return;
  forgetProgramRestart();
  const notices = await readProgramNotices();
  if (notices.stationStopped === true) showStationStopped();
  // The program knows best why it restarted by itself; the page, why it restarted when asked.
  const why = restartNoticeOf(notices.restartReason) || (fresh ? kept.why : null);
  if (why === null) return;
  showToast(RESTART_NOTICES[why]);
  log(`The page started over with the restarted program (${why})`);
}

// The screens' controls are one group: while the program cannot be reached, none of them sends it a
// command, whatever each one's own state says (a control drawn again meanwhile stays disabled).
function enableProgramControls(enabled) {
  if (els.programControls) els.programControls.disabled = !enabled;
}

// A program that took the page's question and did not answer it in time is there but slow (busy or
// frozen): the page says so and waits for it, rather than tell the operator to restart a program
// that runs (and may be capturing). One that nothing answers for has gone.
const PROGRAM_UNREACHABLE_STATUS = '无法连接程序';
const PROGRAM_SLOW_STATUS = '程序暂未响应';
const PROGRAM_ANSWERS_AGAIN_STATUS = '程序已恢复响应';

function showProgramSilence(silence) {
  if (els.programUnreachable) els.programUnreachable.classList.toggle('hidden', silence !== 'gone');
  if (els.programSlow) els.programSlow.classList.toggle('hidden', silence !== 'slow');
}

// `silence`: 'gone' (the default) or 'slow'.
function showProgramUnreachable(silence = 'gone') {
  // While the program restarts itself, the page waits for it, and says so where it asked for it.
  const tell = !state.programRestarting;
  if (tell) showProgramSilence(silence);
  enableProgramControls(false);
  stopWorkspaceMqttRuntimePolling();
  // A program that has gone holds nothing of what the page showed of its cameras and workspace any
  // more. A slow one still holds them (a camera connected, its live preview): the page keeps showing
  // them, under its disabled controls, and carries on with them once the program answers again.
  if (silence !== 'slow') {
    clearCameraConnections();
    clearPreviewStream();
    if (els.previewImage) {
      els.previewImage.removeAttribute('src');
      els.previewImage.classList.add('hidden');
    }
  }
  if (tell) updateStatus(silence === 'slow' ? PROGRAM_SLOW_STATUS : PROGRAM_UNREACHABLE_STATUS);
  renderDevices();
  updateCameraControls();
}

// The program serves the line of a few pages at a time: a page whose line it put aside for a
// newer page's keeps working through its commands, says so, and may take the line back (putting
// the oldest other page's aside in turn).
function lineSetAside() {
  const program = programProof();
  return program !== null && typeof program.line === 'function' && program.line() === 'set-aside';
}

function showLineSetAside(aside) {
  if (els.lineSetAsideNotice) els.lineSetAsideNotice.classList.toggle('hidden', !aside);
}

async function takeLineBack() {
  const program = programProof();
  if (program === null || typeof program.takeLineBack !== 'function') return;
  try {
    await program.takeLineBack();
    log('The page took its line to the program back');
  } catch (error) {
    log('Taking the line to the program back failed: ' + getErrorMessage(error));
  }
  showLineSetAside(lineSetAside());
  // What the program told while the line was aside is lost: the page reads it.
  if (holdsWorkspaceClaim()) await readProgramWorkspace();
}

async function checkProgramReachable() {
  if (!servedOverHttp() || state.programCheckInFlight) return state.programReachable;
  state.programCheckInFlight = true;
  try {
    const found = await programCheck();
    if (found === 'restarted') {
      startOverWithRestartedProgram();
      return false;
    }
    const reachable = found === 'ok';
    const silence = reachable ? null : found === 'slow' ? 'slow' : 'gone';
    showLineSetAside(reachable && lineSetAside());
    if (reachable === state.programReachable && silence === state.programSilence) return reachable;
    state.programReachable = reachable;
    state.programSilence = silence;
    if (!reachable) {
      showProgramUnreachable(silence);
      return reachable;
    }
    showProgramSilence(null);
    enableProgramControls(true);
    // The status line said why nothing could be done; unless a flow has said something since.
    moveStatusOn(PROGRAM_UNREACHABLE_STATUS, PROGRAM_ANSWERS_AGAIN_STATUS);
    moveStatusOn(PROGRAM_SLOW_STATUS, PROGRAM_ANSWERS_AGAIN_STATUS);
    if (state.screen === SCREENS.workspace && state.mqttRuntimeTimer === null) startWorkspaceMqttRuntimePolling();
    log('The program answers again');
    return reachable;
  } finally {
    state.programCheckInFlight = false;
  }
}

// Waits for the program that restarted itself to prove itself again. A restarted program makes the
// page start over (false); true when the program that answers is the one that served the page;
// false, with the program shown unreachable, when none has within the wait or another answered.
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
  if (program.status() === 'restarted') {
    startOverWithRestartedProgram();
    return false;
  }
  forgetProgramRestart();
  if (program.status() === 'proven') return true;
  state.programReachable = false;
  state.programSilence = 'gone';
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

// A protocol error carries the projector side's text. The program cuts it where it enters; the page
// bounds what it shows and logs of one all the same, as the program bounds a peer's text in a line.
// And as the program does with the lines a peer can repeat, the page logs at most a burst of them
// within an interval, then one line that counts the rest when the interval is over, whether or not
// another error comes.
const PROTOCOL_ERROR_TEXT_LIMIT = 1024;
const PROTOCOL_ERROR_LOG_BURST = 30;
const PROTOCOL_ERROR_LOG_INTERVAL_MS = 5000;
const protocolErrorLog = { began: null, written: 0, leftOut: 0, timer: null };

function boundedProtocolErrorText(text) {
  const characters = Array.from(text);
  if (characters.length <= PROTOCOL_ERROR_TEXT_LIMIT) return text;
  const left = characters.length - PROTOCOL_ERROR_TEXT_LIMIT;
  return characters.slice(0, PROTOCOL_ERROR_TEXT_LIMIT).join('') + ` … [${left} characters cut]`;
}

function endProtocolErrorInterval() {
  const summary = protocolErrorLog;
  if (summary.timer !== null) clearTimeout(summary.timer);
  if (summary.leftOut > 0) log(`MQTT protocol errors (${summary.leftOut} similar lines suppressed)`);
  Object.assign(summary, { began: null, written: 0, leftOut: 0, timer: null });
}

function logProtocolError(text, now = Date.now()) {
  const summary = protocolErrorLog;
  if (summary.began !== null && now - summary.began >= PROTOCOL_ERROR_LOG_INTERVAL_MS) endProtocolErrorInterval();
  if (summary.began === null) summary.began = now;
  if (summary.written < PROTOCOL_ERROR_LOG_BURST) {
    summary.written += 1;
    log(text);
    return;
  }
  summary.leftOut += 1;
  if (summary.timer === null) {
    summary.timer = setTimeout(endProtocolErrorInterval, summary.began + PROTOCOL_ERROR_LOG_INTERVAL_MS - now);
  }
}

// Takes the whole record into the mirror and tells what changed: a new protocol error is shown,
// each new acknowledgement logged. True when the readiness or the projectors changed.
function mirrorWorkspaceRuntime(runtime) {
  const before = mirrorRuntimeRecord(runtime);
  const after = state.runtime;
  const lastError = after.lastError;
  if (lastError !== before.lastError && lastError !== '') {
    // A lost link says itself what happened and how to reconnect; other errors are the projectors' messages.
    // A lost link or an unreadable message says itself what happened.
    const envelope = readErrorEnvelope(lastError);
    const saysItself = envelope !== null && ['mqtt.connection_lost', UNREADABLE_PROJECTOR_MESSAGE_CODE].includes(envelope.code);
    const message = () =>
      boundedProtocolErrorText((saysItself ? '' : translateText('MQTT协议不匹配：')) + translateErrorMessage(lastError));
    updateStatus(message);
    showToast(message);
    logProtocolError(message());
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

// A capture the program refused because the workspace is not ready passes on the record's last
// error as it stands, so the projector side's unreadable message comes bare: once the record says
// that this is its last error, it is worded as such. Any other failure is given back as it came.
async function recordWordsOfRefusal(error) {
  const text = rawErrorMessage(error);
  const worded = projectorErrorEnvelope(text);
  if (worded === text) return error;
  const readiness = await requestAndSyncAppStatus();
  return readiness.lastError === worded ? new Error(worded) : error;
}
