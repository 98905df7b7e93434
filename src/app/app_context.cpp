#include "app/app_context.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/app_update.h"
#include "app/page_config.h"

namespace zanthore {

// Base64 of release-signing.pub beside this file; the private key is kept off the repository.
const char* const kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkY3NkU5OTY2OEVDNkI5ClJXUzV4bzVtbVc3M0FoQ2hnaTZwYVB2U2NVVlRNVm"
    "VWNzFMNzNzN3NTQy9EbU00NWVnd2YrMHd5Cg==";

AppContext build_app_context() {
  AppContext context;
  auto& config = context.config;
  config.identifier = kAppIdentifier;
  config.product_name = kProductName;
  config.version = kAppVersion;
  vrex::framework::WindowConfig window;
  window.label = "main";
  window.title = kProductName;
  window.width = 1360;
  window.height = 900;
  window.icons = {kWindowIconFiles.begin(), kWindowIconFiles.end()};
  config.windows = {window};
  config.assets = &page_assets();
  // Exactly the framework commands the page uses: it reads the version, sets the window title to
  // name and version (granted so that this works rather than failing at every start), listens to
  // and emits events, and restarts the program after a failed update. The update itself runs
  // through the program's own commands, which need no permission.
  config.permissions = {
      vrex::framework::kPermissionApp,
      vrex::framework::kPermissionEvent,
      vrex::framework::kPermissionSetTitle,
      vrex::framework::kPermissionRestart,
  };
  context.updater.endpoints = {kDefaultUpdateEndpoint};
  context.updater.pubkey = kUpdatePublicKey;
  context.updater.windows_install_mode = "passive";
  context.updater.own_data = app_update::program_data_folders();
  return context;
}

namespace {

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
  std::string failure;
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = (*job->build)();
  } catch (const std::exception& error) {
    job->failure = std::string("generated context creation failed: ") + error.what();
  } catch (...) {
    job->failure = "generated context creation failed";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_on_context_thread(const std::function<AppContext()>& build, std::size_t stack_bytes) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int code = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (code == 0) code = pthread_create(&thread, &attributes, run_context_job, &job);
  pthread_attr_destroy(&attributes);
  if (code != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(code));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.context) return fail(job.failure.empty() ? "generated context creation failed" : job.failure);
  return std::move(*job.context);
}

}  // namespace zanthore
