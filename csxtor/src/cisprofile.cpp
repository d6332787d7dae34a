// The profile-style functions: one store per call on the caller's section of WIN.INI
// or of a named file, one operation. Failures fold into the plain results the Windows
// functions have: 0, or the caller's default.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cslib/frame.h"
#include "cslib/profile.h"
#include "cslib/store.h"
#include "csxtor/src/cisfiles.h"
#include "csxtor/src/cislimits.h"
#include "port/common/ini.h"
#include "port/environment.h"
#include "port/memprobe.h"
#include "port/threadslot.h"
#include "port/profile.h"

namespace {

// The store of this thread's last profile call, kept for the next call that names the
// same file and section while the environment gives the same Windows directory and
// system family: setting a store up composes and copies its paths, which costs about
// what the read itself does. A store caches nothing of the files, so a kept one sees
// every change as a new one would.
struct KeptStore {
  bool busy = false;  // a call on this thread is using it
  CISType type = CISTypeMachine;
  CSOSVersion os = CSOSUnknown;
  std::string section, fileName, windir;
  std::unique_ptr<CrossInstanceStore> store;  // null: nothing kept
};

void CSLIB_SLOT_RELEASE ReleaseKept(void* kept) {
  delete static_cast<KeptStore*>(kept);
}
cslib::port::ThreadSlot keptStores(ReleaseKept);

// This thread's kept store, made on its first call; null when there is no memory or no
// slot for it (then nothing is kept).
KeptStore* ThisThreadsKept() noexcept {
  auto* kept = static_cast<KeptStore*>(keptStores.Get());
  if (kept) return kept;
  kept = new (std::nothrow) KeptStore;
  if (kept && !keptStores.Set(kept)) {
    delete kept;
    kept = nullptr;
  }
  return kept;
}

// The store of one call: the kept one when it was set up from the same names in the
// same environment, else a new one, kept afterwards when its set-up succeeded. A call
// made meanwhile on the same thread (from a notice, say) neither uses nor keeps one.
class CallStore {
 public:
  CallStore(CISType type, const char* section, const char* fileName) {
    kept_ = ThisThreadsKept();
    if (kept_ && !kept_->busy) {
      kept_->busy = true;
      owner_ = true;
      TryKept(type, section, fileName);
    }
    if (store_) return;
    store_.reset(new (std::nothrow) CrossInstanceStore(result_, section, type, fileName));
    if (!store_) result_ = CISErrNoMemory;
  }
  ~CallStore() {
    if (owner_) {
      if (keep_ && store_ && result_ == CISOk) kept_->store = std::move(store_);
      kept_->busy = false;
    }
    store_.reset();
  }
  CallStore(const CallStore&) = delete;
  CallStore& operator=(const CallStore&) = delete;

  CISErr result() const { return result_; }
  CrossInstanceStore* operator->() const { return store_.get(); }

 private:
  // Takes the kept store when it matches, else describes the store about to be set up
  // (only for names a set-up accepts; anything else takes the full path each time).
  void TryKept(CISType type, const char* section, const char* fileName) {
    const long sectionLength = cslib::port::ReadableStrlen(section);
    if (sectionLength < 1 || sectionLength > cslib::cis::kMaxSectionName ||
        cslib::port::ReadableStrlen(fileName) < 0)
      return;
    try {
      std::string windir = cslib::port::WindowsDirectory();
      const CSOSVersion os = CSGetOSVersion();
      keep_ = true;
      if (kept_->store && kept_->type == type && kept_->os == os && kept_->windir == windir &&
          kept_->section == section && kept_->fileName == fileName) {
        store_ = std::move(kept_->store);
        result_ = CISOk;
        return;
      }
      kept_->store.reset();
      kept_->type = type;
      kept_->os = os;
      kept_->windir.swap(windir);
      kept_->section = section;
      kept_->fileName = fileName;
    } catch (const std::bad_alloc&) {
      kept_->store.reset();
      keep_ = false;
    }
  }

