/*
 * Gathers a support snapshot from the folder search, the file system and the camera bridge. The
 * plug-in paths start with "./", so what the file tests find depends on the working folder at the
 * time of the call, which select_sdk_working_dir may have changed. A missing input or a failed
 * camera listing leaves its field empty and the rest is still filled.
 */
#include "shell/diagnostics.h"

#include <filesystem>

#include "common/text_util.h"
#include "vrex_platform/LibraryNames.h"

namespace zanthore {

namespace {

using namespace vrex::platform;

const std::string kIndustrial = kIndustrialPluginName;
const std::string kUsb = kUsbPluginName;
const std::string kPlugins = std::string("./") + kPluginsFolder;
const std::string kBinPlugins = std::string("./bin/") + kPluginsFolder;
const std::string kSdkBinPlugins = std::string("./VrexCamera/bin/") + kPluginsFolder;

std::string lossy(const std::filesystem::path& path) { return to_utf8_lossy(path.string()); }

}  // namespace

const std::vector<std::string>& diagnostics_plugin_dirs() {
  // Built on the first call from the strings above, so static initializers in other files must not
  // call this.
  static const std::vector<std::string> dirs = {
      kPlugins,       kPlugins + "/" + kIndustrial,       kPlugins + "/" + kUsb,
      kBinPlugins,    kBinPlugins + "/" + kIndustrial,    kBinPlugins + "/" + kUsb,
      kSdkBinPlugins, kSdkBinPlugins + "/" + kIndustrial, kSdkBinPlugins + "/" + kUsb,
  };
  return dirs;
}

const std::vector<std::string>& diagnostics_plugin_files() {
  static const std::string industrial = "/" + kIndustrial + "/" + pluginFileName(kIndustrial);
  static const std::string usb = "/" + kUsb + "/" + pluginFileName(kUsb);
  static const std::string mvs = "/" + kIndustrial + "/" + kMvsLibraryFile;
  static const std::vector<std::string> files = {
      kPlugins + industrial,       kPlugins + usb,       kBinPlugins + industrial,
      kBinPlugins + usb,           kPlugins + mvs,       kBinPlugins + mvs,
      kSdkBinPlugins + industrial, kSdkBinPlugins + usb, kSdkBinPlugins + mvs,
  };
  return files;
}

DiagnosticsReport collect_diagnostics(const StagingInputs& inputs, camera_bridge::BridgeLibrary& bridge) {
  DiagnosticsReport report;
  for (const auto& base : candidate_base_dirs(inputs)) report.resource_dirs.push_back(lossy(base.path));
  if (inputs.executable) report.current_exe = lossy(*inputs.executable);
  if (inputs.current_dir) report.current_dir = lossy(*inputs.current_dir);
  report.plugin_dirs = diagnostics_plugin_dirs();
  for (const auto& file : diagnostics_plugin_files()) {
    std::error_code error;
    // The link itself is tested, so a dangling symlink counts as present. exists() also accepts a
    // status of unknown type; the error test keeps such an entry out.
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(file, error)) && !error;
    report.plugin_files.push_back({file, present});
  }
  // A failed listing leaves the devices empty. The last error is read afterwards, so it can
  // include one the listing left behind.
  if (auto listing = camera_commands::list_sdk_devices(bridge)) report.devices = std::move(listing->devices);
  report.last_error = camera_bridge::get_last_error(bridge);
  return report;
}

}  // namespace zanthore
