// The entered workspace that the capture tests drive: the real program with two simulated
// industrial cameras that see render-sim's projector light through the shared scene file, the
// cloud stand-in and Debian's mosquitto; and what their checks share.
//   node <test> <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin> <render-sim>
import { spawnSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

import { openBench, recordCommands, signInThroughForm, waitUntil } from './harness.mjs';

const BASE_COMMANDS = ['enter_workspace_mqtt', 'workspace_mqtt_runtime', 'request_app_status',
  'set_sampling_devices_ready', 'sampling_devices_runtime', 'read_capture_preparation_settings', 'workspace_mqtt_publish',
  'list_devices', 'connect_camera'];
export const AUTO_EXPOSURE_COMMANDS = ['estimate_exposure_and_apply'];
export const PREVIEW_COMMANDS = ['start_preview_stream', 'stop_preview_stream'];
export const CAPTURE_COMMANDS = ['run_batch_capture_workflow', 'cancel_current_capture', 'capture_pipeline_status'];
export const CONTROLLED_COMMANDS = ['controlled_photo_result', 'cancel_current_capture'];
const BROKER = { username: 'vrex-broker', password: 'broker-secret' };
export const OPERATOR = { email: 'operator@example.com', password: 'pw-123456', userId: '42', nickName: '操作员', userName: 'operator' };
const PROJECT = { projectId: 7, projectName: '展厅 七', status: 1, createTime: '2026-12-01 10:00:00' };
// Two cameras that add the projector's light inside a lit region, so auto exposure finds an answer.
const SCENARIO = { cameras: [
  { serial: 'AE1', transport: 'gige', pixel_formats: ['Mono8'], width: 64, height: 48,
    exposure_us: { value: 10000, min: 20, max: 1000000 }, frame_rate: { value: 30, min: 1, max: 1000 },
    scene_level: 1, projector_level: 6.25, lit_region: { x: 16, y: 12, width: 32, height: 24 } },
  { serial: 'AE2', transport: 'usb', pixel_formats: ['Mono8'], width: 64, height: 48,
    exposure_us: { value: 10000, min: 20, max: 1000000 }, frame_rate: { value: 30, min: 1, max: 1000 },
    scene_level: 1, projector_level: 6.25, lit_region: { x: 8, y: 8, width: 40, height: 30 } },
] };
export const CAMERAS = ['kelo_AE1', 'kelo_AE2'];

// The entered workspace of the project, with both cameras listed and the current one connected:
// the cloud stand-in, mosquitto, render-sim for one projector and the program share the scene
// file in the check's folder; `sent` records the commands the page sent.
export const WORKSPACE = {
  peers: {
    broker: { users: { [BROKER.username]: BROKER.password } },
    cloud: ({ broker }) => ({ accounts: [OPERATOR], projects: [PROJECT], mqtt: { brokerUrl: broker.url, ...BROKER } }),
    renderSim: ({ broker, folder }) => ({ port: broker.port, ...BROKER, businessUser: OPERATOR.userId, project: String(PROJECT.projectId),
      projectors: '1', scene: path.join(folder, 'scene.json') }),
  },
  env: ({ folder }) => {
    const scenario = path.join(folder, 'scenario.json');
    writeFileSync(scenario, JSON.stringify(SCENARIO));
    return { COMPUTERNAME: 'abc', VREX_MVS_SCENARIO: scenario, VREX_SIM_SCENE: path.join(folder, 'scene.json') };
  },
  config: ({ cloud }) => ({ env: 'prod', VITE_API_BASE_URL_PROD: cloud.api }),
  setUp: async ({ page }) => {
    const { sent } = await recordCommands(page);
    await signInThroughForm(page, OPERATOR, 1);
    await page.click('#projectList .project-item');
    await waitUntil(() => page.evaluate(() => state.runtime.pcReady && state.devices.length === 2 && state.isConnected &&
      !state.cameraActionBusy), 'the entered workspace with its cameras', 30_000);
    return { sent };
  },
};

export const registrations = (sent) => sent.filter(([command]) => command === 'set_sampling_devices_ready').map(([, args, at]) => ({ ...args.request, at }));
export const runtimeOf = (page) => page.evaluate(async () => (await vrexCamera.samplingDevicesRuntime()).devices);
export const byId = (items) => Object.fromEntries(items.map((item) => [item.deviceId, item]));

// Every video the program stored below its folder, as ffprobe reads it: codec, size and frames.
function storedVideos(program) {
  const found = readdirSync(program.tree, { recursive: true }).filter((name) => path.basename(String(name)) === 'video.mp4');
  return found.map((name) => {
    const probe = spawnSync('/usr/bin/ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
      'stream=codec_name,width,height,nb_read_frames', '-of', 'json', path.join(program.tree, String(name))], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const stream = JSON.parse(probe.stdout).streams[0];
    return { file: String(name), codec: stream.codec_name, size: `${stream.width}x${stream.height}`, frames: Number(stream.nb_read_frames) };
  });
}

export function assertStoredVideos(program, count) {
  const videos = storedVideos(program);
  assert.equal(videos.length, count, JSON.stringify(videos));
  for (const video of videos) assert.deepEqual([video.codec, video.size, video.frames], ['h264', '64x48', 24], video.file);
}

export async function tickBoth(page) {
  for (const id of CAMERAS) {
    await page.click(`#deviceList .device-tick[data-device-id="${id}"]`);
    await waitUntil(() => page.evaluate((tick) => state.selectedDeviceIds.has(tick), id), 'the tick of ' + id);
  }
  await waitUntil(async () => {
    const items = byId(await runtimeOf(page));
    return CAMERAS.every((id) => items[id] && items[id].ready);
  }, 'both cameras ready in the program');
}

// The test's bench from its arguments, and the commands of the checks that the program lacks;
// without the workspace's own commands the run ends failed.
export async function openCaptureBench(name) {
  const [stage, driver, work, artifacts, cloudStandin, renderSim] = process.argv.slice(2);
  const bench = await openBench({ name, ms: 560_000, stage, driver, work, artifacts, tools: { cloud: cloudStandin, renderSim } });
  // Refused arguments prove a command is there without starting anything.
  const missing = await bench.lackingCommands({ argsOf: () => ({ request: 7, deviceId: 7, brightness: 'x', action: 7, mode: 7 }),
    required: BASE_COMMANDS, optional: [...AUTO_EXPOSURE_COMMANDS, ...PREVIEW_COMMANDS, ...CAPTURE_COMMANDS, ...CONTROLLED_COMMANDS] });
  return { bench, artifacts, missing };
}
