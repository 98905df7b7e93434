// Device identifiers, bus types, result texts, the COM rule and discovery.
#include <thread>

#include "DunmoreSupport.h"
#include "DunmoreTestSupport.h"

namespace {

using namespace vrex::dunmore;
using dunmore_test::SimulatorTest;

// The table pins down the parsing rule: the number is read after the underscore, or from the start
// if there is none, with leading blanks and a sign accepted and trailing text ignored, so
// "usb_12ab" gives 12. Text without a number gives 0, and so does a value outside the int range:
// 2147483647 survives, but -2147483649 becomes 0 instead of being clamped. A result of 0 therefore
// does not prove that the id named device 0.
TEST(DunmoreSupport, ParseDeviceIndex) {
    const struct {
        const char* id;
        int index;
    } cases[] = {
        {"usb_3", 3},        {"usb_12ab", 12},    {"usb_", 0},           {"usb_x", 0},
        {"7", 7},            {"camera", 0},       {"usb_-1", -1},        {"usb_99999999999", 0},
        {"usb_ 4", 4},       {"usb_+5", 5},       {"usb_2147483647", 2147483647},
        {"usb_-2147483649", 0}, {"usb_999999999999999999999999", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDeviceIndex(c.id), c.index) << c.id;
}

// Expected values are lower case and come from the text before the first '#' or, for "@device_"
// names, from the word after that prefix. The "pnp" form is the exception: it wraps a full path,
// so the inner "root" counts. Without a closing '#', as in "usbvid", the bus stays empty.
TEST(DunmoreSupport, BusTypeFromDevicePath) {
    const struct {
        const char* path;
        const char* bus;
    } cases[] = {
        {"\\\\?\\usb#vid_046d&pid_0825&mi_00#7&1a2b#{guid}\\global", "usb"},
        {"\\\\?\\USB#VID_046D&PID_0825#7&1a2b", "usb"},
        {"@device_pnp_\\\\?\\root#image#0000#{guid}\\global", "root"},
        {"@device_sw_{860BB310-5D01-11D0}\\{abc}", "sw"},
        {"@device_cm_{33D9A762}\\usb#x", "cm"},
        {"\\\\?\\#vid_1", ""},
        {"\\\\?\\usbvid", ""},
        {"swd#mscamera#1", "swd"},
        {"", ""},
        {"\\\\?\\", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(busTypeFromDevicePath(c.path), c.bus) << c.path;
}

TEST(DunmoreSupport, HresultTexts) {
    EXPECT_EQ(hresultToString(E_FAIL), "E_FAIL: Unspecified failure");
    EXPECT_EQ(hresultToString(S_FALSE), "S_FALSE");
    EXPECT_EQ(hresultToString(VFW_E_WRONG_STATE), "VFW_E_WRONG_STATE: Wrong filter state");
    // A code only the system table knows: its text without the trailing line break.
    EXPECT_EQ(hresultToString(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set.");
    // The literal does not fit the signed 32-bit HRESULT, so makeHresult does the conversion.
    EXPECT_EQ(hresultToString(makeHresult(0x80041234)), "Unknown error (0x80041234)");
    EXPECT_EQ(hresultDetail(E_POINTER), "0x80004003 (E_POINTER: Invalid pointer)");
    // This has to come after the RPC_E_CHANGED_MODE lookup above, because that text comes from the
    // system and has to be released again.
    EXPECT_EQ(dshow::sim::outstandingBlocks(), 0) << "the system text was not freed";
}

// The two results answer different questions: usable says whether COM calls may follow, owned says
// whether this call must be balanced by CoUninitialize. Joining an existing single-threaded
// apartment again still adds a reference, so it is owned; a multithreaded one is usable but must
// not be released.
TEST(DunmoreSupport, ComRuleOutcomes) {
    const struct {
        const char* name;
        DWORD existing;  // apartment the thread joined before, or 0xFF for none
        HRESULT injected;
        bool usable;
        bool owned;
    } cases[] = {
        {"fresh thread", 0xFF, S_OK, true, true},
        {"already single-threaded", COINIT_APARTMENTTHREADED, S_OK, true, true},
        {"already multithreaded", COINIT_MULTITHREADED, S_OK, true, false},
        {"COM unavailable", 0xFF, E_OUTOFMEMORY, false, false},
    };
    for (const auto& c : cases) {
        // Apartment membership belongs to a thread, so each case runs on a new one and cannot
        // inherit the state of the case before.
        std::thread([&] {
            if (c.existing != 0xFF) {
                ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, c.existing)));
            }
            // Injected after the preparing CoInitializeEx above, so that the single failure hits
            // the call inside initializeCom.
            if (c.injected != S_OK) dshow::sim::injectFault("CoInitializeEx", c.injected, 1);
            const ComInitialization com = initializeCom();
            EXPECT_EQ(com.usable, c.usable) << c.name;
            EXPECT_EQ(com.owned, c.owned) << c.name;
            if (com.owned) CoUninitialize();
            if (c.existing != 0xFF) CoUninitialize();
        }).join();
    }
}

class Discovery : public SimulatorTest {};

// Six devices are loaded and four come back: "b" has no name and "d" has no property bag, so both
// are dropped. The number in the id is the position in the full enumeration, not in the result,
// which is why "Third" is usb_2 and the ids run 0, 2, 4, 5. A missing or unusable path only leaves
// the path and bus type empty.
TEST_F(Discovery, IndicesKeepGapsAndPropertiesMayBeMissing) {
    load(R"({"devices": [
      {"id": "a", "name": "First", "path": "\\\\?\\usb#vid_1#x", "formats": [{"width": 8, "height": 8}]},
      {"id": "b", "formats": [{"width": 8, "height": 8}]},
      {"id": "c", "name": "Third", "path": 12, "formats": [{"width": 8, "height": 8}]},
      {"id": "d", "name": "Locked", "property_bag": false, "formats": [{"width": 8, "height": 8}]},
      {"id": "e", "name": "Null path", "path": null, "formats": [{"width": 8, "height": 8}]},
      {"id": "f", "name": "K\u00e4mera", "formats": [{"width": 8, "height": 8}]}
    ]})");
    const auto cameras = discoverCameras();
    ASSERT_EQ(cameras.size(), 4u);
    EXPECT_EQ(cameras[0].device_id, "usb_0");
    EXPECT_EQ(cameras[0].device_name, "First");
    EXPECT_EQ(cameras[0].manufacturer, "DirectShow");
    EXPECT_EQ(cameras[0].bus_type, "usb");
    EXPECT_EQ(cameras[0].device_path, "\\\\?\\usb#vid_1#x");
    EXPECT_EQ(cameras[0].plugin_id, "");
    EXPECT_EQ(cameras[1].device_id, "usb_2");
    EXPECT_EQ(cameras[1].device_path, "") << "a path that is not text";
    EXPECT_EQ(cameras[1].bus_type, "");
    EXPECT_EQ(cameras[2].device_id, "usb_4");
    EXPECT_EQ(cameras[2].device_path, "") << "a null text";
    EXPECT_EQ(cameras[3].device_id, "usb_5");
    EXPECT_EQ(cameras[3].device_name, "K\xc3\xa4mera");
}

TEST_F(Discovery, LeavesTheThreadsComStateAsItFoundIt) {
    load(R"({"devices": [{"name": "Only", "formats": [{"width": 8, "height": 8}]}]})");
    std::thread([] {
        EXPECT_EQ(discoverCameras().size(), 1u);
        // S_OK is returned only to a thread that has no apartment yet; a leftover initialisation
        // would give S_FALSE or a changed-mode error.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "discovery left COM initialised";
        CoUninitialize();
    }).join();
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(discoverCameras().size(), 1u) << "the thread's own apartment serves";
        // S_FALSE shows the thread is still a member of its apartment. This check adds a second
        // reference, hence the two CoUninitialize calls below.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "discovery uninitialised a foreign apartment";
        CoUninitialize();
        CoUninitialize();
    }).join();
}

// The null entry runs without a fault on an empty device list. The other three offer one valid
// device, so an empty result there can only come from the failed step, which must not surface as
// an exception.
TEST_F(Discovery, NothingToFindGivesAnEmptyList) {
    const char* faults[] = {nullptr, "CoInitializeEx", "CoCreateInstance(SystemDeviceEnum)", "CreateClassEnumerator"};
    for (const char* fault : faults) {
        load(fault == nullptr ? R"({"devices": []})"
                              : R"({"devices": [{"name": "x", "formats": [{"width": 8, "height": 8}]}]})");
        if (fault != nullptr) dshow::sim::injectFault(fault, E_FAIL, 1);
        EXPECT_TRUE(discoverCameras().empty()) << (fault ? fault : "no devices");
    }
}

}  // namespace
