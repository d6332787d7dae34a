// Modules through the Windows loader. GetProcAddress finds only what a module exports
// itself, so every symbol it answers is the module's own.
#include "port/module.h"

#include <windows.h>

namespace cslib::port {

void* OpenModule(const char* path) {
  // No error box for a missing module or a bad image: the caller is told by null.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(path);
  SetErrorMode(previous);
  return module;
}

bool CloseModule(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) != FALSE;
}

void* ModuleOwnSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace cslib::port
