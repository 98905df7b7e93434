// How any failure becomes one message in the active language: the program's coded failures,
// a device's failure in a capture run, and the operator's cancel told from a failure.

// ---- Error display ----------------------------------------------------------------------------

// The program sends its coded failures as "vrexerr:" followed by {"code", "params"}; the page owns
// all wording, so an envelope and a bare code never reach the operator.
const ERROR_ENVELOPE_PREFIX = 'vrexerr:';
const CAMERA_OFFLINE_ERROR_CODES = Object.freeze(['camera.device_unavailable', 'camera.reserve_failed', 'camera.connect_failed']);
const GENERIC_ERROR_TEXT = '操作失败，请重试';
const UNKNOWN_ERROR_TEXT = '未知错误';
const CAPTURE_CANCELLED_CODE = 'capture.cancelled';
const CAPTURE_SESSION_BUSY_CODE = 'capture.session_busy';
const CAMERA_BUSY_CODE = 'camera.busy';
// How cancellation read before the program had codes.
const LEGACY_CAPTURE_CANCELLED_TEXT = 'capture_cancelled';

function languageLayer() {
  return typeof AppI18n !== 'undefined' && AppI18n ? AppI18n : null;
}

function translateText(text) {
  const layer = languageLayer();
  return layer ? layer.t(text) : text;
}

function readErrorEnvelope(text) {
  if (typeof text !== 'string' || !text.startsWith(ERROR_ENVELOPE_PREFIX)) return null;
  let body;
  try {
    body = JSON.parse(text.slice(ERROR_ENVELOPE_PREFIX.length));
  } catch (_) {
    return null;
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body) || typeof body.code !== 'string') return null;
  const params = body.params !== null && typeof body.params === 'object' && !Array.isArray(body.params) ? body.params : {};
  return { code: body.code, params };
}

function rawErrorMessage(failure) {
  if (!failure) return UNKNOWN_ERROR_TEXT;
  if (typeof failure === 'string') return failure;
  try {
    if (typeof failure === 'object') {
      if (typeof failure.message === 'string' && failure.message !== '') return failure.message;
      if (typeof failure.error === 'string' && failure.error !== '') return failure.error;
      const json = JSON.stringify(failure);
      if (typeof json === 'string') return json;
    }
  } catch (_) {
    // A cyclic record, or one whose members throw: its plain text form below.
  }
  try {
    return String(failure);
  } catch (_) {
    return UNKNOWN_ERROR_TEXT;
  }
}

function translateErrorParam(value) {
  return readErrorEnvelope(value) ? translateErrorMessage(value) : value;
}

function translateErrorMessage(text) {
  const source = typeof text === 'string' ? text : rawErrorMessage(text);
  const envelope = readErrorEnvelope(source);
  if (!envelope) return translateText(source);
  let rendered = '';
  try {
    const params = Object.create(null);
    for (const name of Object.keys(envelope.params)) params[name] = translateErrorParam(envelope.params[name]);
    const layer = languageLayer();
    rendered = layer ? layer.error(envelope.code, params) : '';
  } catch (_) {
    rendered = '';
  }
  return rendered || translateText(GENERIC_ERROR_TEXT) + '（' + envelope.code + '）';
}

function getErrorMessage(failure) {
  return translateErrorMessage(rawErrorMessage(failure));
}

// The texts a capture run gives one failed device, worded by the page: the projector and pattern
// of a failed frame, a failed warm-up, and the program's error inside in the catalogue's words.
const DEVICE_FAILURE_FORMS = Object.freeze([
  [/^frame capture failed for projector (\S+), index (\d+): ([\s\S]*)$/,
    (match) => translateText(`投影仪 ${match[1]} 图案序号 ${match[2]} 取帧失败：`) + translateErrorMessage(match[3])],
  [/^camera warmup failed: ([\s\S]*)$/, (match) => translateText('相机预热失败：') + translateErrorMessage(match[1])],
]);

function deviceFailureText(failure) {
  const text = rawErrorMessage(failure);
  for (const [form, word] of DEVICE_FAILURE_FORMS) {
    const match = form.exec(text);
    if (match) return word(match);
  }
  return translateErrorMessage(text);
}

function isCaptureCancelledError(failure) {
  const text = rawErrorMessage(failure);
  const envelope = readErrorEnvelope(text);
  return envelope ? envelope.code === CAPTURE_CANCELLED_CODE : text.includes(LEGACY_CAPTURE_CANCELLED_TEXT);
}

// The runtime record's last error is a coded failure, or the JSON reader's own words about a
// message of the projector side that could not be read: that one reaches the operator as such,
// with the reader's words as the reason.
const UNREADABLE_PROJECTOR_MESSAGE_CODE = 'mqtt.unreadable_message';

function projectorErrorEnvelope(text) {
  if (typeof text !== 'string' || text.trim() === '' || readErrorEnvelope(text)) return text;
  return ERROR_ENVELOPE_PREFIX + JSON.stringify({ code: UNREADABLE_PROJECTOR_MESSAGE_CODE, params: { detail: text } });
}

// The program's code of a failure, or '' for a failure without one.
function errorCodeOf(failure) {
  const envelope = readErrorEnvelope(rawErrorMessage(failure));
  return envelope ? envelope.code : '';
}
