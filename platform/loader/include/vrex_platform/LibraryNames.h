// File names of the shipped libraries on Linux, in one place for the plug-in manager, the SDK
// staging and the diagnostics.
#pragma once

#include <string>

namespace vrex::platform {

inline constexpr const char* kCoreLibraryFile = "libVrexCamera.so";
inline constexpr const char* kBridgeLibraryFile = "libVrexCameraBridge.so";
inline constexpr const char* kMvsLibraryFile = "libMvCameraControl.so";
inline constexpr const char* kProgramFile = "ZanthoreCamera";
inline constexpr const char* kPluginsFolder = "plugins";
inline constexpr const char* kPluginFileSuffix = "Plugin.so";

inline constexpr const char* kUsbPluginName = "Dunmore";
inline constexpr const char* kIndustrialPluginName = "KeloCamera";

// "N" -> "NPlugin.so": the library a plug-in folder named N must hold.
inline std::string pluginFileName(const std::string& plugin_name) { return plugin_name + kPluginFileSuffix; }

}  // namespace vrex::platform
