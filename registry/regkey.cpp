// RegKey: one registry key, opened or created below a parent handle, and closed when
// the object goes. Path keys are only ever opened; only the leaf may be created.
#include <cslib.h>

#include <new>

#include "port/memprobe.h"
#include "port/registry.h"
#include "registry/regkey_open.h"

namespace {

namespace port = cslib::port;

bool Readable(const char* text) {
  return port::ReadableStrlen(text) >= 0;
}

// An answer other than success: a lookup that could not be made (memory, the
// database) keeps its own code; `otherwise` stands for a key that is not there.
CISRegErr Failure(long rc, CISRegErr otherwise) {
  if (rc == port::kRegNotEnoughMemory) return CISRegErrNoMemory;
  if (rc == port::kRegIoFailed || rc == port::kRegCannotOpen) return CISRegErrFailed;
  return otherwise;
}

// Opens the path key `subkey` below `parent`, whose arguments were checked already.
CISRegErr OpenPath(void* parent, const char* subkey, CISsam sam, REGattrib attrib, void** key) {
  const long rc = port::OpenRegistryKey(parent, subkey, key);
  if (rc == port::kRegSuccess) return CISRegOk;
  *key = nullptr;
  return Failure(
      rc, (sam == CISsamExtended || attrib != REGattribOpen) ? CISRegErrFailed : CISRegErrNotFound);
}

// A path key opened for the time the leaf below it is opened.
class PathKey {
 public:
  PathKey() = default;
  ~PathKey() {
    if (key_) port::CloseRegistryKey(key_);
  }
  PathKey(const PathKey&) = delete;
  PathKey& operator=(const PathKey&) = delete;
  void** out() { return &key_; }
  void* get() const { return key_; }

 private:
  void* key_ = nullptr;
};

CISRegErr OpenLeaf(void* parent, const char* leaf, REGattrib attrib, void** key) {
  if (attrib == REGattribCreate) {
    const long rc = port::CreateRegistryKey(parent, leaf, key, nullptr);
    return rc == port::kRegSuccess ? CISRegOk : Failure(rc, CISRegErrFailed);
  }
  const long rc = port::OpenRegistryKey(parent, leaf, key);
  return rc == port::kRegSuccess ? CISRegOk : Failure(rc, CISRegErrNotFound);
}

// A handle of its own on the key `key` holds, or null (also when `key` is null).
void* Reopen(void* key) {
  void* copy = nullptr;
  if (key && port::OpenRegistryKey(key, nullptr, &copy) != port::kRegSuccess) copy = nullptr;
  return copy;
}

}  // namespace

namespace cslib::registry {

CISRegErr OpenKey(void* parent, const char* subkey, CISsam sam, REGattrib attrib,
                  const char* leaf, void** key) {
  *key = nullptr;
  if (!leaf) return OpenPath(parent, subkey, sam, attrib, key);
  if (!subkey) return OpenLeaf(parent, leaf, attrib, key);
  PathKey path;
  const CISRegErr r = OpenPath(parent, subkey, sam, attrib, path.out());
  return r == CISRegOk ? OpenLeaf(path.get(), leaf, attrib, key) : r;
}

RegKey* NewOpenedKey(CISRegErr* result, void* parent, const char* subkey, CISsam sam,
                     REGattrib attrib, const char* leaf) {
  void* opened = nullptr;
  if (!subkey && !leaf) {
    *result = CISRegErrBadArg;
    return nullptr;
  }
  *result = OpenKey(parent, subkey, sam, attrib, leaf, &opened);
  if (*result != CISRegOk) return nullptr;
  // Made empty (no text to check), then given the key.
  CISRegErr unused = CISRegOk;
  RegKey* key = new (std::nothrow) RegKey(&unused, nullptr, nullptr, sam, attrib, nullptr);
  if (!key) {
    port::CloseRegistryKey(opened);
    *result = CISRegErrNoMemory;
    return nullptr;
  }
  key->m_Key = opened;
  return key;
}

}  // namespace cslib::registry

RegKey::RegKey(CISRegErr* result, void* parent, const char* subkey, CISsam sam, REGattrib attrib,
               const char* leaf)
    : m_Key(nullptr) {
  const bool result_ok = CSIsValidWritePtr(result, sizeof *result);
  if (!result_ok || (subkey && !Readable(subkey)) || (!subkey && !leaf) ||
      (leaf && !Readable(leaf))) {
    if (result_ok) *result = CISRegErrBadArg;
    return;
  }
  *result = cslib::registry::OpenKey(parent, subkey, sam, attrib, leaf, &m_Key);
}

RegKey::~RegKey() {
  if (m_Key) port::CloseRegistryKey(m_Key);
  m_Key = nullptr;
}

RegKey::RegKey(const RegKey& other) : m_Key(Reopen(other.m_Key)) {}

RegKey& RegKey::operator=(const RegKey& other) {
  if (this == &other) return *this;
  if (m_Key) port::CloseRegistryKey(m_Key);
  m_Key = Reopen(other.m_Key);
  return *this;
}
