#pragma once
// The diagnostics snapshot for support: where the program runs, which folders it considers for
// the camera SDK, which plug-in files it expects relative to the working folder and whether they
// are there, the cameras the SDK lists and the bridge's last error. It changes nothing and never
// fails; it runs on the thread that delivers the call (the UI thread).

#include <array>
#include <string>
#include <vector>

#include "zanthore/camera_bridge.h"
#include "zanthore/camera_devices.h"
#include "zanthore/ipc_record.h"
#include "zanthore/sdk_staging.h"

namespace zanthore {

struct DiagnosticsPluginFile {
  std::string path;
  bool exists = false;
};

struct DiagnosticsReport {
  std::string current_exe;
  std::string current_dir;
  std::vector<std::string> resource_dirs;
  std::vector<std::string> plugin_dirs;
  std::vector<DiagnosticsPluginFile> plugin_files;
  std::vector<CameraDevice> devices;
  std::string last_error;
};

template <>
struct Schema<DiagnosticsPluginFile> {
  static constexpr std::string_view name = "DiagnosticsPluginFile";
  static constexpr std::array fields{
      field<&DiagnosticsPluginFile::path>("path"),
      field<&DiagnosticsPluginFile::exists>("exists"),
  };
};

template <>
struct Schema<DiagnosticsReport> {
  static constexpr std::string_view name = "DiagnosticsReport";
  static constexpr std::array fields{
      field<&DiagnosticsReport::current_exe>("current_exe"),
      field<&DiagnosticsReport::current_dir>("current_dir"),
      field<&DiagnosticsReport::resource_dirs>("resource_dirs"),
      field<&DiagnosticsReport::plugin_dirs>("plugin_dirs"),
      field<&DiagnosticsReport::plugin_files>("plugin_files"),
      field<&DiagnosticsReport::devices>("devices"),
      field<&DiagnosticsReport::last_error>("last_error"),
  };
};

// The relative plug-in folders and files the report lists, in its order.
const std::vector<std::string>& diagnostics_plugin_dirs();
const std::vector<std::string>& diagnostics_plugin_files();

// The report for these inputs; plug-in files are tested relative to the working folder.
DiagnosticsReport collect_diagnostics(const StagingInputs& inputs, camera_bridge::BridgeLibrary& bridge);

}  // namespace zanthore
