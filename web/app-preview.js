// The preview: frames read from the program as they arrive, drawn on the page or streamed live,
// and zoom and pan of the picture.

// ---- Frames from the program ------------------------------------------------------------------

// The capture_frame record is JSON whose data is an array of numbers: six million of them for a
// 1920x1080 colour frame. JSON.parse would make each a value of its own, and collecting the whole
// answer before reading it costs the browser more than the transfer itself; so the page reads the
// answer as it arrives, the numbers straight into a byte array and the rows, as they complete, into
// the canvas's pixels, while JSON.parse reads only the few other keys. An answer that does not
// start as the program's record is parsed whole, as any answer; one that does must be the record
// exactly, or it is refused with a clear error.
const FRAME_DATA_KEY = Uint8Array.from('"data":[', (c) => c.charCodeAt(0));
const FRAME_HEAD_LIMIT = 64 * 1024;
const FRAME_TAIL_LIMIT = 64 * 1024;
const FRAME_READ_BYTES = 512 * 1024;
const FRAME_TEXT = typeof TextDecoder === 'function' ? new TextDecoder() : null;
// The pixels the reader drew for its record, taken by frameToImageData.
const FRAME_IMAGES = new WeakMap();
// The memory of the last frame's data and pixels, used again for the next frame: fresh memory
// costs the browser more per megabyte than reading the record. So a frame's data and pixels hold
// until the page reads or converts its next frame.
const frameMemory = { data: null, pixels: null };

function reusedFrameMemory(name, Type, length) {
  let buffer = frameMemory[name];
  if (!buffer || buffer.byteLength < length) {
    buffer = new ArrayBuffer(length);
    frameMemory[name] = buffer;
  }
  return new Type(buffer, 0, length);
}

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

function frameRecordError(message) {
  return new Error('Unreadable frame record: ' + message);
}

// The canvas's pixels of rows [from, to) of a frame: one RGBA pixel per source pixel at row
// offset y x step and column offset x x channels; grey for one channel, B,G,R for three, and
// alpha from the fourth byte for four. A loop per channel count, none of them branching per pixel.
function frameRowsToPixels(data, { width, step, channels }, pixels, from, to) {
  for (let y = from; y < to; y += 1) {
    let at = y * step;
    let out = y * width * 4;
    const end = out + width * 4;
    if (channels === 1) {
      for (; out < end; out += 4, at += 1) {
        const grey = data[at];
        pixels[out] = grey;
        pixels[out + 1] = grey;
        pixels[out + 2] = grey;
        pixels[out + 3] = 255;
      }
    } else if (channels === 3) {
      for (; out < end; out += 4, at += 3) {
        pixels[out] = data[at + 2];
        pixels[out + 1] = data[at + 1];
        pixels[out + 2] = data[at];
        pixels[out + 3] = 255;
      }
    } else {
      for (; out < end; out += 4, at += 4) {
        pixels[out] = data[at + 2];
        pixels[out + 1] = data[at + 1];
        pixels[out + 2] = data[at];
        pixels[out + 3] = data[at + 3];
      }
    }
  }
}

// The sizes of a frame the canvas can show, or null.
function drawableFrame(record) {
  const sizes = { width: Number(record.width), height: Number(record.height), channels: Number(record.channels), step: Number(record.step) };
  if (![1, 3, 4].includes(sizes.channels) || !Number.isSafeInteger(sizes.width) || !Number.isSafeInteger(sizes.height)
    || sizes.width <= 0 || sizes.height <= 0 || sizes.width * sizes.channels > sizes.step) return null;
  return sizes;
}

