// The run-time loader: open a shared library by path, look symbols up by name, close it, and ask
// which folder a loaded module lives in. Stands in for LoadLibrary/GetProcAddress/FreeLibrary and
// the module-path queries of the Windows build.
#pragma once

#include <string>

namespace vrex::platform {

using ModuleHandle = void*;

// Opens the library with all symbols bound now and kept local; null on failure (see
// lastLoaderError). A library finds its own dependencies through its RUNPATH ($ORIGIN).
ModuleHandle openLibrary(const std::string& path);
void* librarySymbol(ModuleHandle module, const char* name);
void closeLibrary(ModuleHandle module);

// Text of the last failed open or lookup on this thread; empty when there was none.
std::string lastLoaderError();

// Full path of the loaded file that contains the given address; empty when unknown.
std::string modulePathOf(const void* address);

// Folder of the loaded file that contains the given address (no trailing separator); empty when
// unknown.
std::string moduleDirectoryOf(const void* address);

}  // namespace vrex::platform