  KeptStore* kept_ = nullptr;  // this thread's; used only when owner_
  bool owner_ = false;
  bool keep_ = false;
  CISErr result_ = CISErrFailed;
  std::unique_ptr<CrossInstanceStore> store_;
};

// Buffer sizes reach the store as 16-bit counts; a larger buffer holds 65535 bytes.
unsigned short BufferSize(int size) {
  if (size <= 0) return 0;
  return static_cast<unsigned short>(size < 0xFFFF ? size : 0xFFFF);
}

int GetString(CISType type, const char* section, const char* key, const char* defaultValue,
              char* buffer, int size, const char* fileName) {
  const CallStore store(type, section, fileName);
  const unsigned short room = BufferSize(size);
  if (!buffer || store.result() != CISOk || room == 0 || !CSIsValidWritePtr(buffer, room))
    return 0;
  if (store->RetrieveStr(key, buffer, room) == CISOk) return static_cast<int>(std::strlen(buffer));
  const long length = defaultValue ? cslib::port::ReadableStrlen(defaultValue) : 0;
  const std::string_view text =
      length > 0 ? std::string_view(defaultValue, static_cast<std::size_t>(length)) : "";
  return static_cast<int>(cslib::port::ini::CopyValue(text, buffer, room));
}

int GetInt(CISType type, const char* section, const char* key, int defaultValue,
           const char* fileName) {
  const CallStore store(type, section, fileName);
  if (store.result() != CISOk) return defaultValue;
  unsigned char bytes[4] = {0, 0, 0, 0};
  unsigned short count = 0;
  if (store->RetrieveGenericBytes(key, bytes, sizeof bytes, &count, nullptr) != CISOk)
    return defaultValue;
  const unsigned int value =
      static_cast<unsigned int>(bytes[0]) | static_cast<unsigned int>(bytes[1]) << 8 |
      static_cast<unsigned int>(bytes[2]) << 16 | static_cast<unsigned int>(bytes[3]) << 24;
  return static_cast<int>(value);
}

int WriteString(CISType type, const char* section, const char* key, const char* value,
                const char* fileName) {
  const CallStore store(type, section, fileName);
  if (store.result() != CISOk) return 0;
  return (value ? store->StoreStr(key, value) : store->Delete(key)) == CISOk ? 1 : 0;
}

int WriteInt(CISType type, const char* section, const char* key, int value, const char* fileName) {
  const CallStore store(type, section, fileName);
  if (store.result() != CISOk) return 0;
  const unsigned int bits = static_cast<unsigned int>(value);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
      static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  return store->StoreGenericBytes(key, bytes, sizeof bytes) == CISOk ? 1 : 0;
}

// A section's lines or the file's sections, read straight from the file the store of
// these names would use: a listing records nothing in the section map. The buffer is
// checked over what the list will write, never beyond its size.
int GetList(CISType type, const char* section, bool sections, char* buffer, int size,
            const char* fileName) {
  if (!buffer || size <= 0) return 0;
  if (!sections && cslib::port::ReadableStrlen(section) < 0) return 0;
  if (cslib::port::ReadableStrlen(fileName) < 0) return 0;
  try {
    const cslib::port::ProfileView view(
        cslib::cis::FilesOf(type, fileName, CSGetOSVersion()).opened.c_str());
    std::vector<std::string> lines;
    std::vector<std::string_view> list;
    if (sections) {
      list = view.SectionNames();
    } else {
      lines = view.SectionLines(section);
      list.assign(lines.begin(), lines.end());
    }
    std::size_t needed = 2;
    for (const std::string_view item : list)
      if (const std::string_view n = cslib::port::ini::ListItem(item); !n.empty())
        needed += n.size() + 1;
    const auto room = static_cast<std::size_t>(size);
    // At most size bytes, which an int counts: the probe's unsigned long holds them.
    if (!CSIsValidWritePtr(buffer, static_cast<unsigned long>(room < needed ? room : needed)))
      return 0;
    return static_cast<int>(cslib::port::ini::CopyList(list, buffer, room));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace

int CISGetProfileString(const char* section, const char* key, const char* defaultValue,
                        char* buffer, int size) {
  return GetString(CISTypeWinIni, section, key, defaultValue, buffer, size, "");
}

int CISGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                               char* buffer, int size, const char* fileName) {
  return GetString(CISTypeNamedFile, section, key, defaultValue, buffer, size, fileName);
}

int CISGetProfileInt(const char* section, const char* key, int defaultValue) {
  return GetInt(CISTypeWinIni, section, key, defaultValue, "");
}

int CISGetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                            const char* fileName) {
  return GetInt(CISTypeNamedFile, section, key, defaultValue, fileName);
}

int CISWriteProfileString(const char* section, const char* key, const char* value) {
  return WriteString(CISTypeWinIni, section, key, value, "");
}

int CISWritePrivateProfileString(const char* section, const char* key, const char* value,
                                 const char* fileName) {
  return WriteString(CISTypeNamedFile, section, key, value, fileName);
}

int CISWriteProfileInt(const char* section, const char* key, int value) {
  return WriteInt(CISTypeWinIni, section, key, value, "");
}

int CISWritePrivateProfileInt(const char* section, const char* key, int value,
                              const char* fileName) {
  return WriteInt(CISTypeNamedFile, section, key, value, fileName);
}

int CISGetProfileSection(const char* section, char* buffer, int size) {
  return GetList(CISTypeWinIni, section, false, buffer, size, "");
}

int CISGetPrivateProfileSection(const char* section, char* buffer, int size, const char* fileName) {
  return GetList(CISTypeNamedFile, section, false, buffer, size, fileName);
}

int CISGetProfileSectionNames(char* buffer, int size) {
  return GetList(CISTypeWinIni, nullptr, true, buffer, size, "");
}

int CISGetPrivateProfileSectionNames(char* buffer, int size, const char* fileName) {
  return GetList(CISTypeNamedFile, nullptr, true, buffer, size, fileName);
}
