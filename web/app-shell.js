// The shell's plain helpers: the page's configuration, texts for logs and markup, and the local
// storage that reads as empty when it fails.

// ---- Pure helpers of the shell ----------------------------------------------------------------

const APP_TITLE = 'ZanthoreCamera';
const TOAST_DURATION_MS = 4000;
const TOAST_LEAVE_MS = 200;
const WORKSPACE_POLL_MS = 1000;
const VERSION_CHECKING = '检测中';
const VERSION_UNAVAILABLE = '不可用';
const UPDATE_VERSION_PATH = '/api/app/version/pc-camera/latest';

const SCREENS = Object.freeze({ login: 'login', project: 'project', workspace: 'workspace' });

const STORAGE_KEYS = Object.freeze({
  legacyToken: 'vrexcamera.auth.token',
  legacyUser: 'vrexcamera.auth.user',
  selectedProject: 'vrexcamera.project.selected',
  rememberMe: 'vrexcamera.auth.rememberMe',
  savedEmail: 'vrexcamera.auth.savedEmail',
  savedPassword: 'vrexcamera.auth.savedPassword',
});

function pageGlobal() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function appConfig() {
  const config = pageGlobal().APP_CONFIG;
  return config && typeof config === 'object' ? config : {};
}

function configText(key) {
  const value = appConfig()[key];
  return value === undefined || value === null ? '' : String(value).trim();
}

function configEnv() {
  return (configText('env') || 'dev').toLowerCase();
}

function normalizeBaseUrl(value) {
  return String(value === undefined || value === null ? '' : value).trim().replace(/\/+$/, '');
}

function getConfiguredApiBaseUrl() {
  const env = configEnv();
  const specific = env === 'test' ? configText('VITE_API_BASE_URL_TEST') : env === 'prod' ? configText('VITE_API_BASE_URL_PROD') : '';
  const chosen = specific || configText('VITE_API_BASE_URL');
  if (chosen) return chosen;
  const location = pageGlobal().location;
  if (location && (location.protocol === 'http:' || location.protocol === 'https:')) return location.origin;
  return '';
}

function getUpdateEndpoint() {
  const base = normalizeBaseUrl(configEnv() === 'prod' ? configText('VITE_UPDATE_BASE_URL_PROD') : configText('VITE_UPDATE_BASE_URL_TEST'));
  return base ? base + UPDATE_VERSION_PATH : '';
}

function encodeLogValue(value) {
  return encodeURIComponent(String(value === undefined || value === null ? '' : value)).replace(/%20/g, '+');
}

function maskEmail(value) {
  const text = String(value === undefined || value === null ? '' : value).trim();
  if (text === '') return '<empty>';
  const at = text.indexOf('@');
  if (at <= 1) return text.charAt(0) + '***';
  return text.slice(0, 2) + '***' + text.slice(at);
}

function sanitizeApiPath(path) {
  return String(path === undefined || path === null ? '' : path)
    .replace(/([?&](?:token|authToken|password|clientId)=)[^&#]*/gi, '$1<redacted>');
}

function escapeHtml(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function formatSettingNumber(value, digits = 3) {
  const number = Number(value);
  if (!Number.isFinite(number)) return String(value);
  return String(Number(number.toFixed(digits)));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- Storage: a failing storage reads as empty and drops writes -------------------------------

function pageStorage() {
  try {
    return pageGlobal().localStorage || null;
  } catch (_) {
    return null;
  }
}

function storageGet(key, fallback = null) {
  try {
    const store = pageStorage();
    const value = store ? store.getItem(key) : null;
    return value === null || value === undefined ? fallback : value;
  } catch (_) {
    return fallback;
  }
}

function storageSet(key, value) {
  try {
    const store = pageStorage();
    if (!store) return;
    if (value === null || value === undefined || value === '') store.removeItem(key);
    else store.setItem(key, String(value));
  } catch (_) {
    // Storage disabled or full: the value is not kept.
  }
}

function storageRemove(key) {
  try {
    const store = pageStorage();
    if (store) store.removeItem(key);
  } catch (_) {
    // Nothing to do without storage.
  }
}

function storageGetJson(key) {
  const text = storageGet(key, null);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

function storageSetJson(key, value) {
  if (value === null || value === undefined || value === false) {
    storageRemove(key);
    return;
  }
  let text;
  try {
    text = JSON.stringify(value);
  } catch (_) {
    return;
  }
  storageSet(key, text);
}