// Reads one capture_frame answer from its byte chunks: push(chunk) as they come (false once the
// record is known to be broken: the rest need not be read), then finish() gives the record, its data a Uint8Array when the text is as the program writes it. A chunk is
// read at once and not kept: its buffer may be filled again with the next one.
function frameRecordReader() {
  let mode = 'head';  // head: before the data's numbers; data; tail: after them; whole: any answer
  let headBytes = new Uint8Array(0);
  let head = '';  // the text before the data's numbers
  let chunks = [];  // the whole answer, or the tail after the data
  let kept = 0;
  let failure = '';
  let offset = 0;  // of the chunk being read, in the answer
  let data = null;  // the record's bytes, sized from the head
  let written = 0;
  let value = 0;
  let digits = 0;
  let frame = null;  // the sizes, when the canvas can show the frame
  let pixels = null;
  let rowsDrawn = 0;

  function fail(message) {
    mode = 'failed';
    failure = message;
  }

  // The numbers of the data array in bytes[from..]; what follows the closing bracket is tail.
  // The loop keeps its state in locals (a frame is millions of numbers).
  function readNumbers(bytes, from) {
    const out = data;
    const size = out.length;
    const end = bytes.length;
    let count = written;
    let number = value;
    let width = digits;
    let at = from;
    let error = '';
    // The numbers the program writes, each with its comma, a whole number per step; anything else
    // (a bracket, a chunk's end, a fault) goes to the byte-by-byte loop below.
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
          error = 'a number with a leading zero';
          break;
        }
        number = number * 10 + code - 48;
        width += 1;
        if (number > 255) {
          error = 'a number that is not a byte';
          break;
        }
      } else if (code === 44 || code === 93) {
        if (width === 0) {
          if (code === 44 || count > 0) {
            error = 'a missing number';
            break;
          }
        } else if (count >= size) {
          error = `more data than height x step (${size} bytes)`;
          break;
        } else {
          out[count] = number;
          count += 1;
        }
        number = 0;
        width = 0;
        if (code === 93) {
          if (count !== size) {
            error = `${count} bytes of data where height x step is ${size}`;
            break;
          }
          mode = 'tail';
          keepTail(bytes.subarray(at + 1));
          break;
        }
      } else {
        error = `"${String.fromCharCode(code)}" among the data's numbers`;
        break;
      }
    }
    written = count;
    value = number;
    digits = width;
    if (error) fail(`${error} at byte ${offset + at}`);
  }

  function keepTail(bytes) {
    kept += bytes.length;
    if (kept > FRAME_TAIL_LIMIT) fail(`more than ${FRAME_TAIL_LIMIT} bytes after the data`);
    else if (bytes.length > 0) chunks.push(bytes.slice());
  }

  function drawRows() {
    const rows = Math.min(frame.height, Math.floor(written / frame.step));
    if (rows <= rowsDrawn) return;
    frameRowsToPixels(data, frame, pixels, rowsDrawn, rows);
    rowsDrawn = rows;
  }

  // The head is complete once the data's key is in it; its sizes give the data's length.
  function readHead(bytes) {
    const key = findBytes(bytes, FRAME_DATA_KEY);
    if (key === -1) {
      if (bytes.length > FRAME_HEAD_LIMIT) readWhole(bytes);
      return;
    }
    head = bytesToText(bytes.subarray(0, key));
    let sizes = null;
    try {
      sizes = JSON.parse(head + '"data":null}');
    } catch (_) {
      sizes = null;
    }
    if (!sizes || !Number.isSafeInteger(sizes.height) || !Number.isSafeInteger(sizes.step) || sizes.height < 0 || sizes.step < 0
      || sizes.height * sizes.step > 0x7fffffff) {
      readWhole(bytes);
      return;
    }
    mode = 'data';
    data = reusedFrameMemory('data', Uint8Array, sizes.height * sizes.step);
    frame = drawableFrame(sizes);
    if (frame && data.length > 0) pixels = reusedFrameMemory('pixels', Uint8ClampedArray, frame.width * frame.height * 4);
    readNumbers(bytes, key + FRAME_DATA_KEY.length);
  }

  function readWhole(bytes) {
    mode = 'whole';
    chunks = [bytes.slice()];
  }

  function push(chunk) {
    const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    if (mode === 'data') {
      readNumbers(bytes, 0);
    } else if (mode === 'tail') {
      keepTail(bytes);
    } else if (mode === 'whole') {
      chunks.push(bytes.slice());
    } else if (mode === 'head') {
      // The head so far is read again from its start, so its positions count from 0.
      headBytes = joinBytes([headBytes, bytes]);
      offset = 0;
      readHead(headBytes);
      offset = headBytes.length - bytes.length;
    }
    offset += bytes.length;
    if (mode === 'failed') return false;
    if (pixels) drawRows();
    return true;
  }

  function finish() {
    if (mode === 'failed') throw frameRecordError(failure);
    if (mode === 'data') throw frameRecordError(`the answer ended after ${written} of ${data.length} bytes of data`);
    if (mode === 'tail') {
      let record = null;
      try {
        record = JSON.parse(head + '"data":null' + bytesToText(joinBytes(chunks)));
      } catch (_) {
        record = null;
      }
      if (!record || typeof record !== 'object') throw frameRecordError('the text after the data is not the rest of the record');
      record.data = data;
      if (pixels && rowsDrawn === frame.height && ['width', 'height', 'channels', 'step'].every((key) => Number(record[key]) === frame[key])) {
        FRAME_IMAGES.set(record, { width: frame.width, height: frame.height, data: pixels });
      }
      return record;
    }
    const text = bytesToText(mode === 'whole' ? joinBytes(chunks) : headBytes);
    return text === '' ? null : JSON.parse(text);
  }

  return { push, finish };
}

