'use strict';
// The page can word every code the program can raise: the program's sources are read and each
// code they hold must have a message in both languages. This fails the day the program raises a
// code that the catalogue lacks.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { codesInSource, programCodes, UPLOAD_CLIENT_CODES } = require('./program-codes.js');
const { WEB_DIR, loadPage } = require('./page-context.js');

const SRC_DIR = path.resolve(WEB_DIR, '..', 'src');

test('the finder takes codes and leaves lock names, file names and comments out', () => {
  const source = String.raw`
    // A comment naming "capture.not_raised" is no code.
    /* nor "camera.in_block_comment" */
    return fail(AppError("camera.busy").with_param("owner", owner).to_envelope());
    return fail(pipeline_error("pipeline.encode_failed", "x"));
    constexpr std::string_view kCancelledCode = "capture.cancelled";
    if (is_error_code(text, "capture.wait_timeout")) return;
    auto settings = std::make_shared<NamedMutex<std::uint64_t>>("sampling_devices.preparation_settings", 300);
    NamedMutex<Session> session_{"controlled_photo.session"};
    constexpr char kResultsLock[] = "controlled_photo.results";
    constexpr std::string_view kProgressComponent = "upload.progress";
    return state_poisoned_error("auto_exposure.preview_stream");
    AppError(kStatePoisonedCode).with_param("component", "upload.progress");
    const auto index = folder / "pipeline.json";
    const char quote = '"'; const auto million = 1'000'000;
    const char* json = R"({"code":"camera.in_raw_string"})";
    std::string envelope = AppError("upload." + std::to_string(code)).to_envelope();
    log_line("info", "CaptureWorkflow: mode='video.x'");
    const auto unrelated = "camera_manager.device_map";
  `;
  const found = [...codesInSource(source).keys()].sort();
  assert.deepEqual(found, [...UPLOAD_CLIENT_CODES, 'camera.busy', 'capture.cancelled', 'capture.wait_timeout',
    'pipeline.encode_failed'].sort());
});

test('every code the program can raise has a message in both languages', () => {
  const codes = programCodes(SRC_DIR);
  // The finder reads the program: the shell's own codes are there.
  for (const code of ['bridge.call_failed', 'internal.state_poisoned', 'app.unsupported_url_scheme']) {
    assert.ok(codes.has(code), `${code} not found below ${SRC_DIR}`);
  }
  const pages = [loadPage({ language: 'zh-CN' }), loadPage({ language: 'en-US' })];
  const missing = [];
  for (const [code, where] of codes) {
    if (pages.some((page) => !page.AppI18n.hasCode(code) || page.AppI18n.error(code, {}) === '')) missing.push(`${code} (${where})`);
  }
  assert.equal(missing.length, 0, 'the page has no message for these codes of the program:\n  ' + missing.join('\n  '));
});
