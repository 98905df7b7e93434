/*
 * Builds the config script from the compiled-in text plus environment overrides, then puts it in
 * place of the embedded file in the asset table that is served.
 */
#include "app/page_config.h"

#include <cstdlib>

#include "app/app_context.h"
#include "vrex_framework/PageShim.h"

namespace zanthore {

namespace {

constexpr std::string_view kConfigPath = "/config.js";

}  // namespace

std::string page_config_script(std::string_view built_in, const EnvironmentLookup& environment) {
  std::string members;
  for (const auto& [variable, key] : kPageConfigVariables) {
    const auto value = environment(variable);
    // Only an unset variable is skipped; one set to an empty string still overrides its key with
    // empty text.
    if (!value) continue;
    if (!members.empty()) members += ", ";
    members += vrex::framework::scriptStringLiteral(key) + ": " + vrex::framework::scriptStringLiteral(*value);
  }
  std::string script(built_in);
  if (members.empty()) return script;
  if (!script.empty() && script.back() != '\n') script += '\n';
  script += "// Set from the program's environment at start.\n";
  // Object.assign fills a new object, so a frozen built-in one is no obstacle and a missing one is
  // ignored. With only ZANTHORE_PAGE_ENV=test set, env becomes test and the other keys keep their
  // built-in values.
  script += "window.APP_CONFIG = Object.freeze(Object.assign({}, window.APP_CONFIG, {" + members + "}));\n";
  return script;
}

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const vrex::framework::AssetTable& page_assets() {
  // Built once, on the first call; later changes to the environment have no effect.
  static const vrex::framework::AssetTable table = [] {
    const auto& embedded = embedded_web_assets();
    const auto built_in = embedded.resolve(kConfigPath);
    const std::string script = page_config_script(
        built_in && built_in->path == kConfigPath ? std::string_view(built_in->body) : std::string_view(),
        process_environment);
    return embedded.withFile(std::string(kConfigPath), script);
  }();
  return table;
}

}  // namespace zanthore
