// The program behind the page: its command table as one method per command, and the log that
// never breaks a flow.

// ---- The program: commands, events, version and title ----------------------------------------

const RUNTIME_UNAVAILABLE_TEXT = '程序运行环境不可用，无法调用命令';

// Commands whose arguments carry a secret (the login token, the broker's password): the framework
// sends them only to a program that has just proved itself.
const SECRET_COMMANDS = new Set(['set_pipeline_session', 'clear_pipeline_session', 'enter_workspace_mqtt', 'upload_capture_files',
  'check_app_update', 'download_and_install_update']);

// The commands that act on the program's workspace, its store, its cameras or its projectors, as the
// program lists them (src/app/program_commands.cpp): each carries the claim of this page's entry
// (app-workspace.js), and one the program refuses as stale tells the page that another entry
// replaced it. A page that hears nothing of the program reads it before it sends one.
const CLAIMED_COMMANDS = new Set([
  'leave_workspace_mqtt', 'clear_pipeline_session', 'enter_workspace_mqtt',
  'clear_capture_cache', 'capture_pipeline_retry_all', 'capture_pipeline_retry_unit', 'capture_pipeline_resume_upload',
  'capture_pipeline_cancel_batch',
  'connect_camera', 'disconnect_camera', 'set_exposure', 'set_fps', 'set_resolution', 'set_gain', 'enable_auto_gain',
  'capture_frame', 'start_recording', 'stop_recording', 'start_preview_stream', 'stop_preview_stream',
  'workspace_mqtt_publish', 'request_app_status', 'set_sampling_devices_ready', 'estimate_exposure_and_apply',
  'run_batch_capture_workflow', 'run_capture_workflow', 'cancel_current_capture', 'clear_controlled_photo_result',
]);

// The framework's own failures to reach the program, named by their `program`, in the page's words.
const PROGRAM_FAILURE_TEXTS = Object.freeze({
  'no-answer': '提供此页面的程序没有响应',
  refused: '此端口上的程序无法证明是提供此页面的程序，已不再向它发送任何内容',
  restarted: '程序已重新启动，页面将重新开始',
});

function pageFailure(error) {
  const kind = error !== null && typeof error === 'object' ? error.program : undefined;
  return typeof kind === 'string' && Object.hasOwn(PROGRAM_FAILURE_TEXTS, kind) ? PROGRAM_FAILURE_TEXTS[kind] : error;
}

function frameworkEntry() {
  const entry = pageGlobal().__VREX__;
  return entry && typeof entry === 'object' ? entry : null;
}

function frameworkCore() {
  const entry = frameworkEntry();
  return entry && entry.core ? entry.core : null;
}

function sendToProgram(method, command, args) {
  const core = frameworkCore();
  if (!core || typeof core[method] !== 'function') return Promise.reject(new Error(RUNTIME_UNAVAILABLE_TEXT));
  try {
    const sent = SECRET_COMMANDS.has(command) ? core[method](command, args, { secret: true }) : core[method](command, args);
    return Promise.resolve(sent).catch((error) => {
      throw pageFailure(error);
    });
  } catch (error) {
    return Promise.reject(pageFailure(error));
  }
}

// A command that acts on the workspace, with the page's claim unless the caller gave one.
async function sendClaimed(method, command, args) {
  let claimed = args;
  if (args.claim === undefined) {
    await readProgramWorkspaceWhenUnheard();
    // The entry's claim, also once replaced (the program refuses it then); none before an entry.
    if (state.workspaceClaim !== null) claimed = { ...args, claim: state.workspaceClaim };
  }
  try {
    return await sendToProgram(method, command, claimed);
  } catch (error) {
    if (isWorkspaceClaimStale(error)) await workspaceClaimRefused(claimed.claim);
    throw error;
  }
}

// One call of the framework's `method` for a command; its failures to reach the program read in
// the page's words.
function callProgram(method, command, args) {
  return CLAIMED_COMMANDS.has(command) ? sendClaimed(method, command, args) : sendToProgram(method, command, args);
}

function invoke(command, args = {}) {
  return callProgram('invoke', command, args);
}

// Whether the framework hands over a command's answer as it arrives (invokeStream).
function programStreamsAnswers() {
  const core = frameworkCore();
  return Boolean(core) && typeof core.invokeStream === 'function';
}

// A command's answer as a stream of its JSON text's bytes, for an answer large enough that the
// page reads it as it arrives; it fails as `invoke` does.
function invokeStream(command, args = {}) {
  return callProgram('invokeStream', command, args);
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
  workspace_claim: [],
  leave_workspace_mqtt: [],
  request_app_status: [],
  read_capture_preparation_settings: [],
  capture_pipeline_status: [],
  capture_pipeline_resume_upload: [],
  capture_pipeline_retry_all: [],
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
  set_pipeline_session: ['request', 'claim'],
  clear_pipeline_session: ['request'],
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
