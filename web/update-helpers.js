// Pure helpers of the application update: the prompt text of a found release, the download
// percentage, the token handed to the program and whether a release is mandatory. They touch
// no document and are published as globals of the page.
(function (global) {
  'use strict';

  const NO_NOTES = '（无更新说明）';

  function buildUpdatePromptText(update) {
    const record = update && typeof update === 'object' ? update : {};
    const version = record.version === undefined || record.version === null ? '' : String(record.version);
    const body = typeof record.body === 'string' ? record.body.trim() : '';
    return ['发现新版本 v' + version, '', '更新内容：', body || NO_NOTES].join('\n');
  }

  function downloadPercent(downloaded, total) {
    const whole = Number(total);
    if (!Number.isFinite(whole) || whole <= 0) return 0;
    const part = Number(downloaded);
    if (!Number.isFinite(part)) return 0;
    return Math.min(100, Math.max(0, Math.round((part / whole) * 100)));
  }

  // The program sends the token as it is; the update service takes it without a scheme word.
  function formatToken(token) {
    return token === undefined || token === null ? '' : String(token);
  }

  function isForceUpdate(update) {
    return Boolean(update && typeof update === 'object' && update.forceUpdate === true);
  }

  global.buildUpdatePromptText = buildUpdatePromptText;
  global.downloadPercent = downloadPercent;
  global.formatToken = formatToken;
  global.isForceUpdate = isForceUpdate;
})(typeof window !== 'undefined' ? window : globalThis);
