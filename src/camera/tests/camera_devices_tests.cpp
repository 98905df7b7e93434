// The device listing: the bridge's JSON list read strictly, de-duplicated and without virtual
// devices, and the marking of cameras that vanished from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera/camera_devices.h"
#include "camera/camera_manager.h"
#include "camera/tests/camera_test_support.h"
#include "common/app_log.h"
#include "common/error_code.h"

namespace zanthore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Feeds JSON texts to camera_commands::read_device_listing, one table that must be accepted and
// one that must be refused, and then checks how a manager treats cameras missing from a listing.
// The rows are mostly built with device(), which pastes its arguments in without escaping them, so
// extra must bring its own leading comma. The fixture tests connect or lease slots first, call
// mark_unavailable with the ids still present, and read the outcome from the slot status and from
// the fake bridge's count of open handles.
std::string device(const std::string& plugin, const std::string& id, const std::string& extra = "",
                   const std::string& name = "Cam", const std::string& maker = "Maker") {
  return R"({"device_id":")" + id + R"(","device_name":")" + name + R"(","manufacturer":")" + maker +
         R"(","plugin_id":")" + plugin + "\"" + extra + "}";
}

struct ListingCase {
  std::string name;
  std::string json;
  // Compared in order with plugin id, device id and device name joined by slashes, so a row spells
  // out three parts, as in p/a/First.
  std::vector<std::string> kept_ids;  // "plugin/id"
  std::uint64_t virtual_count = 0;

