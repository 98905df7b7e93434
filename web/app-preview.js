// The preview: frames read from the program as they arrive, drawn on the page or streamed live,
// and zoom and pan of the picture.

// ---- Frames from the program ------------------------------------------------------------------

// The capture_frame record is JSON whose data is an array of numbers: six million of them for a
// 1920x1080 colour frame. JSON.parse would make each a value of its own, and collecting the whole
// answer before reading it costs the browser more than the transfer itself; so the page reads the
// answer as it arrives, the numbers straight into a byte array, and JSON.parse reads only the few
// other keys. A text this reading does not recognise is parsed whole, as any answer.
const FRAME_DATA_KEY = Uint8Array.from('"data":[', (c) => c.charCodeAt(0));
const FRAME_HEAD_LIMIT = 64 * 1024;
const FRAME_TEXT = typeof TextDecoder === 'function' ? new TextDecoder() : null;

function bytesToText(bytes) {
  if (FRAME_TEXT) return FRAME_TEXT.decode(bytes);
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  return decodeURIComponent(escape(text));
}

function joinBytes(chunks) {
  const length = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const out = new Uint8Array(length);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

function findBytes(bytes, pattern) {
  for (let at = bytes.indexOf(pattern[0]); at !== -1 && at + pattern.length <= bytes.length; at = bytes.indexOf(pattern[0], at + 1)) {
    let index = 1;
    while (index < pattern.length && bytes[at + index] === pattern[index]) index += 1;
    if (index === pattern.length) return at;
  }
  return -1;
}

// Reads one capture_frame answer from its byte chunks: push(chunk) as they come, then finish()
// gives the record, its data a Uint8Array when the text is as the program writes it.
function frameRecordReader() {
  const chunks = [];
  let head = null;  // the text before the data's numbers, once found
  let headBytes = new Uint8Array(0);
  let data = null;  // the record's bytes, sized from the head
  let written = 0;
  let value = 0;
  let digits = 0;
  let tail = null;  // chunks after the closing bracket
  let failed = false;

  // The numbers of the data array in bytes[from..]; the rest after the closing bracket is tail.
  // The loop keeps its state in locals (a frame is millions of numbers).
  function readNumbers(bytes, from) {
    const out = data;
    const size = out.length;
    const end = bytes.length;
    let count = written;
    let number = value;
    let width = digits;
    let ok = true;
    let at = from;
    // The numbers the program writes, each with its comma, a whole number per step; anything else
    // (a bracket, a chunk's end) goes to the byte-by-byte loop below.
    if (width === 0) {
      const last = end - 4;
      while (at <= last && count < size) {
        const first = bytes[at] - 48;
        if (first < 0 || first > 9) break;
        const second = bytes[at + 1];
        if (second === 44) {
          out[count] = first;
          count += 1;
          at += 2;
          continue;
        }
        const tens = second - 48;
        if (tens < 0 || tens > 9 || first === 0) break;
        const third = bytes[at + 2];
        if (third === 44) {
          out[count] = first * 10 + tens;
          count += 1;
          at += 3;
          continue;
        }
        const ones = third - 48;
        const whole = first * 100 + tens * 10 + ones;
        if (ones < 0 || ones > 9 || bytes[at + 3] !== 44 || whole > 255) break;
        out[count] = whole;
        count += 1;
        at += 4;
      }
    }
    for (; at < end; at += 1) {
      const code = bytes[at];
      if (code >= 48 && code <= 57) {
        if (width > 0 && number === 0) {
          ok = false;  // a leading zero
          break;
        }
        number = number * 10 + code - 48;
        width += 1;
        if (width > 3) {
          ok = false;
          break;
        }
      } else if (code === 44) {
        if (width === 0 || number > 255 || count >= size) {
          ok = false;
          break;
        }
        out[count] = number;
        count += 1;
        number = 0;
        width = 0;
      } else if (code === 93) {
        if (width > 0) {
          if (number > 255 || count >= size) {
            ok = false;
            break;
          }
          out[count] = number;
          count += 1;
        } else if (count > 0) {
          ok = false;  // a comma before the bracket
          break;
        }
        tail = [bytes.subarray(at + 1)];
        number = 0;
        width = 0;
        break;
      } else {
        ok = false;
        break;
      }
    }
    written = count;
    value = number;
    digits = width;
    return ok;
  }

  function startData(bytes) {
    const key = findBytes(bytes, FRAME_DATA_KEY);
    if (key === -1) return bytes.length <= FRAME_HEAD_LIMIT;
    head = bytesToText(bytes.subarray(0, key));
    let sizes = null;
    try {
      sizes = JSON.parse(head + '"data":null}');
    } catch (_) {
      sizes = null;
    }
    if (!sizes || !Number.isSafeInteger(sizes.height) || !Number.isSafeInteger(sizes.step) || sizes.height < 0 || sizes.step < 0
      || sizes.height * sizes.step > 0x7fffffff) return false;
    data = new Uint8Array(sizes.height * sizes.step);
    return readNumbers(bytes, key + FRAME_DATA_KEY.length);
  }

  function push(chunk) {
    const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    chunks.push(bytes);
    if (failed) return;
    if (tail) {
      tail.push(bytes);
    } else if (data) {
      failed = !readNumbers(bytes, 0);
    } else {
      headBytes = joinBytes([headBytes, bytes]);
      failed = !startData(headBytes);
    }
  }

  function finish() {
    if (!failed && tail && written === data.length) {
      try {
        const record = JSON.parse(head + '"data":null' + bytesToText(joinBytes(tail)));
        if (record && typeof record === 'object') {
          record.data = data;
          return record;
        }
      } catch (_) {
        // Not the program's record after all: read whole below.
      }
    }
    const text = bytesToText(joinBytes(chunks));
    return text === '' ? null : JSON.parse(text);
  }

  return { push, finish };
}

function readFrameRecord(bytes) {
  const reader = frameRecordReader();
  reader.push(bytes);
  return reader.finish();
}

async function readFrameStream(stream) {
  const reader = frameRecordReader();
  const chunks = stream.getReader();
  for (;;) {
    const { done, value } = await chunks.read();
    if (done) break;
    reader.push(value);
  }
  return reader.finish();
}

// One frame of the camera: read as it arrives where the program's bridge streams answers, else
// the record as every command answers.
async function fetchCameraFrame(deviceId) {
  const entry = frameworkEntry();
  const core = entry && entry.core;
  if (!core || typeof core.invokeStream !== 'function') return vrexCamera.captureFrame(deviceId);
  return readFrameStream(await core.invokeStream('capture_frame', { deviceId }));
}

// A frame taken and dropped (the warm-up before a fresh one): once the program answers, its text
// is not read at all.
async function discardCameraFrame(deviceId) {
  const entry = frameworkEntry();
  const core = entry && entry.core;
  if (!core || typeof core.invokeStream !== 'function') return vrexCamera.captureFrame(deviceId);
  const stream = await core.invokeStream('capture_frame', { deviceId });
  return stream.cancel().catch(() => {});
}

// ---- The preview on the page: drawn frames and the live stream -----------------------------------

function frameToImageData(frame) {
  const width = Number(frame.width);
  const height = Number(frame.height);
  const channels = Number(frame.channels);
  const step = Number(frame.step);
  const data = frame.data || [];
  if (![1, 3, 4].includes(channels)) throw new Error('Unsupported preview channels: ' + frame.channels);
  const pixels = new Uint8ClampedArray(width * height * 4);
  let out = 0;
  for (let y = 0; y < height; y += 1) {
    let at = y * step;
    for (let x = 0; x < width; x += 1, at += channels, out += 4) {
      if (channels === 1) {
        pixels[out] = pixels[out + 1] = pixels[out + 2] = data[at];
        pixels[out + 3] = 255;
      } else {
        pixels[out] = data[at + 2];
        pixels[out + 1] = data[at + 1];
        pixels[out + 2] = data[at];
        pixels[out + 3] = channels === 4 ? data[at + 3] : 255;
      }
    }
  }
  return { width, height, data: pixels };
}

function showPreviewCanvas({ clearImage }) {
  if (els.previewCanvas) els.previewCanvas.classList.remove('hidden');
  if (clearImage && els.previewImage) {
    els.previewImage.removeAttribute('src');
    els.previewImage.classList.add('hidden');
  }
}

function drawPreviewFrame(frame, image) {
  const canvas = els.previewCanvas;
  if (!canvas || !els.previewContext) return;
  if (canvas.width !== image.width) canvas.width = image.width;
  if (canvas.height !== image.height) canvas.height = image.height;
  els.previewContext.putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
  if (els.previewImage) els.previewImage.classList.add('hidden');
  canvas.classList.remove('hidden');
}

async function pauseLivePreviewForFrame() {
  if (!state.previewStreamActive) return false;
  await stopLivePreview({ clearImage: false });
  return true;
}

async function captureLatestFrame({ updateStatusText = true, logFrame = true, resumePreview = true, discardFrames = 0, deviceIdOverride = null } = {}) {
  if (state.frameBusy) throw new Error(FRAME_BUSY_TEXT);
  const paused = resumePreview ? await pauseLivePreviewForFrame() : false;
  // Connecting takes a frame of its own, so it runs before the busy flag is taken.
  const override = deviceIdOverride === null || deviceIdOverride === undefined ? '' : String(deviceIdOverride).trim();
  let deviceId = override;
  try {
    if (!deviceId) deviceId = await ensureConnected();
    if (state.frameBusy) throw new Error(FRAME_BUSY_TEXT);
    state.frameBusy = true;
    updateCameraControls();
    const discards = typeof discardFrames === 'number' && Number.isFinite(discardFrames) ? discardFrames : 0;
    for (let index = 0; index < discards; index += 1) await discardCameraFrame(deviceId);
    const frame = await fetchCameraFrame(deviceId);
    const image = frameToImageData(frame);
    drawPreviewFrame(frame, image);
    if (els.frameInfo) {
      els.frameInfo.textContent = `${frame.width} x ${frame.height} | ch=${frame.channels} | step=${frame.step} | ts=${frame.timestamp_us}`;
    }
    if (updateStatusText) updateStatus('画面已刷新');
    if (logFrame) {
      const bytes = frame.data ? frame.data.length : 0;
      log(`Latest frame: ${frame.width}x${frame.height}, channels=${frame.channels}, step=${frame.step}, bytes=${bytes}`);
    }
    return frame;
  } finally {
    state.frameBusy = false;
    updateCameraControls();
    if (paused && isDeviceConnected(state.selectedDeviceId)) startLivePreview();
  }
}

async function captureLatestFrameWithRetry({ retries = FRAME_RETRIES, delayMs = FRAME_RETRY_DELAY_MS, context = 'capture frame', resumePreview = true, discardFrames = 0, deviceIdOverride = null } = {}) {
  let attempts = 0;
  for (;;) {
    attempts += 1;
    try {
      return await captureLatestFrame({ resumePreview, discardFrames, deviceIdOverride });
    } catch (error) {
      if (attempts > retries || !isTransientFrameCaptureError(error)) {
        // The last failure stays with it, for whoever shows the operator why.
        throw new Error(`${context} failed after ${attempts} attempt(s): ${getErrorMessage(error)}`, { cause: error });
      }
      await sleep(delayMs);
    }
  }
}

async function startLivePreview(deviceId = state.selectedDeviceId) {
  if (!deviceId || isAnyCaptureRunning() || state.autoExposureBusy) return null;
  await stopLivePreview({ clearImage: false });
  state.previewRequestEpoch += 1;
  const epoch = state.previewRequestEpoch;
  const info = await vrexCamera.startPreviewStream(deviceId);
  if (epoch !== state.previewRequestEpoch || deviceId !== state.selectedDeviceId) {
    try {
      await vrexCamera.stopPreviewStream();
    } catch (_) {
      // The late stream is gone either way.
    }
    return null;
  }
  const record = info && typeof info === 'object' ? info : {};
  const shown = (value) => (value === undefined || value === null || value === '' ? '-' : value);
  state.previewStreamUrl = String(record.url || '');
  state.previewStreamActive = true;
  state.isCapturing = true;
  if (els.previewImage) {
    els.previewImage.src = state.previewStreamUrl;
    els.previewImage.classList.remove('hidden');
  }
  if (els.previewCanvas) els.previewCanvas.classList.add('hidden');
  if (els.frameInfo) els.frameInfo.textContent = `实时预览 | ${shown(record.fps)} FPS | JPEG q=${shown(record.jpegQuality)}`;
  updateCameraControls();
  updateStatus('实时预览已启动');
  // The stream's path is its key: the log gets the port only.
  log('Live preview started on port ' + shown(record.port));
  return record;
}

async function stopLivePreview({ clearImage = true } = {}) {
  state.previewRequestEpoch += 1;
  if (!state.previewStreamActive && !state.previewStreamUrl) {
    if (clearImage) showPreviewCanvas({ clearImage });
    return;
  }
  state.previewStreamActive = false;
  state.previewStreamUrl = '';
  state.isCapturing = false;
  // Without clearImage the last streamed picture stays until a frame or a new stream replaces it.
  if (clearImage) showPreviewCanvas({ clearImage });
  updatePreviewTitle();
  try {
    await vrexCamera.stopPreviewStream();
  } catch (error) {
    log('Stop live preview failed: ' + getErrorMessage(error));
  }
  updateCameraControls();
}

// ---- Preview zoom and pan ---------------------------------------------------------------------

let previewZoomState = { scale: 1, tx: 0, ty: 0 };
let previewPan = null;

function previewViewport() {
  const stage = els.previewStage;
  return { width: stage ? stage.clientWidth : 0, height: stage ? stage.clientHeight : 0 };
}

function applyPreviewZoom() {
  const zoomed = previewZoomState.scale > 1;
  const transform = zoomed ? `translate(${previewZoomState.tx}px, ${previewZoomState.ty}px) scale(${previewZoomState.scale})` : '';
  for (const media of [els.previewImage, els.previewCanvas]) if (media) media.style.transform = transform;
  if (els.previewStage) els.previewStage.classList.toggle('zoomed', zoomed);
  if (els.previewZoomHud) {
    els.previewZoomHud.textContent = previewZoomState.scale.toFixed(1) + 'x';
    els.previewZoomHud.classList.toggle('hidden', !zoomed);
  }
}

function bindPreviewZoomEvents() {
  const stage = els.previewStage;
  if (!stage) return;
  stage.addEventListener('wheel', (event) => {
    event.preventDefault();
    const bounds = stage.getBoundingClientRect();
    previewZoomState = previewZoom.computeWheelZoom(previewZoomState, event.clientX - bounds.left, event.clientY - bounds.top,
      event.deltaY, previewViewport());
    applyPreviewZoom();
  }, { passive: false });
  stage.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || previewZoomState.scale <= 1) return;
    previewPan = { pointerId: event.pointerId, x: event.clientX, y: event.clientY };
    stage.classList.add('panning');
    try {
      stage.setPointerCapture(event.pointerId);
    } catch (_) {
      // Panning still works while the pointer stays over the stage.
    }
  });
  stage.addEventListener('pointermove', (event) => {
    if (!previewPan || event.pointerId !== previewPan.pointerId) return;
    previewZoomState = previewZoom.computeDragPan(previewZoomState, event.clientX - previewPan.x, event.clientY - previewPan.y,
      previewViewport());
    previewPan.x = event.clientX;
    previewPan.y = event.clientY;
    applyPreviewZoom();
  });
  const endPan = () => {
    previewPan = null;
    stage.classList.remove('panning');
  };
  stage.addEventListener('pointerup', endPan);
  stage.addEventListener('pointercancel', endPan);
  stage.addEventListener('dblclick', () => {
    previewZoomState = previewZoom.resetZoom();
    applyPreviewZoom();
  });
}
