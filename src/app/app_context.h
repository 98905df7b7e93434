#pragma once
// The program's fixed configuration, built once at start before the event loop runs: identity
// and version, the one window "main", the page (the web folder compiled into the program), the
// permissions of the page and the updater's settings. Nothing changes it afterwards.

#include <array>
#include <cstddef>
#include <functional>

#include "common/result.h"
#include "vrex_framework/App.h"
#include "vrex_framework/Assets.h"
#include "vrex_framework/UpdaterSettings.h"

namespace zanthore {

inline constexpr const char* kProductName = "ZanthoreCamera";
inline constexpr const char* kAppVersion = "0.1.17";
inline constexpr const char* kAppIdentifier = "com.ZanthoreCamera.console";
inline constexpr const char* kDefaultUpdateEndpoint =
    "https://test-api.zanthore.invalid/api/app/version/pc-camera/latest";
// The window's icon in its sizes, staged with the program below its resource folder.
inline constexpr std::array<const char*, 3> kWindowIconFiles = {
    "icons/ZanthoreCamera-32.png", "icons/ZanthoreCamera-64.png", "icons/ZanthoreCamera-256.png"};
// Base64 of the minisign public-key file of the release signing key.
extern const char* const kUpdatePublicKey;

struct AppContext {
  vrex::framework::AppConfig config;
  vrex::framework::UpdaterSettings updater;
};

AppContext build_app_context();

// The web folder, compiled in at build time.
const vrex::framework::AssetTable& embedded_web_assets();

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Runs build on a thread of its own with the given stack and waits for it. Fails with "unable to
// create thread with 8MiB stack: {system error}" when the thread cannot be started, and with
// "generated context creation failed: {what}" when build throws.
Result<AppContext> build_on_context_thread(const std::function<AppContext()>& build,
                                           std::size_t stack_bytes = kContextThreadStackBytes);

}  // namespace zanthore