  // GoogleTest finds this friend by argument lookup and prints the case name in place of the raw
  // contents of the struct.
  friend void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceListingTable : public ::testing::TestWithParam<ListingCase> {};

TEST_P(DeviceListingTable, KeepsTheFirstOfEachKeyAndDropsVirtualDevices) {
  const auto& c = GetParam();
  const auto listing = camera_commands::read_device_listing(c.json);
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> kept;
  // The device name is joined in because two duplicates share plugin and id: without it, keeping
  // Second instead of First would go unnoticed.
  for (const auto& d : listing->devices) kept.push_back(d.plugin_id + "/" + d.device_id + "/" + d.device_name);
  EXPECT_THAT(kept, ElementsAreArray(c.kept_ids));
  EXPECT_EQ(listing->virtual_count, c.virtual_count);
}

// Blank ids fall back to name and maker: "  " and "" with N and M share a key, so the second goes,
// while " " with maker Other stays, its blank id unchanged. A virtual device claims its key before
// it is dropped: the real p/a after a virtual p/a is lost too, which leaves p/b and a count of 1.
// An array element holds id, name, maker, plugin, bus, path and virtual flag in that order, and
// the last three may be left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceListingTable,
    ::testing::Values(
        ListingCase{"empty", " [ ] \n", {}, 0},
        ListingCase{"same_plugin_and_id", "[" + device("p", "a", "", "First") + "," + device("p", "a", "", "Second") + "]",
                    {"p/a/First"}, 0},
        ListingCase{"same_id_two_plugins", "[" + device("p", "a") + "," + device("q", "a") + "]", {"p/a/Cam", "q/a/Cam"}, 0},
        ListingCase{"blank_ids_keyed_by_name_and_maker",
                    "[" + device("p", "  ", "", "N", "M") + "," + device("p", "", "", "N", "M") + "," +
                        device("p", " ", "", "N", "Other") + "]",
                    {"p/  /N", "p/ /N"}, 0},
        ListingCase{"virtual_first_takes_its_key_along",
                    "[" + device("p", "a", R"(,"is_virtual":true)") + "," + device("p", "a") + "," + device("p", "b") + "]",
                    {"p/b/Cam"}, 1},
        ListingCase{"defaults_for_optional_fields", "[" + device("p", "a") + "]", {"p/a/Cam"}, 0},
        ListingCase{"unknown_keys_skipped", "[" + device("p", "a", R"(,"extra":{"deep":[1,{"x":null}]})") + "]",
                    {"p/a/Cam"}, 0},
        ListingCase{"array_form_four_to_seven", R"([["a","N","M","p"],["b","N","M","p","usb","/dev/b",false],["c","N","M","p","sw","",true]])",
                    {"p/a/N", "p/b/N"}, 1},
        ListingCase{"the_bridges_own_form",
                    R"([{"device_id":"usb_0","device_name":"HD","manufacturer":"D","plugin_id":"Dunmore","bus_type":"usb","device_path":"\\\\?\\usb","is_virtual":false},)"
                    R"({"device_id":"usb_1","device_name":"V","manufacturer":"D","plugin_id":"Dunmore","bus_type":"root","device_path":"","is_virtual":true}])",
                    {"Dunmore/usb_0/HD"}, 1}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
  std::string name;
  std::string json;
  std::string message;  // part of the reader's message

  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceListingRefused : public ::testing::TestWithParam<RefusedCase> {};

// One bad element costs the whole listing: in scalar_element a valid device stands before the 42
// and is still not returned.
TEST_P(DeviceListingRefused, FailsTheWholeListWithThePosition) {
  const auto& c = GetParam();
  const auto listing = camera_commands::read_device_listing(c.json);
  ASSERT_FALSE(listing);
  EXPECT_THAT(listing.error(), HasSubstr(c.message));
  EXPECT_THAT(listing.error(), HasSubstr(" at line "));
  EXPECT_FALSE(listing.error().starts_with("vrexerr:")) << "a plain text, not an envelope";
}

// An object holding just plugin_id lacks three required fields, and the message names device_id,
// the first of them. Arrays may have four to seven elements, so three are too few and the eighth
// counts as trailing text. An optional field may be absent but not null. The 100000 open brackets
// sit under an unknown key, which shows that the depth limit also holds for values that are
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceListingRefused,
    ::testing::Values(
        RefusedCase{"repeated_key", R"([{"device_id":"a","device_id":"b","device_name":"N","manufacturer":"M","plugin_id":"p"}])",
                    "duplicate field `device_id`"},
        RefusedCase{"missing_plugin", R"([{"device_id":"a","device_name":"N","manufacturer":"M"}])",
                    "missing field `plugin_id`"},
        RefusedCase{"first_missing_in_order", R"([{"plugin_id":"p"}])", "missing field `device_id`"},
        RefusedCase{"null_optional", "[" + device("p", "a", R"(,"bus_type":null)") + "]", "invalid type: null"},
        RefusedCase{"wrong_type", "[" + device("p", "a", R"(,"is_virtual":"yes")") + "]", "invalid type"},
        RefusedCase{"short_array", R"([["a","N","M"]])", "invalid length 3, expected struct CameraDevice with 7 elements"},
        RefusedCase{"long_array", R"([["a","N","M","p","","",false,1]])", "trailing characters"},
        RefusedCase{"scalar_element", "[" + device("p", "a") + ",42]", "invalid type"},
        RefusedCase{"not_an_array", device("p", "a"), "invalid type"},
        RefusedCase{"text_after", "[]x", "trailing characters"},
        RefusedCase{"unterminated", "[" + device("p", "a"), "EOF while parsing"},
        RefusedCase{"empty", "", "EOF while parsing a value"},
        RefusedCase{"nested_without_end", "[" + device("p", "a", R"(,"x":)" + std::string(100000, '[')) + "]",
                    "recursion limit exceeded"}),
    [](const auto& info) { return info.param.name; });

class DeviceListingTest : public ::testing::Test {
 protected:
  // Declared before the manager, which is built from bridge.library(); members are destroyed in
  // reverse order, so the manager goes first.
  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  LogObserver log;

