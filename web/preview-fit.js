// The contain fit of the preview: the largest rectangle of the source's aspect that fits the
// target, centred. Pure; published as a global of the page.
(function (global) {
  'use strict';

  function calculateContainRect(sourceWidth, sourceHeight, targetWidth, targetHeight) {
    const scale = Math.min(targetWidth / sourceWidth, targetHeight / sourceHeight);
    const width = sourceWidth * scale;
    const height = sourceHeight * scale;
    return { x: (targetWidth - width) / 2, y: (targetHeight - height) / 2, width, height };
  }

  global.calculateContainRect = calculateContainRect;
})(typeof window !== 'undefined' ? window : globalThis);
