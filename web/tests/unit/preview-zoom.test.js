'use strict';
// The preview's contain fit and its zoom and pan maths.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page-context.js');

const page = loadPage();
const zoom = page.previewZoom;
const VIEWPORT = { width: 1000, height: 800 };

test('the contain fit centres the largest rectangle of the source aspect', () => {
  const cases = [
    [[3072, 2048, 960, 410], { x: 172.5, y: 0, width: 615, height: 410 }],
    [[1920, 1080, 400, 400], { x: 0, y: 87.5, width: 400, height: 225 }],
    [[640, 480, 640, 480], { x: 0, y: 0, width: 640, height: 480 }],
    [[100, 100, 50, 200], { x: 0, y: 75, width: 50, height: 50 }],
  ];
  for (const [args, rect] of cases) assert.deepEqual({ ...page.calculateContainRect(...args) }, rect, args.join(','));
});

test('the zoom constants and the reset state', () => {
  assert.deepEqual([zoom.PREVIEW_ZOOM_MIN_SCALE, zoom.PREVIEW_ZOOM_MAX_SCALE, zoom.PREVIEW_ZOOM_STEP], [1, 8, 1.2]);
  assert.deepEqual({ ...zoom.resetZoom() }, { scale: 1, tx: 0, ty: 0 });
});

test('clamping keeps the content over the whole viewport', () => {
  const cases = [
    [[1, -50, -50], { scale: 1, tx: 0, ty: 0 }],
    [[0.5, 10, 10], { scale: 1, tx: 0, ty: 0 }],
    [[Number.NaN, -5, -5], { scale: 1, tx: 0, ty: 0 }],
    [[2, 30, 40], { scale: 2, tx: 0, ty: 0 }],
    [[2, -5000, -5000], { scale: 2, tx: -1000, ty: -800 }],
    [[2, -300, -200], { scale: 2, tx: -300, ty: -200 }],
    [[20, 0, 0], { scale: 8, tx: 0, ty: 0 }],
  ];
  for (const [[scale, tx, ty], expected] of cases) assert.deepEqual({ ...zoom.clampZoomState(scale, tx, ty, VIEWPORT) }, expected, `${scale},${tx},${ty}`);
});

test('a wheel step zooms about the cursor and keeps the content point under it', () => {
  const before = { scale: 1.44, tx: -100, ty: -50 };
  const cursor = [700, 200];
  const after = zoom.computeWheelZoom(before, ...cursor, -100, VIEWPORT);
  assert.ok(Math.abs(after.scale - 1.728) < 1e-9);
  for (const axis of [0, 1]) {
    const t = axis === 0 ? 'tx' : 'ty';
    const pointBefore = (cursor[axis] - before[t]) / before.scale;
    const pointAfter = (cursor[axis] - after[t]) / after.scale;
    assert.ok(Math.abs(pointBefore - pointAfter) < 1e-9, t);
  }
  // The first step in from the reset state.
  const first = zoom.computeWheelZoom(zoom.resetZoom(), 700, 200, -1, VIEWPORT);
  assert.ok(Math.abs(first.scale - 1.2) < 1e-9 && Math.abs(first.tx - -140) < 1e-9 && Math.abs(first.ty - -40) < 1e-9);
  // Out below 1 resets.
  assert.deepEqual({ ...zoom.computeWheelZoom({ scale: 1.1, tx: -20, ty: -10 }, 700, 200, 100, VIEWPORT) }, { scale: 1, tx: 0, ty: 0 });
});

test('fifty steps in stop at 8 and a zoom at the corner stays inside the bounds', () => {
  let state = zoom.resetZoom();
  for (let step = 0; step < 50; step += 1) state = zoom.computeWheelZoom(state, 999, 799, -1, VIEWPORT);
  assert.equal(state.scale, 8);
  assert.ok(state.tx <= 0 && state.tx >= 1000 - 8000, String(state.tx));
  assert.ok(state.ty <= 0 && state.ty >= 800 - 6400, String(state.ty));
  let corner = zoom.resetZoom();
  for (let step = 0; step < 5; step += 1) corner = zoom.computeWheelZoom(corner, 0, 0, -1, VIEWPORT);
  assert.deepEqual([corner.tx, corner.ty], [0, 0]);
});

test('panning moves by the pointer inside the bounds and clamps beyond them', () => {
  const start = { scale: 2, tx: -300, ty: -200 };
  assert.deepEqual({ ...zoom.computeDragPan(start, -30, -20, VIEWPORT) }, { scale: 2, tx: -330, ty: -220 });
  assert.deepEqual({ ...zoom.computeDragPan(start, -1e6, -1e6, VIEWPORT) }, { scale: 2, tx: -1000, ty: -800 });
  assert.deepEqual({ ...zoom.computeDragPan(start, 1e6, 1e6, VIEWPORT) }, { scale: 2, tx: 0, ty: 0 });
  assert.deepEqual({ ...zoom.computeDragPan(zoom.resetZoom(), -40, 25, VIEWPORT) }, { scale: 1, tx: 0, ty: 0 });
});
