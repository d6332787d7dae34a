// Named objects on Windows: not yet done. Nothing can be opened, so every caller takes
// its failure path.
#include "port/named.h"

namespace cslib::port {

std::string SharedObjectDirectory() {
  return std::string();
}

std::unique_ptr<SharedObject> SharedObject::Open(std::string_view, std::size_t, bool* created,
                                                 Prepare, Ready) noexcept {
  if (created) *created = false;
  return nullptr;
}

SharedObject::~SharedObject() {
  Close();
}

void SharedObject::MarkReady() noexcept {}

bool SharedObject::Close() noexcept {
  return true;
}

NamedMutex::NamedMutex(std::unique_ptr<SharedObject> object) noexcept
    : object_(std::move(object)), mutex_(nullptr) {}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view) noexcept {
  return nullptr;
}

std::unique_ptr<NamedMutex> NamedMutex::Reopen() const noexcept {
  return nullptr;
}

NamedMutex::Locked NamedMutex::Lock() noexcept {
  return Locked::kFailed;
}

bool NamedMutex::Unlock() noexcept {
  return false;
}

bool NamedMutex::Close() noexcept {
  return object_ ? object_->Close() : true;
}

bool NamedMutex::LastLockerHolds() const noexcept {
  return false;
}

}  // namespace cslib::port
