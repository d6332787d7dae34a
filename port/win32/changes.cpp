// Change notices from the system's own: a directory change notification on the profile
// file's folder, and RegNotifyChangeKeyValue with an event of ours for a registry key.
// Both are re-armed at each Take before the caller reads, so a change made after that
// signals again. A folder that does not exist yet is watched through its nearest
// existing ancestor's subtree; a key likewise, until it appears. Where no
// notification can be had at all, a periodic waitable timer stands in.
#include "port/changes.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <string>

namespace cslib::port {
namespace {

std::atomic<bool> force_interval{false};

#ifndef REG_NOTIFY_THREAD_AGNOSTIC
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L
#endif

// A kernel handle closed with its owner.
class Handle {
 public:
  Handle() = default;
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != nullptr; }
  void Reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

bool Signalled(HANDLE h) {
  return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// What both kinds share: the handle callers wait on, the wait, and the timer that
// stands in when the system's notification cannot be had.
class NoticeBase : public ChangeNotice {
 public:
  int Descriptor() const noexcept override { return -1; }
  void* WaitHandle() const noexcept override { return Waitable(); }
  std::uint32_t IntervalMs() const noexcept override {
    return timer_.ok() ? kChangeCheckIntervalMs : 0;
  }
  bool Wait(std::uint32_t timeout_ms) noexcept override {
    const DWORD limit = timeout_ms == kForever ? INFINITE : static_cast<DWORD>(timeout_ms);
    return WaitForSingleObject(Waitable(), limit) == WAIT_OBJECT_0;
  }

 protected:
  virtual HANDLE Own() const = 0;
  HANDLE Waitable() const { return timer_.ok() ? timer_.get() : Own(); }

  bool StartTimer() {
    timer_.Reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    if (!timer_.ok()) return false;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kChangeCheckIntervalMs) * 10000;
    if (!SetWaitableTimer(timer_.get(), &due, static_cast<LONG>(kChangeCheckIntervalMs), nullptr,
                          nullptr, FALSE)) {
      timer_.Reset();
      return false;
    }
    return true;
  }

  Handle timer_;
};

// The nearest folder of `dir` that exists (dir itself when it does); *whole false when
// it is an ancestor, to be watched with its subtree.
std::string ExistingFolder(std::string dir, bool* whole) {
  *whole = true;
  for (;;) {
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return dir;
    const std::size_t cut = dir.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0 || dir[cut - 1] == ':') return std::string();
    dir.erase(cut);
    *whole = false;
  }
}

class FolderNotice final : public NoticeBase {
 public:
  explicit FolderNotice(std::string dir) : dir_(std::move(dir)) {}

  bool Open() {
    if (!force_interval.load(std::memory_order_relaxed) && Arm()) return true;
    return StartTimer();
  }

  bool Take() noexcept override {
    if (timer_.ok()) return true;
    bool changed = first_;
    first_ = false;
    if (Signalled(change_)) {
      changed = true;
      // A notification that cannot be re-armed stays signalled (a caller's loop holding
      // it keeps waking) and the timer takes over.
      if (!FindNextChangeNotification(change_)) StartTimer();
    }
    return changed;
  }

  ~FolderNotice() override {
    if (change_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change_);
  }

 private:
  HANDLE Own() const override { return change_; }

  // The notification on the folder or, when it does not exist yet, on its nearest
  // ancestor's subtree, kept for the notice's life so the handle callers wait on stays.
  bool Arm() {
    try {
      bool whole = true;
      const std::string folder = ExistingFolder(dir_, &whole);
      if (folder.empty()) return false;
      change_ =
          FindFirstChangeNotificationA(folder.c_str(), whole ? FALSE : TRUE,
                                       FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
      return change_ != INVALID_HANDLE_VALUE;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::string dir_;
  HANDLE change_ = INVALID_HANDLE_VALUE;
  bool first_ = true;
};

HKEY SystemRoot(RegHandle root) {
  switch (reinterpret_cast<std::uintptr_t>(root)) {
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

class KeyNotice final : public NoticeBase {
 public:
  KeyNotice(RegHandle root, std::string path, bool subtree)
      : root_(SystemRoot(root)), path_(std::move(path)), subtree_(subtree) {}

  ~KeyNotice() override {
    if (key_) RegCloseKey(key_);
  }

  bool Open() {
    event_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.ok()) return false;
    if (!force_interval.load(std::memory_order_relaxed) && Arm()) return true;
    return StartTimer();
  }

  bool Take() noexcept override {
    if (timer_.ok()) return true;
    bool changed = first_;
    first_ = false;
    if (Signalled(event_.get())) {
      changed = true;
      ResetEvent(event_.get());
      if (!Arm()) {
        SetEvent(event_.get());  // as for a folder: signalled, and the timer takes over
        StartTimer();
      }
    }
    return changed;
  }

 private:
  HANDLE Own() const override { return event_.get(); }

  // Registers for the next change of the key, opened afresh by its path (it may have
  // been deleted and made again); while it is missing, of its nearest existing
  // ancestor and that ancestor's subtree.
  bool Arm() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
    try {
      std::string path = path_;
      bool whole = true;
      for (;;) {
        HKEY opened = nullptr;
        if (RegOpenKeyExA(root_, path.empty() ? nullptr : path.c_str(), 0, KEY_NOTIFY, &opened) ==
            ERROR_SUCCESS) {
          key_ = opened;
          break;
        }
        if (path.empty()) return false;
        const std::size_t cut = path.rfind('\\');
        path.erase(cut == std::string::npos ? 0 : cut);
        whole = false;
      }
      const BOOL subtree = subtree_ || !whole ? TRUE : FALSE;
      const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
      // Kept after the registering thread ends where the system allows it.
      if (RegNotifyChangeKeyValue(key_, subtree, filter | REG_NOTIFY_THREAD_AGNOSTIC, event_.get(),
                                  TRUE) == ERROR_SUCCESS)
        return true;
      return RegNotifyChangeKeyValue(key_, subtree, filter, event_.get(), TRUE) == ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  HKEY root_;
  std::string path_;
  bool subtree_;
  HKEY key_ = nullptr;
  Handle event_;
  bool first_ = true;
};

}  // namespace

std::unique_ptr<ChangeNotice> WatchProfileFile(const std::string& path) noexcept {
  try {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(path, ec);
    if (ec || !whole.has_parent_path()) return nullptr;
    auto notice = std::make_unique<FolderNotice>(whole.parent_path().string());
    if (!notice->Open()) return nullptr;
    return notice;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<ChangeNotice> WatchRegistryKey(RegHandle root, const std::string& path,
                                               bool subtree) noexcept {
  try {
    auto notice = std::make_unique<KeyNotice>(root, path, subtree);
    if (!notice->Open()) return nullptr;
    return notice;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ForceChangeIntervalForTesting(bool force) noexcept {
  force_interval.store(force, std::memory_order_relaxed);
}

}  // namespace cslib::port
