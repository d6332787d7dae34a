// Shared objects for the library functions: load, look up a symbol the object
// itself defines, unload. Handles are the dynamic loader's; the caller keeps track
// of which ones it holds.
#ifndef CSLIB_PORT_MODULE_H
#define CSLIB_PORT_MODULE_H

// Supplied by each home (POSIX: port/posix/module.cpp).

#include <cstddef>
#include <cstdint>

namespace cslib::port {

// Loads the shared object at `path` (a name without '/' is searched for where the
// dynamic loader searches) with every symbol bound at once, or takes one more
// reference to it when it is loaded already. Null when it cannot be loaded.
void* OpenModule(const char* path);

// Drops one reference taken by OpenModule; the object is unloaded with the last.
bool CloseModule(void* module);

// The address of symbol `name` when the module itself defines it; null when it is
// missing or only defined by an object the module depends on.
void* ModuleOwnSymbol(void* module, const char* name);

// Resources in the module's resource section, where the system's loader keeps them
// (Windows). A home whose modules have no such section (POSIX, where the library's
// own exported table stands in) finds nothing in it. The module must stay loaded
// for the length of each call, and the data found as long as it is in use.

// A resource type or name: a number (0 to 65535) or a text, compared without regard
// to case.
struct ResourceName {
  bool numeric;
  unsigned short number;
  const char* text;  // when not numeric: zero-terminated, readable
};

enum class SectionAnswer { kFound, kMissing, kFailed };

// String `id` of the module's string table in the ANSI code page, cut to size - 1
// bytes (size >= 1) and terminated; *length is the bytes written before the
// terminator. kMissing: no such string, kFailed: it could not be converted (memory);
// the buffer is untouched with either.
SectionAnswer SectionString(void* module, unsigned short id, char* buffer, std::size_t size,
                            std::size_t* length);

// The loader's reference to resource `name` of `type`, never 0; 0 when the module
// holds none such.
std::uintptr_t FindSectionResource(void* module, const ResourceName& name,
                                   const ResourceName& type);

// The data and size of `resource` when it is one of the module's resources, as
// FindSectionResource gives them; false for any other value, never a fault.
bool SectionResourceData(void* module, std::uintptr_t resource, const unsigned char** data,
                         std::size_t* size);

// Whether `data` is where the data of one of the module's resources begins.
bool IsSectionResourceData(void* module, const void* data);

}  // namespace cslib::port

#endif  // CSLIB_PORT_MODULE_H
