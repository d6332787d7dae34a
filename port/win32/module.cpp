// Modules through the Windows loader. GetProcAddress finds only what a module exports
// itself, so every symbol it answers is the module's own. Resources are the module's
// resource section, read with FindResourceA, LoadResource and LockResource.
#include "port/module.h"

#include <windows.h>

#include <cassert>
#include <memory>
#include <new>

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

namespace {

// The resource directory of a loaded module, as its own headers place it.
struct ResourceDirectory {
  const unsigned char* image;
  const unsigned char* base;
  DWORD size;
};

bool FindResourceDirectory(HMODULE module, ResourceDirectory* directory) {
  const auto* image = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_RESOURCE)
    return false;
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  if (entry.VirtualAddress == 0 || entry.Size == 0) return false;
  *directory = ResourceDirectory{image, image + entry.VirtualAddress, entry.Size};
  return true;
}

// Calls visit for each data entry below the directory at `offset` until one answers
// true. The tree is three levels deep (type, name, language), as the loader reads
// it; an offset outside the directory is passed over, so a damaged one costs an
// answer, never a fault.
template <typename Visit>
bool AnyDataEntry(const ResourceDirectory& d, DWORD offset, int level, Visit& visit) {
  if (offset > d.size || d.size - offset < sizeof(IMAGE_RESOURCE_DIRECTORY)) return false;
  const auto* directory = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(d.base + offset);
  const DWORD count =
      DWORD{directory->NumberOfNamedEntries} + DWORD{directory->NumberOfIdEntries};
  const DWORD first = offset + static_cast<DWORD>(sizeof *directory);
  if ((d.size - first) / sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) < count) return false;
  const auto* entries = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY_ENTRY*>(d.base + first);
  for (DWORD i = 0; i < count; ++i) {
    const DWORD to = entries[i].OffsetToData;
    if ((to & IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0) {
      if (level < 2 &&
          AnyDataEntry(d, to & ~DWORD{IMAGE_RESOURCE_DATA_IS_DIRECTORY}, level + 1, visit))
        return true;
    } else if (level == 2 && to <= d.size && d.size - to >= sizeof(IMAGE_RESOURCE_DATA_ENTRY)) {
      if (visit(reinterpret_cast<const IMAGE_RESOURCE_DATA_ENTRY*>(d.base + to))) return true;
    }
  }
  return false;
}

template <typename Visit>
bool AnyResource(HMODULE module, Visit visit) {
  ResourceDirectory directory{};
  return FindResourceDirectory(module, &directory) && AnyDataEntry(directory, 0, 0, visit);
}

const char* LoaderName(const ResourceName& name) {
  return name.numeric ? MAKEINTRESOURCEA(name.number) : name.text;
}

}  // namespace

SectionAnswer SectionString(void* module, unsigned short id, char* buffer, std::size_t size,
                            std::size_t* length) {
  assert(buffer && size >= 1 && length);
  const auto handle = static_cast<HMODULE>(module);
  // Strings are kept sixteen to a block, block n + 1 holding ids 16n to 16n + 15, each
  // string a count of UTF-16 units and the units, without a terminator.
  HRSRC block = FindResourceA(handle, MAKEINTRESOURCEA(id / 16 + 1), MAKEINTRESOURCEA(6));
  if (!block) return SectionAnswer::kMissing;
  HGLOBAL loaded = LoadResource(handle, block);
  const auto* words = static_cast<const WCHAR*>(loaded ? LockResource(loaded) : nullptr);
  if (!words) return SectionAnswer::kFailed;
  const DWORD units = SizeofResource(handle, block) / sizeof(WCHAR);
  DWORD at = 0;
  for (unsigned skip = id % 16; skip > 0; --skip) {
    if (at >= units) return SectionAnswer::kMissing;
    at += 1 + DWORD{words[at]};
  }
  if (at >= units || words[at] > units - at - 1) return SectionAnswer::kMissing;
  const int count = words[at];
  const WCHAR* text = words + at + 1;
  std::size_t written = 0;
  if (count > 0) {
    const int needed = WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return SectionAnswer::kFailed;
    const std::size_t whole = static_cast<std::size_t>(needed);
    if (whole < size) {
      if (WideCharToMultiByte(CP_ACP, 0, text, count, buffer, needed, nullptr, nullptr) != needed)
        return SectionAnswer::kFailed;
      written = whole;
    } else {
      // Converted whole and then cut, as the system's own string loader does.
      std::unique_ptr<char[]> converted(new (std::nothrow) char[whole]);
      if (!converted) return SectionAnswer::kFailed;
      if (WideCharToMultiByte(CP_ACP, 0, text, count, converted.get(), needed, nullptr,
                              nullptr) != needed)
        return SectionAnswer::kFailed;
      written = size - 1;
      CopyMemory(buffer, converted.get(), written);
    }
  }
  buffer[written] = '\0';
  *length = written;
  return SectionAnswer::kFound;
}

std::uintptr_t FindSectionResource(void* module, const ResourceName& name,
                                   const ResourceName& type) {
  HRSRC found = FindResourceA(static_cast<HMODULE>(module), LoaderName(name), LoaderName(type));
  return reinterpret_cast<std::uintptr_t>(found);
}

bool SectionResourceData(void* module, std::uintptr_t resource, const unsigned char** data,
                         std::size_t* size) {
  const auto handle = static_cast<HMODULE>(module);
  // Only an entry of the module's own directory goes to the loader: a value the
  // caller made up would be read as one.
  auto isResource = [resource](const IMAGE_RESOURCE_DATA_ENTRY* entry) {
    return reinterpret_cast<std::uintptr_t>(entry) == resource;
  };
  if (resource == 0 || !AnyResource(handle, isResource)) return false;
  const auto info = reinterpret_cast<HRSRC>(resource);
  HGLOBAL loaded = LoadResource(handle, info);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return false;
  *data = static_cast<const unsigned char*>(bytes);
  *size = SizeofResource(handle, info);
  return true;
}

bool IsSectionResourceData(void* module, const void* data) {
  ResourceDirectory directory{};
  if (!data || !FindResourceDirectory(static_cast<HMODULE>(module), &directory)) return false;
  auto startsThere = [&directory, data](const IMAGE_RESOURCE_DATA_ENTRY* entry) {
    return directory.image + entry->OffsetToData == data;
  };
  return AnyDataEntry(directory, 0, 0, startsThere);
}

}  // namespace cslib::port
