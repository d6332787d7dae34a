// The registry as the registry store needs it: keys below four predefined roots,
// opened by handle, holding named typed values. The operations behave as the Windows
// registry functions of the same purpose do and answer with Windows error numbers,
// so the store's logic reads the same on either platform.
#ifndef CSLIB_PORT_REGISTRY_H
#define CSLIB_PORT_REGISTRY_H

// Supplied by each home (POSIX: port/posix/registry_sqlite.cpp, registry_files.cpp).

#include <cstdint>
#include <string>
#include <vector>

namespace cslib::port {

// A key handle. The four roots are the fixed values below; every other handle comes
// from OpenRegistryKey or CreateRegistryKey, stays valid until closed and never has a
// value a root could have, however many keys are opened. A value that is neither a
// root nor a live handle is refused with kRegInvalidHandle.
using RegHandle = void*;

inline RegHandle RootHandle(std::uintptr_t value) {
  return reinterpret_cast<RegHandle>(value);
}
inline constexpr std::uintptr_t kRegClassesRoot = 0x80000000;
inline constexpr std::uintptr_t kRegCurrentUser = 0x80000001;
inline constexpr std::uintptr_t kRegLocalMachine = 0x80000002;
inline constexpr std::uintptr_t kRegUsers = 0x80000003;

// Results: the Windows error numbers. No operation throws: memory that runs out gives
// kRegNotEnoughMemory.
inline constexpr long kRegSuccess = 0;
inline constexpr long kRegFileNotFound = 2;  // no such key or value
inline constexpr long kRegAccessDenied = 5;  // a key with subkeys, or a root, to delete
inline constexpr long kRegInvalidHandle = 6;
inline constexpr long kRegNotEnoughMemory = 8;
inline constexpr long kRegInvalidParameter = 87;
inline constexpr long kRegBadPathname = 161;  // empty level in a key path
inline constexpr long kRegMoreData = 234;     // the buffer is too small
inline constexpr long kRegNoMoreItems = 259;  // enumeration past the last subkey
inline constexpr long kRegKeyDeleted = 1018;  // the handle's key was deleted meanwhile
inline constexpr long kRegCannotOpen = 1011;  // the database cannot be opened or created
inline constexpr long kRegIoFailed = 1016;    // the database failed a read or a write

// Value types, as Windows numbers them.
inline constexpr unsigned long kRegSz = 1;
inline constexpr unsigned long kRegBinary = 3;
inline constexpr unsigned long kRegDword = 4;
inline constexpr unsigned long kRegMultiSz = 7;

// Longest name of one key level, in characters.
inline constexpr unsigned long kRegMaxKeyName = 255;

// Reading never creates anything: a root whose database does not exist yet reads as
// empty. Writing creates the database, and the directories it needs, on first use.
//
// Key paths name one level or several separated by backslashes; one trailing
// backslash is allowed, an empty level (a leading or doubled backslash) is
// kRegBadPathname. Names match without regard to ASCII case and keep their case.

// Opens the existing key `path` below `parent` into *key. A null or empty path opens
// the parent itself again (a new handle). kRegFileNotFound when a level is missing,
// kRegNotEnoughMemory when no handle can be had.
long OpenRegistryKey(RegHandle parent, const char* path, RegHandle* key) noexcept;

// Opens `path` below `parent` with read and write access, creating every missing
// level. *created (when given) tells whether the last level was new.
long CreateRegistryKey(RegHandle parent, const char* path, RegHandle* key, bool* created) noexcept;

// Releases a handle from Open or Create. Closing a root does nothing.
long CloseRegistryKey(RegHandle key) noexcept;

// Writes value `name` of `key` (null or "" is the key's unnamed value) with the given
// type and the `size` bytes at `data`, replacing any value of that name.
long SetRegistryValue(RegHandle key, const char* name, unsigned long type, const void* data,
                      unsigned long size) noexcept;

// Reads value `name` (null or "" the unnamed value). *type (when given) receives its
// type. With `data` null, *size receives the size the value needs. Otherwise *size
// holds the buffer's size on entry and the bytes copied on return; a buffer too small
// gives kRegMoreData, writes nothing to it and leaves the needed size in *size.
long QueryRegistryValue(RegHandle key, const char* name, unsigned long* type, void* data,
                        unsigned long* size) noexcept;

// Copies the name of subkey `index` (from 0, in the order of the upper-cased names)
// into `name`, which holds `size` bytes. kRegNoMoreItems past the last subkey,
// kRegMoreData when the name and its terminator do not fit.
long EnumRegistrySubkey(RegHandle key, unsigned long index, char* name,
                        unsigned long size) noexcept;

// One value of a key as ListRegistryValues gives it.
struct RegistryValue {
  std::string name;  // "" for the unnamed value
  unsigned long type = 0;
  std::string data;  // the value's bytes
};

// Every value of `key`, in the order of the upper-cased names, read at one instant,
// into *values (replacing what it held). kRegKeyDeleted when the key went meanwhile.
long ListRegistryValues(RegHandle key, std::vector<RegistryValue>* values) noexcept;

// Removes value `name` (null or "" the unnamed value); kRegFileNotFound when absent.
long DeleteRegistryValue(RegHandle key, const char* name) noexcept;

// Removes the key `path` below `parent` with its values. kRegAccessDenied while it has
// subkeys (nothing is removed), kRegFileNotFound when it does not exist, and
// kRegInvalidParameter for a null or empty path. Handles still open on the removed
// key answer kRegKeyDeleted from then on.
long DeleteRegistryKey(RegHandle parent, const char* path) noexcept;

// Where the keys below a root are kept, for tools that read the store whole: the
// database file on a home that keeps the registry in files (any handle that is not
// one of the other roots counts as HKEY_CLASSES_ROOT), the empty text where the
// registry is the system's own. May throw bad_alloc.
std::string RegistryFile(RegHandle root);

// Whether databases opened from now on sync their journal at every commit (the
// default: a change reported done survives a power loss). Off, a change survives a
// crash of the process but a power loss may take back the last ones. For benchmarks
// that measure what durability costs; a database already open keeps its mode.
void SetRegistryDurableForTesting(bool durable);

// Registry calls may run in several threads while one of them forks: the fork waits
// until the calls under way have ended, so a child starts with no registry state held
// and opens databases of its own.

// Test seam: the tag the next opened handle carries. Tags count up and wrap from
// 0xFFFFFFFF to 1, so a test can reach the wrap without billions of opens.
void SetNextRegistryHandleTag(std::uint32_t tag);

}  // namespace cslib::port

#endif  // CSLIB_PORT_REGISTRY_H
