/*
 * Wraps dlopen, dlsym and dlclose, and maps an address to its module's file through dladdr. A
 * failed open or lookup stores its text in a thread-local string that later successes do not
 * clear, so read it only after a failure.
 */
#include "vrex_platform/Loader.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace vrex::platform {
namespace {
thread_local std::string t_last_error;

void rememberDlError() {
    const char* text = dlerror();
    t_last_error = text != nullptr ? text : "unknown loader error";
}
}  // namespace

ModuleHandle openLibrary(const std::string& path) {
    // Drops any older pending error, so the text fetched after a failure belongs to this call.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) rememberDlError();
    return handle;
}

void* librarySymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) rememberDlError();
    return symbol;
}

void closeLibrary(ModuleHandle module) {
    if (module != nullptr) dlclose(module);
}

std::string lastLoaderError() { return t_last_error; }

std::string modulePathOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
    char resolved[PATH_MAX];
    // An unresolvable name is returned as the dynamic linker reported it.
    if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
    return resolved;
}

std::string moduleDirectoryOf(const void* address) {
    const std::string path = modulePathOf(address);
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    // For "/app" the slash is at 0 and substr would give an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace vrex::platform
