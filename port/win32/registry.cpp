// The registry on the system's own registry. Handles given out are entries of a table
// of our own, tagged so that a closed handle stays refused when its entry is used again
// and never equal to a root; each entry shares its system key, so that a handle closed
// by one thread while another uses it is released only after that use. Paths are
// checked here, and subkeys listed in the order of their upper-cased names, so that
// every system answers as the interface promises. Every key is reached in the 64-bit
// view of the registry, so that a 32-bit and a 64-bit program of one machine share
// one set of values, as they do on other systems (WOW64 would otherwise send a 32-bit
// program's HKEY_LOCAL_MACHINE\Software to a tree of its own).
#include "port/registry.h"

#include <windows.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "port/common/handle_slots.h"

namespace cslib::port {
namespace {

constexpr unsigned long kMaxValueName = 16383;

// The view every open, create and delete asks for; a 32-bit system ignores it.
constexpr REGSAM kView = KEY_WOW64_64KEY;

HKEY SystemRoot(std::uintptr_t v) {
  switch (v) {
    case kRegClassesRoot:
      return HKEY_CLASSES_ROOT;
    case kRegCurrentUser:
      return HKEY_CURRENT_USER;
    case kRegLocalMachine:
      return HKEY_LOCAL_MACHINE;
    default:
      return HKEY_USERS;
  }
}

// A system key, closed with its last user.
class SystemKey {
 public:
  explicit SystemKey(HKEY key) noexcept : key_(key) {}
  ~SystemKey() { RegCloseKey(key_); }
  SystemKey(const SystemKey&) = delete;
  SystemKey& operator=(const SystemKey&) = delete;
  HKEY get() const noexcept { return key_; }

 private:
  HKEY key_;
};

// Live handles by value.
class HandleTable {
 public:
  static HandleTable& Get() {
    // Never destroyed, so that a handle closed during static destruction still finds it.
    static HandleTable* table = new HandleTable;
    return *table;
  }

