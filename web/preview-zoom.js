// Zoom and pan of the preview stage. The state is {scale, tx, ty}: the content is drawn translated
// by (tx, ty) stage pixels and scaled about the top left corner, so with a scale above 1 both
// translations lie in [viewport - viewport * scale, 0] and no gap ever shows at an edge. Pure;
// published as the global `previewZoom`.
(function (global) {
  'use strict';

  const PREVIEW_ZOOM_MIN_SCALE = 1;
  const PREVIEW_ZOOM_MAX_SCALE = 8;
  const PREVIEW_ZOOM_STEP = 1.2;

  function resetZoom() {
    return { scale: 1, tx: 0, ty: 0 };
  }

  function finiteOr(value, fallback) {
    const number = Number(value);
    return Number.isFinite(number) ? number : fallback;
  }

  function clampAxis(value, extent, scale) {
    const low = extent - extent * scale;
    return Math.min(0, Math.max(low, finiteOr(value, 0)));
  }

  function clampZoomState(scale, tx, ty, viewport) {
    const level = Math.min(PREVIEW_ZOOM_MAX_SCALE, finiteOr(scale, 1));
    if (!(level > PREVIEW_ZOOM_MIN_SCALE)) return resetZoom();
    const width = finiteOr(viewport && viewport.width, 0);
    const height = finiteOr(viewport && viewport.height, 0);
    return { scale: level, tx: clampAxis(tx, width, level), ty: clampAxis(ty, height, level) };
  }

  function computeWheelZoom(state, cursorX, cursorY, deltaY, viewport) {
    const current = clampZoomState(state && state.scale, state && state.tx, state && state.ty, viewport);
    const factor = deltaY < 0 ? PREVIEW_ZOOM_STEP : 1 / PREVIEW_ZOOM_STEP;
    const scale = Math.min(PREVIEW_ZOOM_MAX_SCALE, Math.max(PREVIEW_ZOOM_MIN_SCALE, current.scale * factor));
    // The content point under the cursor stays under it.
    const contentX = (cursorX - current.tx) / current.scale;
    const contentY = (cursorY - current.ty) / current.scale;
    return clampZoomState(scale, cursorX - contentX * scale, cursorY - contentY * scale, viewport);
  }

  function computeDragPan(state, dx, dy, viewport) {
    const current = clampZoomState(state && state.scale, state && state.tx, state && state.ty, viewport);
    return clampZoomState(current.scale, current.tx + finiteOr(dx, 0), current.ty + finiteOr(dy, 0), viewport);
  }

  global.previewZoom = Object.freeze({
    PREVIEW_ZOOM_MIN_SCALE,
    PREVIEW_ZOOM_MAX_SCALE,
    PREVIEW_ZOOM_STEP,
    resetZoom,
    clampZoomState,
    computeWheelZoom,
    computeDragPan,
  });
})(typeof window !== 'undefined' ? window : globalThis);
