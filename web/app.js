// A first page of the program: shows the camera SDK's version and the diagnostics report (with
// the cameras it lists) through the program's commands.
(function () {
  'use strict';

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