function readFrameRecord(bytes) {
  const reader = frameRecordReader();
  reader.push(bytes);
  return reader.finish();
}

// Reads a stream of the answer's bytes. A byte stream is read into one buffer, filled again for
// every chunk: fresh memory for each of the record's megabytes costs the browser more than
// reading them.
async function readFrameStream(stream) {
  const reader = frameRecordReader();
  let bytes = null;
  try {
    bytes = stream.getReader({ mode: 'byob' });
  } catch (_) {
    bytes = null;
  }
  if (bytes) {
    let buffer = new ArrayBuffer(FRAME_READ_BYTES);
    for (;;) {
      const { done, value } = await bytes.read(new Uint8Array(buffer));
      if (done) break;
      if (!reader.push(value)) {
        await bytes.cancel().catch(() => {});
        break;
      }
      buffer = value.buffer;
    }
  } else {
    const chunks = stream.getReader();
    for (;;) {
      const { done, value } = await chunks.read();
      if (done) break;
      if (!reader.push(value)) {
        await chunks.cancel().catch(() => {});
        break;
      }
    }
  }
  return reader.finish();
}

// One frame of the camera: read as it arrives where the program's bridge streams answers, else
// the record as every command answers.
async function fetchCameraFrame(deviceId) {
  if (!programStreamsAnswers()) return vrexCamera.captureFrame(deviceId);
  return readFrameStream(await invokeStream('capture_frame', { deviceId }));
}

// A frame taken and dropped (the warm-up before a fresh one): once the program answers, its text
// is not read at all.
async function discardCameraFrame(deviceId) {
  if (!programStreamsAnswers()) return vrexCamera.captureFrame(deviceId);
  const stream = await invokeStream('capture_frame', { deviceId });
  return stream.cancel().catch(() => {});
}

// ---- The preview on the page: drawn frames and the live stream -----------------------------------

function frameToImageData(frame) {
  const drawn = FRAME_IMAGES.get(frame);
  if (drawn) return drawn;
  const channels = Number(frame.channels);
  if (![1, 3, 4].includes(channels)) throw new Error('Unsupported preview channels: ' + frame.channels);
  const sizes = { width: Number(frame.width), height: Number(frame.height), step: Number(frame.step), channels };
  const pixels = reusedFrameMemory('pixels', Uint8ClampedArray, sizes.width * sizes.height * 4);
  frameRowsToPixels(frame.data || [], sizes, pixels, 0, sizes.height);
  return { width: sizes.width, height: sizes.height, data: pixels };
}

