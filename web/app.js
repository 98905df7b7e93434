// The page's main script. At its head: how any failure becomes one message in the active
// language. Below it the interface starts, once there is a document.

// ---- Error display ----------------------------------------------------------------------------

// The program sends its coded failures as "vrexerr:" followed by {"code", "params"}; the page owns
// all wording, so an envelope and a bare code never reach the operator.
const ERROR_ENVELOPE_PREFIX = 'vrexerr:';
const CAMERA_OFFLINE_ERROR_CODES = Object.freeze(['camera.device_unavailable', 'camera.reserve_failed', 'camera.connect_failed']);
const GENERIC_ERROR_TEXT = '操作失败，请重试';
const UNKNOWN_ERROR_TEXT = '未知错误';
const CAPTURE_CANCELLED_CODE = 'capture.cancelled';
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

function isCaptureCancelledError(failure) {
  const text = rawErrorMessage(failure);
  const envelope = readErrorEnvelope(text);
  return envelope ? envelope.code === CAPTURE_CANCELLED_CODE : text.includes(LEGACY_CAPTURE_CANCELLED_TEXT);
}

// ---- The interface ----------------------------------------------------------------------------

if (typeof document !== 'undefined') (function () {
  'use strict';
  // A first page of the program: shows the camera SDK's version and the diagnostics report (with
  // the cameras it lists) through the program's commands.

  const host = window.__VREX__;
  const $ = (id) => document.getElementById(id);

  function invoke(command, args) {
    return host.core.invoke(command, args);
  }

  function log(level, message) {
    return invoke('frontend_log', { request: { level: level, source: 'frontend-ui', message: message } })
      .catch(() => {});
  }

  function cell(text) {
    const td = document.createElement('td');
    td.textContent = text === undefined || text === null ? '' : String(text);
    return td;
  }

  function showDevices(devices) {
    const body = $('devices');
    body.textContent = '';
    if (!devices.length) {
      const row = document.createElement('tr');
      const td = cell('No camera found.');
      td.colSpan = 5;
      td.className = 'muted';
      row.appendChild(td);
      body.appendChild(row);
      return;
    }
    for (const device of devices) {
      const row = document.createElement('tr');
      row.append(cell(device.device_name), cell(device.device_id), cell(device.plugin_id), cell(device.bus_type),
        cell(device.manufacturer));
      body.appendChild(row);
    }
  }

  async function refresh() {
    try {
      const version = await invoke('sdk_version');
      $('sdk-version').textContent = version;
      await log('info', 'page: sdk_version=' + version);
    } catch (error) {
      $('sdk-version').textContent = 'unavailable';
      await log('warn', 'page: sdk_version failed: ' + error);
    }
    try {
      const report = await invoke('diagnostics');
      $('diagnostics').textContent = JSON.stringify(report, null, 2);
      showDevices(report.devices || []);
      const lastError = $('last-error');
      lastError.textContent = report.last_error ? 'Last SDK error: ' + report.last_error : '';
      lastError.classList.toggle('hidden', !report.last_error);
      await log('info', 'page: diagnostics lists ' + (report.devices || []).length + ' camera(s)');
    } catch (error) {
      $('diagnostics').textContent = String(error);
      await log('error', 'page: diagnostics failed: ' + error);
    }
  }

  // A round trip through the program's event channel shows that events reach the page.
  async function checkEvents() {
    const token = Math.random().toString(36).slice(2);
    const unlisten = await host.event.listen('page-ping', (event) => {
      if (!event.payload || event.payload.token !== token) return;
      unlisten();
      $('event-status').textContent = 'events arrive';
      log('info', 'page: event received');
    });
    await host.event.emit('page-ping', { token: token });
  }

  async function start() {
    $('refresh').addEventListener('click', refresh);
    try {
      const version = await host.app.getVersion();
      $('app-version').textContent = 'v' + version;
      await host.window.setTitle('ZanthoreCamera v' + version);
    } catch (error) {
      await log('warn', 'page: window title not set: ' + error);
    }
    await log('info', 'page: loaded (' + window.innerWidth + 'x' + window.innerHeight + ')');
    // The page's own storage outlives the program: count the starts on this machine.
    const launches = Number(localStorage.getItem('zanthore.launches') || 0) + 1;
    localStorage.setItem('zanthore.launches', String(launches));
    await log('info', 'page: launch ' + launches);
    await refresh();
    try {
      await checkEvents();
    } catch (error) {
      await log('error', 'page: event check failed: ' + error);
    }
    window.__pageReady = true;
  }

  start();
})();
