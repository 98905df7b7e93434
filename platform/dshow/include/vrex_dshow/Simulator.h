// The simulated video-input devices behind the DirectShow layer, and how tests and operators steer
// them.
//
// Devices come from a scenario: a JSON document named by the environment variable
// VREX_DSHOW_SCENARIO (read at the first enumeration), or handed over by loadScenario. Without a
// scenario there are no devices. A scenario looks like
//
//   {"devices": [{
//      "id": "front",                      steering key; defaults to the name
//      "name": "Dunmore HD Webcam",        FriendlyName; null or absent: the device has none
//      "path": "\\\\?\\usb#vid_1d6b&...",  DevicePath; absent: none, null: a null text, a number: not text
//      "property_bag": true,               false: its property store cannot be opened
//      "plugged": true,
//      "formats": [{"width": 640, "height": 480, "fps": 30, "min_fps": 1, "bottom_up": false, "subtype": "RGB24"}],
//      "stream_config": true,              false: the capture pin has no IAMStreamConfig
//      "gain": {"min": 0, "max": 255, "step": 1, "default": 64, "auto": true},   absent: no IAMVideoProcAmp
//      "exposure": {"min": -13, "max": -1, "step": 1, "default": -6, "auto": true},  absent: no IAMCameraControl
//      "manual": false,                    true: samples only on pushSample
//      "stall": false, "timestamps": "normal", "sample_bytes": null}]}
//
// The first format is the power-on format. "subtype" is "RGB24" or "YUY2" (packed YUV: even
// width, rows always top-down; RenderStream puts a colour converter in front of an RGB-only
// filter). Each format's "fps" is the fastest rate the device delivers at that size, "min_fps" (default 1)
// the slowest; SetFormat refuses a frame interval outside them. "timestamps" is "normal", "none" (samples carry no
// time) or "repeat" (every second sample repeats the previous start time). "sample_bytes" cuts
// every sample to that many bytes (0: empty samples).
//
// Steering from outside the process: when VREX_DSHOW_CONTROL names a file, every line appended to
// it is one command (see command()); the file is read at every enumeration, device binding, graph
// start and on every tick of a running stream. The same commands can be given in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vrex_dshow/Com.h"

namespace dshow::sim {

inline constexpr const char* kScenarioVariable = "VREX_DSHOW_SCENARIO";
inline constexpr const char* kControlVariable = "VREX_DSHOW_CONTROL";

// Replaces every device with those of the scenario text. Malformed text throws
// std::invalid_argument with a message naming the problem, and the devices stay as they were.
void loadScenario(const std::string& json_text);

// Removes every device and fault and forgets the control file position; the next enumeration
// reads VREX_DSHOW_SCENARIO again.
void reset();

// One steering command:
//   unplug <id>                         the device leaves the enumeration; its open filters die
//   replug <id>                         it comes back at its place, with power-on settings
//   stall on|off <id>                   the source stops or resumes delivering samples
//   timestamps normal|none|repeat <id>
//   sample-bytes <n>|full <id>
//   fault <hresult> <count> <call>      the next <count> calls named <call> fail with <hresult>
//                                       (count -1: every call; hresult in hexadecimal)
//   clear-faults
// Returns false and fills error for a malformed or unknown command.
bool command(const std::string& line, std::string* error = nullptr);

// Makes calls named `call` fail with `result`: the first `skip` matching calls pass, then `count`
// fail (-1: all). Call names are those of the plug-in's error texts, for example
// "CoCreateInstance(FilterGraph)", "IGraphBuilder::AddFilter(Sample Grabber)",
// "QueryInterface(IMediaControl)", "ICaptureGraphBuilder2::FindInterface(IAMCameraControl)",
// "IMediaControl::Run" or "CoInitializeEx"; a name without the part in parentheses matches every
// variant of that call.
void injectFault(const std::string& call, HRESULT result, int count = -1, int skip = 0);
void clearFaults();

// One sample for a device in manual mode whose graph runs. Waits until the sample has passed
// through the graph (the grabber's callback has returned); false when no such stream runs.
struct Sample {
    std::optional<REFERENCE_TIME> start_time;  // none: the sample carries no time
    std::optional<LONG> length;                // bytes; none: the whole image
};
bool pushSample(const std::string& id, const Sample& sample);

// COM objects alive now, and task-memory, BSTR and local blocks not yet freed.
long liveObjects();
long outstandingBlocks();
// Graphs whose streaming thread runs.
int runningStreams();

}  // namespace dshow::sim
