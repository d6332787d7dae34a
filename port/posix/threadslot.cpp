// Thread slots on POSIX thread-specific data, whose destructor runs as a thread ends.
#include "port/threadslot.h"

#include <pthread.h>

namespace cslib::port {

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned long));

namespace {
pthread_key_t KeyOf(unsigned long key) {
  return static_cast<pthread_key_t>(key);
}
}  // namespace

ThreadSlot::ThreadSlot(Release release) noexcept : key_(0), ok_(false) {
  pthread_key_t key;
  ok_ = pthread_key_create(&key, release) == 0;
  if (ok_) key_ = static_cast<unsigned long>(key);
}

ThreadSlot::~ThreadSlot() {
  // A thread that still asks afterwards (the process is ending) finds no slot.
  if (ok_) pthread_key_delete(KeyOf(key_));
  ok_ = false;
}

void* ThreadSlot::Get() const noexcept {
  return ok_ ? pthread_getspecific(KeyOf(key_)) : nullptr;
}

bool ThreadSlot::Set(void* value) noexcept {
  return ok_ && pthread_setspecific(KeyOf(key_), value) == 0;
}

}  // namespace cslib::port
