// Thread slots on fiber-local storage, whose release callback runs as a thread ends
// (and for every value left when the slot is freed as the library unloads).
#include "port/threadslot.h"

#include <windows.h>

namespace cslib::port {

ThreadSlot::ThreadSlot(Release release) noexcept
    : key_(FlsAlloc(release)), ok_(key_ != FLS_OUT_OF_INDEXES) {}

ThreadSlot::~ThreadSlot() {
  // A thread that still asks afterwards (the process is ending) finds no slot.
  if (ok_) FlsFree(key_);
  ok_ = false;
}

void* ThreadSlot::Get() const noexcept {
  return ok_ ? FlsGetValue(key_) : nullptr;
}

bool ThreadSlot::Set(void* value) noexcept {
  return ok_ && FlsSetValue(key_, value);
}

}  // namespace cslib::port
