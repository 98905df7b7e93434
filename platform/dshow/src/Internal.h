// Machinery shared by the layer's sources: object counting, interface tables, faults, the device
// registry and the video format record.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrex_dshow/DirectShow.h"
#include "vrex_dshow/Simulator.h"

namespace dshow::detail {

// Base of every COM object: its reference count (1 at creation) and the live-object counter.
class ObjectBase {
public:
    ObjectBase();
    virtual ~ObjectBase();
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    ULONG addRef() { return ++references_; }
    ULONG release() {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

// Answers QueryInterface from a table of (IID, interface pointer); IID_IUnknown must be listed by
// the caller. A fault named "QueryInterface(<interface>)" makes the look-up fail.
HRESULT answerQuery(REFIID riid, void** object, std::initializer_list<std::pair<const IID*, IUnknown*>> table);

const char* interfaceName(REFIID riid);

// Counts task-memory, BSTR and local blocks.
void blockAllocated();
void blockFreed();

// Fault injection. Returns S_OK when no fault is armed for the call, else the result to fail with.
HRESULT fault(std::string_view call);
HRESULT fault(std::string_view call, std::string_view variant);

// Whether any thread of the process has COM initialised.
bool comInitialisedAnywhere();

std::u16string toWide(const std::string& text);
std::string toNarrow(std::u16string_view text);

// A video format as the simulated pins exchange it. height > 0: bottom-up rows.
struct VideoFormat {
    GUID subtype{};
    LONG width = 0;
    LONG height = 0;
    REFERENCE_TIME avg_time_per_frame = 0;
    // The slowest frame interval the device takes at this size (0: none known, for a format read
    // from a media type).
    REFERENCE_TIME max_time_per_frame = 0;

    int bytesPerPixel() const;
    std::uint64_t imageBytes() const;
    bool sameGeometry(const VideoFormat& other) const;
};

// Fills a media type record (allocating its format block) from a format.
void fillMediaType(const VideoFormat& format, AM_MEDIA_TYPE& type);
// Reads a video-info media type; false for any other kind.
bool readMediaType(const AM_MEDIA_TYPE& type, VideoFormat& format);

struct ControlRange {
    LONG min = 0;
    LONG max = 0;
    LONG step = 1;
    LONG default_value = 0;
    bool supports_auto = false;
};

struct ControlState {
    LONG value = 0;
    LONG flags = 2;
};

enum class TimestampMode { Normal, None, Repeat };

// One simulated device. The description is fixed by the scenario; the runtime part changes under
// `mutex`. A replug starts a new generation: filters bound to an older one are dead.
struct SimDevice {
    std::string id;
    std::optional<std::string> name;
    enum class PathKind { Missing, Text, NullText, Number } path_kind = PathKind::Missing;
    std::string path;
    bool property_bag = true;
    std::vector<VideoFormat> formats;  // the first is the power-on format
    bool stream_config = true;
    std::optional<ControlRange> gain;
    std::optional<ControlRange> exposure;
    bool manual = false;

    std::mutex mutex;
    bool plugged = true;
    unsigned generation = 0;
    VideoFormat current;
    ControlState gain_state;
    ControlState exposure_state;
    bool stall = false;
    TimestampMode timestamps = TimestampMode::Normal;
    std::optional<LONG> sample_bytes;

    void powerOn();  // under mutex
};

// Devices in the enumeration, in scenario order, after reading the scenario and control file.
std::vector<std::shared_ptr<SimDevice>> pluggedDevices();
// Reads new lines of the control file, if one is configured.
void pollControl();

class SourceFilter;
void registerRunningSource(SourceFilter* source);
void unregisterRunningSource(SourceFilter* source);

// Creates the filters that CoCreateInstance and IMoniker::BindToObject hand out.
IUnknown* createFilterGraph();
IUnknown* createCaptureGraphBuilder();
IUnknown* createSampleGrabber();
IUnknown* createNullRenderer();
IUnknown* createSystemDeviceEnum();
IBaseFilter* createSourceFilter(std::shared_ptr<SimDevice> device, unsigned generation);
IBaseFilter* createColourConverter();

}  // namespace dshow::detail

#define DSHOW_DELEGATE_REFCOUNT(owner)                  \
    ULONG AddRef() override { return (owner).addRef(); } \
    ULONG Release() override { return (owner).release(); }

#define DSHOW_OWN_REFCOUNT                          \
    ULONG AddRef() override { return addRef(); } \
    ULONG Release() override { return release(); }
