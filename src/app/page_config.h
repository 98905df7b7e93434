#pragma once
// The page's deployment settings as the program serves them. The build compiles config.js from
// its cache variables; at start, the environment variables of the same names replace single
// settings, so one build serves the shipped addresses, a test's or the demo's.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vrex_framework/Assets.h"

namespace zanthore {

// Environment variable -> the key of window.APP_CONFIG it sets.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPageConfigVariables{{
    {"ZANTHORE_PAGE_ENV", "env"},
    {"ZANTHORE_API_BASE_URL", "VITE_API_BASE_URL"},
    {"ZANTHORE_API_BASE_URL_TEST", "VITE_API_BASE_URL_TEST"},
    {"ZANTHORE_API_BASE_URL_PROD", "VITE_API_BASE_URL_PROD"},
    {"ZANTHORE_UPDATE_BASE_URL_TEST", "VITE_UPDATE_BASE_URL_TEST"},
    {"ZANTHORE_UPDATE_BASE_URL_PROD", "VITE_UPDATE_BASE_URL_PROD"},
}};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The built-in script, followed, when any of the variables is set (an empty value included), by
// one line that puts their values over those keys of window.APP_CONFIG.
std::string page_config_script(std::string_view built_in, const EnvironmentLookup& environment);

// This process's environment.
std::optional<std::string> process_environment(std::string_view name);

// The page the hosts serve: the web folder compiled in, with config.js made by page_config_script
// from this process's environment when first asked for.
const vrex::framework::AssetTable& page_assets();

}  // namespace zanthore