  // A handle for key, or null when none can be had (memory, or every entry taken); the
  // key is closed then.
  RegHandle Add(HKEY key) noexcept {
    std::shared_ptr<SystemKey> owned;
    try {
      owned = std::make_shared<SystemKey>(key);
    } catch (const std::bad_alloc&) {
      RegCloseKey(key);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.Add(std::move(owned));  // on failure the key closes with `owned`
  }

  std::shared_ptr<SystemKey> Find(RegHandle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::shared_ptr<SystemKey>* key = slots_.Find(h);
    return key ? *key : nullptr;
  }

  bool Remove(RegHandle h) noexcept {
    std::shared_ptr<SystemKey> closing;  // released out of the lock
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.Remove(h, &closing);
  }

  void SetNextTag(std::uint32_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.SetNextTag(tag);
  }

 private:
  HandleTable() = default;

  std::mutex mutex_;
  HandleSlots<std::shared_ptr<SystemKey>> slots_;
};

// The system key a handle stands for: a root, or a live handle's key (kept alive while
// `held` is).
long Resolve(RegHandle h, std::shared_ptr<SystemKey>* held, HKEY* key) {
  const auto v = reinterpret_cast<std::uintptr_t>(h);
  if (IsRootValue(v)) {
    *key = SystemRoot(v);
    return kRegSuccess;
  }
  *held = HandleTable::Get().Find(h);
  if (!*held) return kRegInvalidHandle;
  *key = (*held)->get();
  return kRegSuccess;
}

// Checks a key path as the interface has it and gives it without its one allowed
// trailing backslash; the system's own checks differ between systems.
long CheckPath(const char* path, std::string* out) {
  out->clear();
  if (!path || !*path) return kRegSuccess;
  std::string_view rest(path);
  if (rest.back() == '\\') rest.remove_suffix(1);
  const std::string_view whole = rest;
  for (;;) {
    const std::size_t cut = rest.find('\\');
    const std::string_view level = rest.substr(0, cut);
    if (level.empty()) return kRegBadPathname;
    if (level.size() > kRegMaxKeyName) return kRegInvalidParameter;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  out->assign(whole);
  return kRegSuccess;
}

// Memory that runs out on the way is a result code, never an exception.
template <class Body>
long Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kRegNotEnoughMemory;
  }
}

// Reads a whole value into *bytes (type into *type). The system may change the value
// between asking its size and reading it: then it is asked again.
long ReadValue(HKEY key, const char* name, DWORD* type, std::vector<unsigned char>* bytes) {
  for (;;) {
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    // One byte more than asked, so that an empty value still has a buffer to point at.
    bytes->resize(static_cast<std::size_t>(size) + 1);
    size = static_cast<DWORD>(bytes->size());
    rc = RegQueryValueExA(key, name, nullptr, type, bytes->data(), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return rc;
    bytes->resize(size);
    return kRegSuccess;
  }
}

}  // namespace

void SetNextRegistryHandleTag(std::uint32_t tag) {
  HandleTable::Get().SetNextTag(tag);
}

// The system's registry decides when its changes reach the disk.
void SetRegistryDurableForTesting(bool) {}

long OpenRegistryKey(RegHandle parent, const char* path, RegHandle* key) noexcept {
  return Guarded([&]() -> long {
    if (!key) return kRegInvalidParameter;
    *key = nullptr;
    std::string levels;
    if (const long rc = CheckPath(path, &levels); rc != kRegSuccess) return rc;
    std::shared_ptr<SystemKey> held;
    HKEY from = nullptr;
    if (const long rc = Resolve(parent, &held, &from); rc != kRegSuccess) return rc;
    HKEY opened = nullptr;
    LONG rc = RegOpenKeyExA(from, levels.c_str(), 0, KEY_READ | KEY_WRITE | kView, &opened);
    // A key the caller may only read is still opened, for reading.
    if (rc == ERROR_ACCESS_DENIED)
      rc = RegOpenKeyExA(from, levels.c_str(), 0, KEY_READ | kView, &opened);
    if (rc != ERROR_SUCCESS) return rc;
    *key = HandleTable::Get().Add(opened);
    return *key ? kRegSuccess : kRegNotEnoughMemory;
  });
}

long CreateRegistryKey(RegHandle parent, const char* path, RegHandle* key, bool* created) noexcept {
  return Guarded([&]() -> long {
    if (!key) return kRegInvalidParameter;
    *key = nullptr;
    if (created) *created = false;
    std::string levels;
    if (const long rc = CheckPath(path, &levels); rc != kRegSuccess) return rc;
    std::shared_ptr<SystemKey> held;
    HKEY from = nullptr;
    if (const long rc = Resolve(parent, &held, &from); rc != kRegSuccess) return rc;
    HKEY made = nullptr;
    DWORD disposition = 0;
    const LONG rc = RegCreateKeyExA(from, levels.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_READ | KEY_WRITE | kView, nullptr, &made, &disposition);
    if (rc != ERROR_SUCCESS) return rc;
    *key = HandleTable::Get().Add(made);
    if (!*key) return kRegNotEnoughMemory;
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    return kRegSuccess;
  });
}

long CloseRegistryKey(RegHandle key) noexcept {
  if (HandleTable::Get().Remove(key)) return kRegSuccess;
  return IsRootValue(reinterpret_cast<std::uintptr_t>(key)) ? kRegSuccess : kRegInvalidHandle;
}

long SetRegistryValue(RegHandle key, const char* name, unsigned long type, const void* data,
                      unsigned long size) noexcept {
  return Guarded([&]() -> long {
    if ((name && std::strlen(name) > kMaxValueName) || (!data && size) || size > 0x7fffffffUL)
      return kRegInvalidParameter;
    std::shared_ptr<SystemKey> held;
    HKEY target = nullptr;
    if (const long rc = Resolve(key, &held, &target); rc != kRegSuccess) return rc;
    // The system wants a buffer even for no bytes.
    static const BYTE kNothing = 0;
    const BYTE* bytes = size ? static_cast<const BYTE*>(data) : &kNothing;
    return RegSetValueExA(target, name, 0, type, bytes, size);
  });
}

long QueryRegistryValue(RegHandle key, const char* name, unsigned long* type, void* data,
                        unsigned long* size) noexcept {
  return Guarded([&]() -> long {
    if (data && !size) return kRegInvalidParameter;
    std::shared_ptr<SystemKey> held;
    HKEY target = nullptr;
    if (const long rc = Resolve(key, &held, &target); rc != kRegSuccess) return rc;
    // Read whole into a buffer of our own: the system may write part of a value into a
    // buffer too small for it, and may answer a size query with more than the value has.
    DWORD stored = 0;
    std::vector<unsigned char> bytes;
    if (const long rc = ReadValue(target, name, &stored, &bytes); rc != kRegSuccess) return rc;
    if (type) *type = stored;
    const auto count = static_cast<unsigned long>(bytes.size());
    long result = kRegSuccess;
    if (data) {
      if (count > *size)
        result = kRegMoreData;
      else if (count)
        std::memcpy(data, bytes.data(), count);
    }
    if (size) *size = count;
    return result;
  });
}

long EnumRegistrySubkey(RegHandle key, unsigned long index, char* name,
                        unsigned long size) noexcept {
  return Guarded([&]() -> long {
    if (!name || !size) return kRegInvalidParameter;
    std::shared_ptr<SystemKey> held;
    HKEY target = nullptr;
    if (const long rc = Resolve(key, &held, &target); rc != kRegSuccess) return rc;
    // Not every system lists subkeys in the order of their upper-cased names: all are
    // read and sorted, each call (the keys of a store have few subkeys).
    std::vector<std::string> names;
    char found[kRegMaxKeyName + 1];
    for (DWORD i = 0;; ++i) {
      DWORD length = sizeof found;
      const LONG rc = RegEnumKeyExA(target, i, found, &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return rc;
      names.emplace_back(found, length);
    }
    const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [&](char x, char y) {
                                            return upper(static_cast<unsigned char>(x)) <
                                                   upper(static_cast<unsigned char>(y));
                                          });
    });
    if (index >= names.size()) return kRegNoMoreItems;
    const std::string& chosen = names[index];
    if (chosen.size() + 1 > size) return kRegMoreData;
    std::memcpy(name, chosen.c_str(), chosen.size() + 1);
    return kRegSuccess;
  });
}