  CameraSlotStatus status(std::string_view id) { return manager->camera_status(id).value(); }
};

TEST_F(DeviceListingTest, BridgeFailurePassesThroughUnchanged) {
  bridge.set("DEVICES_RC", "-10");
  bridge.set("DEVICES_ERROR", "enumeration failed");
  const auto listing = camera_commands::list_sdk_devices(bridge.library());
  ASSERT_FALSE(listing);
  // The whole envelope is compared, so the code must stay the number -10 and the message must
  // arrive without added text.
  EXPECT_EQ(listing.error(), AppError("bridge.call_failed_with_message")
                                 .with_param("code", -10)
                                 .with_param("message", "enumeration failed")
                                 .to_envelope());
}

TEST_F(DeviceListingTest, MarkUnavailableClosesUnlistedUnleasedSlots) {
  ASSERT_TRUE(manager->connect("listed"));
  ASSERT_TRUE(manager->connect("gone"));
  ASSERT_TRUE(manager->connect("leased"));
  // The slot id is trimmed to "padded", while the " padded " passed to mark_unavailable is not, so
  // the two don't match and the slot counts as vanished.
  ASSERT_TRUE(manager->camera_status(" padded"));  // slot "padded", never opened
  auto lease = manager->acquire_lease("leased", CameraLeaseOwner::auto_exposure).value();

  manager->mark_unavailable({"listed", " padded "});

  EXPECT_EQ(status("listed").lifecycle, "connected_idle");
  const auto gone = status("gone");
  EXPECT_EQ(gone.lifecycle, "unavailable");
  EXPECT_FALSE(gone.connected);
  EXPECT_EQ(gone.last_error, AppError("camera.device_unavailable").to_envelope());
  EXPECT_EQ(status("padded").lifecycle, "unavailable") << "ids are compared exactly";
  const auto leased = status("leased");
  EXPECT_EQ(leased.lifecycle, "auto_exposure");
  EXPECT_TRUE(leased.busy);
  // Three cameras were opened and "gone" was closed, which leaves the handles of "listed" and
  // "leased".
  EXPECT_EQ(bridge.open_handles(), 2);

  // An empty listing treats every unleased slot as vanished; a marked slot opens again later.
  manager->mark_unavailable({});
  EXPECT_EQ(status("listed").lifecycle, "unavailable");
  // The handle still open belongs to "leased": its lease protects it even from an empty listing.
  EXPECT_EQ(bridge.open_handles(), 1);
  ASSERT_TRUE(manager->connect("gone"));
  EXPECT_EQ(status("gone").lifecycle, "connected_idle");
}

TEST_F(DeviceListingTest, MarkingSkipsPoisonedLocks) {
  ASSERT_TRUE(manager->connect("a"));
  ASSERT_TRUE(manager->connect("b"));
  // A poisoned lock makes camera_status fail for this slot, so the test judges "a" by the bridge's
  // handle count and not by its status.
  manager->slot("a").value()->fields.poison_for_testing();
  // Neither "a" nor "b" is in the list, so both would be closed if the poisoned lock were not
  // passed over.
  manager->mark_unavailable({"none"});
  EXPECT_EQ(status("b").lifecycle, "unavailable");
  EXPECT_EQ(bridge.open_handles(), 1) << "the poisoned slot is left alone";
}

TEST_F(DeviceListingTest, FailedCloseOfAVanishedCameraStillMarksIt) {
  ASSERT_TRUE(manager->connect("gone"));
  // The scripted refusal meets the close that mark_unavailable makes for "gone"; the failure is
  // logged once and doesn't stop the slot from being marked.
  bridge.script("vrex_close_camera", FakeOutcome::failure(-1, "close refused"));
  manager->mark_unavailable({"other"});
  EXPECT_EQ(status("gone").lifecycle, "unavailable");
  EXPECT_EQ(log.messages_with("CameraManager: close failed.").size(), 1u);
}

// The trace is a constant: it is read here without a manager, a bridge or an earlier listing.
TEST(DeviceListingTrace, IsTheFixedSource) { EXPECT_EQ(camera_commands::last_list_devices_trace(), "source=sdk_direct"); }

}  // namespace
}  // namespace zanthore
