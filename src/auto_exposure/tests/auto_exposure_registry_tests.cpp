// The ready cameras read from the sampling-device registry and the applied exposures written back.
#include "auto_exposure/auto_exposure_registry.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/error_code.h"

namespace {

using namespace zanthore;
using namespace zanthore::auto_exposure;

// The two flags are set separately so that a test can show which of them decides the selection.
SamplingDevice device(std::string id, bool ready, bool init_ready) {
  SamplingDevice record;
  record.device_id = id;
  record.device_name = "Camera " + id;
  record.ready = ready;
  record.init_ready = init_ready;
  return record;
}

// The key is taken from the record's own device_id, so key and record cannot disagree.
NamedMutex<SamplingDeviceMap> registry_of(std::initializer_list<SamplingDevice> devices) {
  SamplingDeviceMap map;
  for (const SamplingDevice& record : devices) map.emplace(record.device_id, record);
  return NamedMutex<SamplingDeviceMap>("sampling_devices.map", std::move(map));
}

// cam-b is inserted before cam-a but comes out after it, so the result follows the ids and not the
// order of insertion. cam-c has only init_ready set, which is not enough to be selected.
TEST(ReadySamplingDevices, CopiesTheReadyRecordsOnly) {
  auto registry =
      registry_of({device("cam-b", true, false), device("cam-a", true, true), device("cam-c", false, true)});
  auto ready = ready_sampling_devices(registry);
  ASSERT_TRUE(ready.ok()) << ready.error();
  ASSERT_EQ(ready->size(), 2u);
  EXPECT_EQ((*ready)[0].device_id, "cam-a");
  EXPECT_EQ((*ready)[1].device_id, "cam-b");
  EXPECT_EQ((*ready)[1].device_name, "Camera cam-b");

  // A registry with no ready camera and one with no camera at all give the same error.
  auto none_ready = registry_of({device("cam-c", false, true)});
  EXPECT_TRUE(is_error_code(ready_sampling_devices(none_ready).error(), "auto_exposure.no_ready_sampling_devices"));
  auto empty = registry_of({});
  EXPECT_TRUE(is_error_code(ready_sampling_devices(empty).error(), "auto_exposure.no_ready_sampling_devices"));
  // Poisoned last, on the registry that still holds two ready cameras, so the error can only come
  // from the lock.
  registry.poison_for_testing();
  EXPECT_EQ(ready_sampling_devices(registry).error(), state_poisoned_error("sampling_devices.map"));
}

// One call covers four outcomes, and a skipped entry must not stop those after it: cam-c comes
// last and is still stored. An unusable frame rate is treated more mildly than an unusable
// exposure: cam-b with a NaN exposure gets no settings at all, while cam-c with an infinite rate
// keeps its 20.835 ms and loses only the rate.
TEST(PersistExposures, StoresValidResultsOfRegisteredCamerasOnly) {
  auto registry =
      registry_of({device("cam-a", true, false), device("cam-b", true, false), device("cam-c", true, false)});
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<AutoExposureCameraResult> results{
      {"cam-a", "Camera cam-a", 33.336, 29.99},
      {"cam-b", "Camera cam-b", kNaN, 30.0},         // not a valid exposure: left as it was
      {"gone", "Removed meanwhile", 20.835, 47.99},  // no record any more
      {"cam-c", "Camera cam-c", 20.835, std::numeric_limits<double>::infinity()},
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  persist_exposures(registry, results);
  // Both streams are joined, so the test does not depend on which of them a log level is written
  // to.
  const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  for (const char* line : {
           "[app] [info] auto exposure persisted exposure to sampling device: device_id='cam-a', exposureMs=33.336.\n",
           "[app] [warn] auto exposure persist skipped invalid exposure: device_id='cam-b', exposureMs=nan.\n",
           "[app] [warn] auto exposure persist skipped unregistered device: device_id='gone'.\n",
           "[app] [info] auto exposure persisted exposure to sampling device: device_id='cam-c', exposureMs=20.835.\n",
       }) {
    // Each line is searched for on its own, so its text is fixed down to the line end but the
    // order of the lines is not.
    EXPECT_NE(console.find(line), std::string::npos) << line << "\nin:\n" << console;
  }
  // The lock is held to the end of the test because the references taken below point into the map
  // it guards.
  auto map = registry.lock();
  ASSERT_TRUE(map.ok());
  const auto& a = (*map)->at("cam-a").camera_settings;
  ASSERT_TRUE(a.has_value());
  // Exact equality is intended: the values are stored as given, with no arithmetic that could
  // round them.
  EXPECT_EQ(a->exposure_ms, 33.336);
  EXPECT_EQ(a->fps, 29.99);
  EXPECT_FALSE((*map)->at("cam-b").camera_settings.has_value());
  // Writing back must not create a record for a camera that was removed while the run went on.
  EXPECT_FALSE((*map)->contains("gone"));
  const auto& c = (*map)->at("cam-c").camera_settings;
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->exposure_ms, 20.835);
  EXPECT_FALSE(c->fps.has_value());
}

// persist_exposures returns nothing to check here, so a registry it cannot lock shows only as a
// warning, and the valid result for cam-a is dropped.
TEST(PersistExposures, APoisonedRegistryIsLeftAlone) {
  auto registry = registry_of({device("cam-a", true, false)});
  registry.poison_for_testing();
  const std::vector<AutoExposureCameraResult> results{{"cam-a", "Camera cam-a", 33.336, 29.99}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  persist_exposures(registry, results);
  const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("[app] [warn] auto exposure persist failed to lock sampling devices: " +
                         state_poisoned_error("sampling_devices.map")),
            std::string::npos)
      << console;
  // An ordinary lock would report the poisoning again, so the map is read past it to prove that
  // nothing was written.
  EXPECT_FALSE(registry.lock_ignoring_poison()->at("cam-a").camera_settings.has_value());
}

}  // namespace