long ListRegistryValues(RegHandle key, std::vector<RegistryValue>* values) noexcept {
  return Guarded([&]() -> long {
    if (!values) return kRegInvalidParameter;
    values->clear();
    std::shared_ptr<SystemKey> held;
    HKEY target = nullptr;
    if (const long rc = Resolve(key, &held, &target); rc != kRegSuccess) return rc;
    DWORD longest_name = 0, longest_data = 0;
    LONG rc = RegQueryInfoKeyA(target, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &longest_name, &longest_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<char> name(static_cast<std::size_t>(longest_name) + 1);
    std::vector<unsigned char> data(static_cast<std::size_t>(longest_data) + 1);
    for (DWORD i = 0;;) {
      DWORD name_size = static_cast<DWORD>(name.size());
      DWORD data_size = static_cast<DWORD>(data.size());
      DWORD type = 0;
      rc = RegEnumValueA(target, i, name.data(), &name_size, nullptr, &type, data.data(),
                         &data_size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {
        // Another program made a value longer meanwhile: room for it, and ask again.
        name.resize(std::max<std::size_t>(name.size() * 2, kMaxValueName + 1));
        data.resize(std::max<std::size_t>(data.size() * 2, static_cast<std::size_t>(data_size) + 1));
        continue;
      }
      if (rc != ERROR_SUCCESS) return rc;
      RegistryValue v;
      v.name.assign(name.data(), name_size);
      v.type = type;
      v.data.assign(reinterpret_cast<const char*>(data.data()), data_size);
      values->push_back(std::move(v));
      ++i;
    }
    const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    std::sort(values->begin(), values->end(), [&](const RegistryValue& a, const RegistryValue& b) {
      return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(),
                                          b.name.end(), [&](char x, char y) {
                                            return upper(static_cast<unsigned char>(x)) <
                                                   upper(static_cast<unsigned char>(y));
                                          });
    });
    return kRegSuccess;
  });
}

long DeleteRegistryValue(RegHandle key, const char* name) noexcept {
  return Guarded([&]() -> long {
    std::shared_ptr<SystemKey> held;
    HKEY target = nullptr;
    if (const long rc = Resolve(key, &held, &target); rc != kRegSuccess) return rc;
    return RegDeleteValueA(target, name);
  });
}

long DeleteRegistryKey(RegHandle parent, const char* path) noexcept {
  return Guarded([&]() -> long {
    std::string levels;
    if (const long rc = CheckPath(path, &levels); rc != kRegSuccess) return rc;
    if (levels.empty()) return kRegInvalidParameter;
    std::shared_ptr<SystemKey> held;
    HKEY from = nullptr;
    if (const long rc = Resolve(parent, &held, &from); rc != kRegSuccess) return rc;
    // The system refuses a key with subkeys (kRegAccessDenied), as the interface does.
    return RegDeleteKeyExA(from, levels.c_str(), kView, 0);
  });
}

}  // namespace cslib::port
