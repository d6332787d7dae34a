// Allocation operators of CSObject: each instance lives in the data of a block of its
// own, free-standing or in a collection, locked for the object's whole life.
#include <cstddef>

#include "cslib/blocks.h"

namespace {

// The blocks are aligned for any pointer-sized member on the host.
constexpr unsigned long kObjectOptions = sizeof(void*) == 8 ? CSMemBlkAlign8 : CSMemBlkAlign4;
char kSourceFile[] = "csobject\\src\\csobject";
constexpr unsigned long kSourceLine = 101;

// A block's size is an unsigned long, narrower than size_t where long has 32 bits.
bool FitsBlock(std::size_t size) {
  return size <= static_cast<unsigned long>(-1);
}

}  // namespace

CSObject& CSObject::operator=(const CSObject&) {
  return *this;
}

void* CSObject::operator new(std::size_t size) noexcept {
  if (!FitsBlock(size)) return nullptr;
  auto* block = new CSMemBlock(static_cast<unsigned long>(size ? size : 1), kObjectOptions);
  if (!block) return nullptr;
  void* p = block->Lock();
  if (!p) delete block;
  return p;
}

void* CSObject::operator new(std::size_t size, CSMemCollection* collection) noexcept {
  if (!collection || !FitsBlock(size)) return nullptr;
  CSMemBlock* block = nullptr;
  if (collection->NewBlockA(static_cast<unsigned long>(size ? size : 1), kObjectOptions, &block,
                            kSourceFile, kSourceLine) != 0 ||
      !block)
    return nullptr;
  void* p = block->Lock();
  if (!p) collection->DeleteBlock(block);
  return p;
}

void CSObject::operator delete(void* p) noexcept {
  CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(static_cast<unsigned char*>(p));
  if (!block) return;
  block->Unlock();
  delete block;
}

void CSObject::operator delete(void* p, CSMemCollection*) noexcept {
  operator delete(p);
}
