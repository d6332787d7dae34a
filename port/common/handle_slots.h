// Registry key handles as tagged slots of a table, for every home: a handle names a slot
// and the tag it was given, so a closed handle is refused however its slot is used
// again, and no handle ever has a value one of the four roots has. Not synchronised:
// its owner serialises every call.
#ifndef CSLIB_PORT_COMMON_HANDLE_SLOTS_H
#define CSLIB_PORT_COMMON_HANDLE_SLOTS_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "port/registry.h"

namespace cslib::port {

inline bool IsRootValue(std::uintptr_t v) {
  return v >= kRegClassesRoot && v <= kRegUsers;
}

template <class T>
class HandleSlots {
 public:
  // A new handle for value, or null when none can be had (memory, or every slot taken);
  // value is left as it was then.
  RegHandle Add(T&& value) noexcept {
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxSlots) return nullptr;
      try {
        // The free list gets its room now, so that giving the slot back cannot fail.
        free_.reserve(slots_.size() + 1);
        slots_.emplace_back();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      index = static_cast<std::uint32_t>(slots_.size() - 1);
    }
    Slot& slot = slots_[index];
    slot.value = std::move(value);
    slot.tag = next_tag_;
    next_tag_ = next_tag_ == kMaxTag ? 1 : next_tag_ + 1;
    const RegHandle h = MakeHandle(slot.tag, index);
    assert(!IsRootValue(reinterpret_cast<std::uintptr_t>(h)));
    assert(Find(h) == &slot.value);
    return h;
  }

  // What a live handle holds; null for any other value.
  T* Find(RegHandle h) noexcept {
    Slot* slot = Lookup(h);
    return slot ? &slot->value : nullptr;
  }

  // Frees a live handle's slot, its value moved to *out; false for any other value.
  bool Remove(RegHandle h, T* out) noexcept {
    Slot* slot = Lookup(h);
    if (!slot) return false;
    *out = std::move(slot->value);
    slot->value = T();
    slot->tag = 0;
    free_.push_back(static_cast<std::uint32_t>(slot - slots_.data()));  // room kept by Add
    return true;
  }

  // The tag the next handle gets (0 counts as 1): tests use it to reach the wrap.
  void SetNextTag(std::uint32_t tag) noexcept { next_tag_ = tag ? tag : 1; }

 private:
  // Where pointers have 64 bits, a handle is the slot's index in its low 32 bits and the
  // tag, never 0, above them: no handle is a 32-bit value, so none equals a root, and a
  // closed handle is refused until 2^32 - 1 more opens. With 32 bits, the index takes
  // the low 16 and 15 bits of the tag the ones above, with the top bit clear: below
  // every root, and a closed handle is refused until 32767 more opens.
  static constexpr bool kWide = sizeof(std::uintptr_t) >= 8;
  static constexpr unsigned kShift = kWide ? 32 : 16;
  static constexpr std::uintptr_t kIndexMask = kWide ? 0xFFFFFFFFu : 0xFFFFu;
  static constexpr std::uint32_t kMaxTag = 0xFFFFFFFF;
  static constexpr std::size_t kMaxSlots = kWide ? 0xFFFFFFFF : 0x10000;

  static std::uintptr_t TagBits(std::uint32_t tag) noexcept {
    if constexpr (kWide) return tag;
    return tag % 0x7FFF + 1;
  }

  static RegHandle MakeHandle(std::uint32_t tag, std::uint32_t index) noexcept {
    return reinterpret_cast<RegHandle>(TagBits(tag) << kShift | index);
  }

  struct Slot {
    T value;
    std::uint32_t tag = 0;  // 0 while the slot is free
  };

  Slot* Lookup(RegHandle h) noexcept {
    const auto v = reinterpret_cast<std::uintptr_t>(h);
    const std::uintptr_t index = v & kIndexMask;
    if (v >> kShift == 0 || index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.tag == 0 || TagBits(slot.tag) != v >> kShift) return nullptr;
    return &slot;
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::uint32_t next_tag_ = 1;
};

}  // namespace cslib::port

#endif  // CSLIB_PORT_COMMON_HANDLE_SLOTS_H
