// The program's one workspace as this page holds it: its claim, what the program tells of it,
// entering it and leaving it.

// ---- The program's one workspace ------------------------------------------------------------------

// Every page of the program shares its one workspace (the broker session of one user's project,
// the pipeline session its uploads run under, the cameras, the live preview). The program owns it
// and gives each entry a claim, a number that grows with the entries: every command of this page
// that acts on the workspace carries the claim of its entry (app-commands.js), and the program
// refuses one that another entry replaced. The program tells every page the claim with each change
// of the workspace; a page that entered and hears of a newer claim (another page entered this or
// another project, left the workspace, or ended its uploads' session) stops showing the workspace
// as its own, says why and offers to enter its project again. A page whose event stream was put
// aside hears nothing: it reads the workspace instead, before it acts, at each poll and when it
// takes its stream back.
const PIPELINE_STORE_HELD_CODE = 'pipeline.store_held';
// A command refused for a replaced claim, and an act ended on its way for one.
const WORKSPACE_CLAIM_STALE_CODES = Object.freeze(['workspace.claim_stale', 'workspace.claim_lost']);
const WORKSPACE_MOVED_TEXTS = Object.freeze({
  moved: '另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。',
  taken: '另一个页面已进入本项目：程序的工作区现由那个页面持有，本页不能再采集。',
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

function claimNumber(value) {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? value : null;
}

// Why a page lost the workspace, from what the program holds: `workspace` and `session` are its
// broker session's and its pipeline session's {userId, projectId}, null for none, undefined when
// not told. Another entry under way holds the pipeline session before the broker session: a
// pipeline session of another project names where the program is going, whichever broker session
// it still holds.
function whyWorkspaceLost(workspace, session) {
  if (session && !isOwnWorkspace(session)) return 'moved';
  // No broker session, whatever pipeline session of this project stays: the workspace was left.
  if (workspace === null) return 'left';
  const held = workspace || session;
  if (held) return isOwnWorkspace(held) ? 'taken' : 'moved';
  return session === null ? 'ended' : 'moved';
}

// The claim of this page's entry, as the program gave it in an answer. Decided by the numbers, not
// by the order in which answers and events arrive: a newer claim heard before this answer (another
// page's entry) replaced it already.
function takeWorkspaceClaim(answer) {
  const claim = claimNumber(answer && typeof answer === 'object' ? answer.claim : undefined);
  if (claim === null) return;
  setWorkspaceClaim(claim);
  checkWorkspaceClaim();
}

// True while this page's claim is still the program's current one as far as the page heard; else
// the page lets the workspace go (once), and says why.
function checkWorkspaceClaim() {
  if (state.workspaceClaim === null) return false;
  if (state.programClaim > state.workspaceClaim) replaceWorkspaceClaim(state.programClaimWhy);
  return holdsWorkspaceClaim();
}

function replaceWorkspaceClaim(why) {
  if (state.workspaceClaim === null || state.workspaceClaimReplaced) return;
  markWorkspaceClaimReplaced();
  if (state.workspaceHeld) workspaceTakenAway(why);
}

// The program's word of its workspace (`workspace` and `session`: undefined when not told): a
// newer claim replaced this page's; a claim equal to this page's with another workspace is a change
// by a client without a claim (its failed entry ended the broker session).
function hearProgramWorkspace(claim, workspace, session) {
  if (claim === null) return;
  const why = whyWorkspaceLost(workspace, session);
  noteProgramClaim(claim, why);
  refineWorkspaceLost(claim, why);
  const another = (identity) => identity !== undefined && !isOwnWorkspace(identity);
  if (claim === state.workspaceClaim && state.workspaceHeld && (another(workspace) || another(session))) replaceWorkspaceClaim(why);
  checkWorkspaceClaim();
}

// The program's event: `part` 'workspace' or 'pipeline', the payload's record of it and the claim.
function onProgramWorkspaceChanged(part, record, claim) {
  const identity = workspaceIdentity(record);
  hearProgramWorkspace(claimNumber(claim), part === 'workspace' ? identity : undefined, part === 'pipeline' ? identity : undefined);
}

// The program's record of its workspace (`workspace_claim`), or null when it cannot be read; `what`
// names the read in the log line of its failure.
async function workspaceClaimRecord(what) {
  let answer;
  try {
    answer = await vrexCamera.workspaceClaim();
  } catch (error) {
    log(`Reading ${what} failed: ` + getErrorMessage(error));
    return null;
  }
  return answer !== null && typeof answer === 'object' ? answer : {};
}

// Reads what the program holds, for a page that could not hear it told: the claim and why it
// changed, and a live preview that another entry stopped, shown stopped. Null when it cannot be
// read (the program's refusals still stand).
async function readProgramWorkspace() {
  const record = await workspaceClaimRecord('the program\'s workspace');
  if (record === null) return null;
  if (state.previewStreamActive && previewStreamPort() !== Number(record.previewPort)) {
    onLivePreviewStopped({ port: previewStreamPort(), reason: 'read from the program' });
  }
  hearProgramWorkspace(claimNumber(record.claim), workspaceIdentity(record.workspace), workspaceIdentity(record.session));
  return record;
}

// A page that hears nothing of the program (its event stream was put aside) reads it before it
// acts on the workspace, and at each poll.
async function readProgramWorkspaceWhenUnheard() {
  if (holdsWorkspaceClaim() && lineSetAside()) await readProgramWorkspace();
}

// The program refused a command of this page that carried `claim`: another entry replaced it. The
// page reads why, and lets the workspace go as told (as moved when the read fails).
async function workspaceClaimRefused(claim) {
  if (claim !== state.workspaceClaim || !holdsWorkspaceClaim()) return;
  await readProgramWorkspace();
  if (claim === state.workspaceClaim) replaceWorkspaceClaim('moved');
}

function isWorkspaceClaimStale(error) {
  return WORKSPACE_CLAIM_STALE_CODES.includes(errorCodeOf(error));
}

function workspaceTakenAway(why) {
  log('The workspace is no longer this page\'s: ' + why);
  // A capture of this page that was under way ended with the workspace: its dialog says so.
  const captureEnded = Boolean(state.captureWorkflow && state.captureWorkflow.active);
  setWorkspaceHeld(false);
  // A run of this page that still waits for its answer ends as on leaving: only logged.
  abandonWorkspaceEntry();
  stopWorkspaceMqttRuntimePolling();
  resetCaptureWorkflow();
  closeTaskPanel();
  clearMqttMirror();
  // The program's cameras and live preview are the other entry's now; a page entering again
  // connects its camera anew.
  forgetWorkspaceCameras();
  updateRecordingControls();
  tellWorkspaceLost(why);
  if (captureEnded) showCaptureEndedElsewhere(why);
}

function tellWorkspaceLost(why) {
  state.workspaceLostWhy = WORKSPACE_MOVED_TEXTS[why] ? why : 'moved';
  state.workspaceLostClaim = state.programClaim;
  const text = WORKSPACE_MOVED_TEXTS[state.workspaceLostWhy];
  if (els.workspaceMovedText) els.workspaceMovedText.textContent = text;
  if (els.workspaceMovedNotice) els.workspaceMovedNotice.classList.remove('hidden');
  updateStatus(text);
}

// A page told that another page left the workspace or ended its pipeline session, which then hears
// of a claim newer than the one it was told of that holds a project, tells what took the
// workspace's place: another page that enters a project leaves the program's workspace first
// (ending what runs there), and its entry comes right after. (What it reads of the claim it was
// told of may still name the pipeline session the leaving left in place.)
const WORKSPACE_LOST_REFINABLE = Object.freeze(['left', 'ended']);
function refineWorkspaceLost(claim, why) {
  if (!state.workspaceClaimReplaced || state.workspaceHeld || claim <= state.workspaceLostClaim) return;
  if (!WORKSPACE_LOST_REFINABLE.includes(state.workspaceLostWhy) || WORKSPACE_LOST_REFINABLE.includes(why)) return;
  if (!els.workspaceMovedNotice || els.workspaceMovedNotice.classList.contains('hidden')) return;
  log('The workspace is no longer this page\'s: ' + why);
  tellWorkspaceLost(why);
  if (state.captureEndedElsewhere !== null) showCaptureEndedElsewhere(why);
}

function hideWorkspaceMoved() {
  if (els.workspaceMovedNotice) els.workspaceMovedNotice.classList.add('hidden');
  state.workspaceLostWhy = null;
}

// The page's view of the cameras and the live preview let go, without a command to the program.
function forgetWorkspaceCameras() {
  showLivePreviewStopped({ clearImage: false });
  clearCameraConnections();
  renderDevices();
  updateCameraControls();
}

// ---- Entering ---------------------------------------------------------------------------------------

const MQTT_TOKEN_PATH = '/api/common/mqtt/token';
const SAMPLING_CLIENT_PREFIX = 'PC_Camera';

// Entering `project`'s workspace leaves the one the program holds, also another page's: while a
// capture runs there, only once confirmed. One question at a time: null while one is open.
async function askBeforeEntering(project) {
  if (state.projectEntryAsking) return null;
  state.projectEntryAsking = true;
  try {
    return await confirmEndingCapture('进入项目', { entering: project });
  } finally {
    state.projectEntryAsking = false;
  }
}

// The entry of the selected project, after the question of a capture running there; its failure
// is shown where the operator looks: a toast, and the workspace's status line, which stays. An
// entry that another page's entry overtook shows the workspace moved.
async function enterSelectedProject(answer) {
  try {
    await handleEnterWorkspace({ endCapture: answer.endsCapture });
  } catch (error) {
    const message = getErrorMessage(error);
    log('Enter workspace failed: ' + message);
    if (isWorkspaceClaimStale(error) && state.screen === SCREENS.workspace) {
      workspaceTakenAway(state.programClaimWhy || 'moved');
      return;
    }
    showToast(() => getErrorMessage(error));
    if (state.screen === SCREENS.workspace) updateStatus(() => getErrorMessage(error));
  }
}

// 重新进入项目: the project this page showed, entered as a click on it in the list enters it.
async function enterWorkspaceAgain() {
  if (!state.selectedProject) return;
  const answer = await askBeforeEntering(state.selectedProject);
  if (!answer || !answer.go) return;
  log(`Entering the project again: ${state.selectedProject.projectName} (${state.selectedProject.projectId})`);
  await enterSelectedProject(answer);
}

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

// Setting the pipeline session begins an entry: the page sends the claim it holds (0 for none) and
// the program answers with the entry's claim.
async function syncPipelineSession(request = pipelineSessionRequest()) {
  if (request === null) return null;
  setPipelineSessionOwned(true, request);
  const status = await vrexCamera.setPipelineSession(request, state.workspaceClaim === null ? 0 : state.workspaceClaim);
  takeWorkspaceClaim(status);
  storePipelineStatus(status);
  renderPipelinePanel();
  return status;
}

class WorkspaceEntryAbandoned extends Error {}

// The broker's credentials for this computer's client, from the service.
async function fetchBrokerCredentials(identity) {
  const clientId = identity.clientId === undefined || identity.clientId === null ? '' : String(identity.clientId);
  const tokenPath = `${MQTT_TOKEN_PATH}?clientId=${encodeURIComponent(clientId)}`;
  log('MQTT token request url: ' + normalizeBaseUrl(state.apiBaseUrl) + tokenPath);
  const answer = await apiRequest(tokenPath);
  const credentials = answer && typeof answer.data === 'object' && answer.data ? answer.data : {};
  const filled = (value) => typeof value === 'string' ? value !== '' : value !== undefined && value !== null && String(value) !== '';
  if (!answer || answer.code !== 200) throw new Error(bodyMessage(answer) || 'Failed to fetch MQTT credentials');
  // A successful answer's own message ("success") is no reason for a failure.
  if (!filled(credentials.brokerUrl) || !filled(credentials.username) || !filled(credentials.token)) {
    throw new Error('Failed to fetch MQTT credentials');
  }
  return credentials;
}

function enterWorkspaceRequest(businessUsername, identity, credentials) {
  return {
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
  };
}

// The entry's last steps: the cameras listed, and the one shown connected.
async function connectWorkspaceCameras(stillWanted) {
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
}

// The program holds the sampling devices of the entry before this one (perhaps another page's):
// this page's ticks go out on every entry, once (the entry forgets what went out before it), also
// when its device list stands and so is not listed anew.
async function registerTicksOnEntry() {
  try {
    await publishSelectedDevicesStatus({ reason: 'workspace_entered' });
  } catch (error) {
    log('Sync sampling device status failed: ' + getErrorMessage(error));
  }
}

// `endCapture`: the operator agreed to end the capture that runs in the program.
async function handleEnterWorkspace({ endCapture = false } = {}) {
  if (!state.selectedProject) {
    log('Project is required before entering workspace');
    return;
  }
  const epoch = state.workspaceEntryEpoch;
  // Entering takes the workspace anew, whoever held it: the claim of an earlier entry goes, and
  // what this page registered before (registerTicksOnEntry).
  setWorkspaceClaim(null);
  forgetSentSamplingStatus();
  const ownSession = pipelineSessionRequest();
  let enteredBroker = false;
  let entryClaim = null;
  // After every wait: a logout or change of project meanwhile ends the entry, and a broker
  // session it set up is left again.
  const stillWanted = async () => {
    if (epoch === state.workspaceEntryEpoch) return;
    // With the entry's own claim: what another entry holds by now stays.
    const claimed = { claim: entryClaim };
    if (enteredBroker && entryClaim !== null) {
      try {
        await invoke('leave_workspace_mqtt', claimed);
      } catch (error) {
        log('Failed to stop MQTT after an abandoned workspace entry: ' + getErrorMessage(error));
      }
    }
    // Signed out meanwhile: the session this entry set goes too, and no other, and with it the
    // entry's claim.
    if (!state.token && ownSession !== null && entryClaim !== null) {
      try {
        await invoke('clear_pipeline_session', { request: ownSession, ...claimed });
      } catch (error) {
        log('Failed to clear pipeline session: ' + getErrorMessage(error));
      }
    }
    if (!state.token) setWorkspaceClaim(null);
    log('Workspace entry abandoned: the workspace was left meanwhile');
    throw new WorkspaceEntryAbandoned('workspace entry abandoned');
  };
  try {
    switchScreen(SCREENS.workspace);
    hideWorkspaceMoved();
    updateIdentityUI();
    resetCaptureWorkflow();
    // It ends as leaving ends it, keeping its finished units, before this workspace's pipeline
    // session replaces the one it writes to. The page holds no claim yet: entering is its right.
    if (endCapture) await leaveBrokerSession('before entering the workspace');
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
    entryClaim = state.workspaceClaim;
    await stillWanted();
    log('Connecting MQTT...');
    clearRuntimeMirror();
    const businessUsername = getBusinessUserName();
    if (businessUsername === '') throw new Error('Business username is missing, cannot initialize MQTT session');
    state.mqttIdentity = await vrexCamera.workspaceMqttIdentity();
    await stillWanted();
    const identity = state.mqttIdentity || {};
    const credentials = await fetchBrokerCredentials(identity);
    await stillWanted();
    const info = await vrexCamera.enterWorkspaceMqtt(enterWorkspaceRequest(businessUsername, identity, credentials));
    enteredBroker = true;
    const answered = claimNumber(info && typeof info === 'object' ? info.claim : undefined);
    if (answered !== null) entryClaim = answered;
    await stillWanted();
    state.mqttInfo = info;
    // From here on the page shows the program's workspace as its own, for as long as its claim is
    // the program's current one (another page may have entered before this answer came).
    setWorkspaceHeld(true);
    takeWorkspaceClaim(info);
    if (state.workspaceClaim !== null && !holdsWorkspaceClaim()) return;
    const session = info || {};
    log('MQTT connected, sampling device ready');
    log(`MqttService: connect/subscribe succeeded. broker='${session.brokerUri}', subscribeTopic='${session.subscribeTopic}', ` +
      `publishTopic='${session.publishTopic}', clientId='${session.clientId}', mqttUsername='${session.mqttUsername}', deviceId='${session.deviceId}'.`);
    await syncWorkspaceMqttRuntime();
    await stillWanted();
    startWorkspaceMqttRuntimePolling();
    await stopProgramLivePreview('entering the workspace');
    await stillWanted();
    await connectWorkspaceCameras(stillWanted);
    await stillWanted();
    await registerTicksOnEntry();
  } catch (error) {
    // An abandoned entry is nobody's failure: the operator already left.
    if (error instanceof WorkspaceEntryAbandoned) return;
    throw error;
  }
}

// ---- Leaving: logout and change of project --------------------------------------------------------

// The program empties its runtime record when the workspace is left or entered; so does the page.
function clearMqttMirror() {
  clearRuntimeMirror();
  state.mqttIdentity = null;
  state.mqttInfo = null;
}

// The program leaves its broker session (with this page's claim, when it holds one); a failure is
// only logged, `occasion` naming the way out.
async function leaveBrokerSession(occasion) {
  try {
    await vrexCamera.leaveWorkspaceMqtt();
  } catch (error) {
    log(`Failed to stop MQTT ${occasion}: ` + getErrorMessage(error));
  }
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
// claim another entry replaced sends nothing on its way out: the workspace is the other's.
async function leaveWorkspace({ occasion, releaseText, endCapture = false }) {
  const holds = holdsWorkspaceClaim();
  const leaveProgram = holds && (state.workspaceHeld || endCapture);
  noteWorkspaceLeftDuringAutoExposure();
  setWorkspaceHeld(false);
  hideWorkspaceMoved();
  abandonWorkspaceEntry();
  stopWorkspaceMqttRuntimePolling();
  resetCaptureWorkflow();
  closeTaskPanel();
  clearMqttMirror();
  updateRecordingControls();
  if (leaveProgram) await leaveBrokerSession(occasion);
  if (!holds) {
    forgetWorkspaceCameras();
    updateStatus('已断开');
    return;
  }
  try {
    await releaseCurrentCamera(releaseText);
  } catch (error) {
    log(`Release camera ${occasion} failed: ` + getErrorMessage(error));
  }
}

// What a sign-out from this page ends in the program: the workspace the page shows, and the
// pipeline session it set since its sign-in, while its claim is the current one. A page that never
// entered a workspace, or whose claim another entry replaced, ends nothing (the program's workspace
// is another page's).
function signOutEndsWorkspace() {
  return holdsWorkspaceClaim() && (state.workspaceHeld || state.pipelineSessionOwned);
}

// `endCapture`: the operator agreed to end the capture that runs in the program.
async function logout({ endCapture = false } = {}) {
  setUploadTasks([]);
  renderUploadTasks();
  const endsSession = holdsWorkspaceClaim() && state.pipelineSessionOwned;
  await leaveWorkspace({ occasion: 'on logout', releaseText: '退出登录，已释放当前相机', endCapture });
  if (endsSession) {
    try {
      // Only the session this page set: one another page set since stays, and its uploads go on.
      await vrexCamera.clearPipelineSession(state.pipelineSessionRequest || undefined);
    } catch (error) {
      log('Failed to clear pipeline session: ' + getErrorMessage(error));
    }
  }
  setPipelineSessionOwned(false);
  setWorkspaceClaim(null);
  clearAuthState();
  forgetProjects();
  fillLoginFormFromSavedCredentials();
  switchScreen(SCREENS.login);
  setLoginHint('已退出登录');
}

// A way out taken by the operator: when it ends the program's workspace (`endsWorkspace`: by
// default when this page holds it) while a capture runs there, only once confirmed. A page that
// hears nothing of the program reads first whether its claim is still the current one; one whose
// claim was replaced goes without a question.
async function leaveAfterAsking(label, leave, { endsWorkspace = state.workspaceHeld } = {}) {
  await readProgramWorkspaceWhenUnheard();
  const ends = endsWorkspace && holdsWorkspaceClaim();
  const answer = ends ? await confirmEndingCapture(label) : { go: true, endsCapture: false };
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