function showPreviewCanvas({ clearImage }) {
  if (els.previewCanvas) els.previewCanvas.classList.remove('hidden');
  if (clearImage && els.previewImage) {
    els.previewImage.removeAttribute('src');
    els.previewImage.classList.add('hidden');
  }
  if (clearImage && els.frameInfo) els.frameInfo.textContent = state.lastFrameLine;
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
    state.lastFrameLine = `${frame.width} x ${frame.height} | ch=${frame.channels} | step=${frame.step} | ts=${frame.timestamp_us}`;
    if (els.frameInfo) els.frameInfo.textContent = state.lastFrameLine;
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

const LIVE_PREVIEW_STARTED_TEXT = '实时预览已启动';
const LIVE_PREVIEW_STOPPED_TEXT = '实时预览已停止';

// The camera whose live preview was stopped because the camera was lost, to start again when it
// is back; null when none waits.
let livePreviewAwaitingDeviceId = null;

function livePreviewAwaitsCamera(deviceId) {
  return deviceId !== null && deviceId !== undefined && livePreviewAwaitingDeviceId === deviceId;
}

// A lost camera sends no frames: its live preview is stopped, so that the program stops asking the
// camera for them and the buttons show that no live view runs, and it comes back with the camera.
async function stopLivePreviewOfLostCamera(deviceId) {
  if (!state.previewStreamActive || deviceId !== state.selectedDeviceId) return;
  await stopLivePreview({ clearImage: false });
  livePreviewAwaitingDeviceId = deviceId;
  updateCameraControls();
}

// True when the camera's live preview was started again (which reopens the camera).
async function resumeLivePreviewOfReturnedCamera(deviceId) {
  if (!livePreviewAwaitsCamera(deviceId)) return false;
  livePreviewAwaitingDeviceId = null;
  if (deviceId !== state.selectedDeviceId || isCameraBusy()) return false;
  try {
    return (await startLivePreview(deviceId)) !== null;
  } catch (error) {
    log('Live preview after the camera came back failed: ' + getErrorMessage(error));
    return false;
  }
}

// The live preview's start while it waits for the program, or null. The program gives the camera
// to the stream as soon as the start reaches it, whatever the page shows meanwhile: a stop waits for
// the start, which then stops the stream it got, so that the camera is free once the stop is done.
let livePreviewStarting = null;

async function startLivePreview(deviceId = state.selectedDeviceId) {
  if (!deviceId || isAnyCaptureRunning() || state.autoExposureBusy) return null;
  await stopLivePreview({ clearImage: false });
  const starting = requestLivePreview(deviceId);
  livePreviewStarting = starting;
  try {
    return await starting;
  } finally {
    if (livePreviewStarting === starting) livePreviewStarting = null;
  }
}

// The stream the program starts, shown; a stream answered after a stop, or for a camera no longer
// current, is stopped again and never shown.
async function requestLivePreview(deviceId) {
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
  setPreviewStream(String(record.url || ''));
  if (els.previewImage) {
    els.previewImage.src = state.previewStreamUrl;
    els.previewImage.classList.remove('hidden');
  }
  if (els.previewCanvas) els.previewCanvas.classList.add('hidden');
  if (els.frameInfo) els.frameInfo.textContent = `实时预览 | ${shown(record.fps)} FPS | JPEG q=${shown(record.jpegQuality)}`;
  updateCameraControls();
  updateStatus(LIVE_PREVIEW_STARTED_TEXT);
  // The stream's path is its key: the log gets the port only.
  log('Live preview started on port ' + shown(record.port));
  return record;
}

// The page shows the live preview stopped; false when it showed none.
function showLivePreviewStopped({ clearImage }) {
  if (!state.previewStreamActive && !state.previewStreamUrl) {
    if (clearImage) showPreviewCanvas({ clearImage });
    return false;
  }
  clearPreviewStream();
  // Without clearImage the last streamed picture stays until a frame or a new stream replaces it;
  // the frame line says which picture is shown, no longer the stream's rate.
  if (clearImage) showPreviewCanvas({ clearImage });
  else if (els.frameInfo) els.frameInfo.textContent = LIVE_PREVIEW_STOPPED_TEXT;
  updatePreviewTitle();
  // Whatever stopped it (a capture, auto exposure, a camera action), a status line that says the
  // preview runs says now that it stopped.
  moveStatusOn(LIVE_PREVIEW_STARTED_TEXT, LIVE_PREVIEW_STOPPED_TEXT);
  return true;
}

async function stopLivePreview({ clearImage = true } = {}) {
  state.previewRequestEpoch += 1;
  livePreviewAwaitingDeviceId = null;
  if (livePreviewStarting) await livePreviewStarting.catch(() => {});
  if (!showLivePreviewStopped({ clearImage })) return;
  try {
    await vrexCamera.stopPreviewStream();
  } catch (error) {
    log('Stop live preview failed: ' + getErrorMessage(error));
  }
  updateCameraControls();
}

function previewStreamPort() {
  const match = /^https?:\/\/[^/]*:(\d+)\//.exec(state.previewStreamUrl);
  return match ? Number(match[1]) : NaN;
}

// The program tells every page when a live preview stops, whoever stopped it (another page entering
// the workspace, a capture started there): the page that shows that stream shows it stopped, rather
// than a frozen picture under "live".
function onLivePreviewStopped(payload) {
  if (!state.previewStreamActive || previewStreamPort() !== Number(payload.port)) return;
  log('The live preview was stopped in the program: ' + String(payload.reason || ''));
  livePreviewAwaitingDeviceId = null;
  showLivePreviewStopped({ clearImage: false });
  updateCameraControls();
}

// The program's live preview outlives the page that started it (a page loaded again, or closed,
// leaves it running, and its stream holds the camera for good), and belongs to the workspace of the
// entry that started it. A page that shows no live preview stops the one the program runs, whichever
// page shows it, so that its cameras are free: when it enters the workspace (which makes the
// workspace its own: a page that showed the preview shows it stopped), and when its camera is
// refused as held by the live preview.
async function stopProgramLivePreview(why) {
  if (state.previewStreamActive) return;
  log('Stopping the program\'s live preview, whichever page shows it: ' + why);
  try {
    await vrexCamera.stopPreviewStream();
  } catch (error) {
    log('Stop live preview failed: ' + getErrorMessage(error));
  }
}

function heldByLivePreview(error) {
  const envelope = readErrorEnvelope(rawErrorMessage(error));
  return envelope !== null && envelope.code === CAMERA_BUSY_CODE && envelope.params.owner === 'preview';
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
