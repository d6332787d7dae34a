// Memory blocks and collections, and the class allocation operators that place both
// inside memory objects behind a tagged header.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "cslib/blocks.h"
#include "csobject/src/memcheck.h"

namespace {

// Each class has its own live tag and its own released tag: the release writes the released tag,
// so a second delete of the same pointer, or a delete by the other class, finds no matching live
// tag and does nothing.
constexpr unsigned short kBlockAlive = 0xABEE;
constexpr unsigned short kBlockDead = 0xFBEE;
constexpr unsigned short kCollectionAlive = 0xACEE;
constexpr unsigned short kCollectionDead = 0xFCEE;
// The largest unsigned long, used to refuse sizes whose sum with a header or an account would wrap
// around.
constexpr unsigned long kMaxSize = static_cast<unsigned long>(-1);

// Header in front of a placed object: the memory object's address, then the 16-bit tag,
// in the kTagged bytes right before the object, which starts on a kObjectAlign boundary.
// The data of a memory object without alignment request sits a pointer past a heap
// block: where heap blocks have that alignment, kHeader bytes of data before the object
// put it on the boundary; where they have less (8 bytes on 32-bit Windows), padding in
// front of the header does.
constexpr std::size_t kPointer = sizeof(void*);
constexpr std::size_t kTagged = kPointer + 2;
// What the language promises of operator new (max_align_t's alignment is not one
// figure on 32-bit Windows: it depends on which header defined it first).
constexpr std::size_t kObjectAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// Example with 8-byte pointers and 16-byte alignment: (8 + 10 + 15) / 16 * 16 - 8 = 24, so data at
// a 16-aligned heap block plus 8, moved on by 24, lands on a 16-byte boundary with room for the 10
// tagged bytes.
constexpr std::size_t kHeader =
    (kPointer + kTagged + kObjectAlign - 1) / kObjectAlign * kObjectAlign - kPointer;
static_assert(kHeader >= kTagged, "header holds the memory object and the tag");

// Returns null on an oversized request or any failure, which is what the noexcept operators new
// hand back. The memory object stays locked for the object's whole life; ReleaseObject unlocks it
// before disposing.
void* PlaceObject(std::size_t size, unsigned short tag) {
  // Exactly kHeader in front first; a block that leaves the object off the boundary is
  // given back for one with room to move it there.
  for (const std::size_t pad : {std::size_t{0}, kObjectAlign - 1}) {
    // Keeps size + kHeader + pad within an unsigned long.
    if (size > kMaxSize - kHeader - pad) return nullptr;
    CSMemObject* m = nullptr;
    if (CSAllocMemory(static_cast<unsigned long>(size + kHeader + pad), CSMemAlignNone, &m,
                      nullptr) != 0) {
      // CSAllocMemory may have made the memory object before its allocation failed; it is disposed
      // here.
      if (m) CSDisposeMemory(m);
      return nullptr;
    }
    unsigned char* data = nullptr;
    if (m->Lock(&data) != 0) {
      CSDisposeMemory(m);
      return nullptr;
    }
    const std::uintptr_t least = reinterpret_cast<std::uintptr_t>(data) + kHeader;
    // Rounds up to the next boundary. Example: least 0x1008, alignment 16, at 0x1010, gap 8; with
    // pad 0 the block is given back, and with pad 15 any gap from 0 to 15 fits.
    const std::uintptr_t at = (least + kObjectAlign - 1) / kObjectAlign * kObjectAlign;
    if (at - least > pad) {
      CSUnlockMemory(m);
      CSDisposeMemory(m);
      continue;
    }
    unsigned char* object = data + kHeader + (at - least);
    // The memory object's address goes in the kTagged bytes before the object and the tag in the
    // last two of them, where ReleaseObject reads them back.
    std::memcpy(object - kTagged, &m, kPointer);
    std::memcpy(object - 2, &tag, 2);
    return object;
  }
  return nullptr;
}

void ReleaseObject(void* p, unsigned short alive, unsigned short dead) {
  if (!p) return;
  unsigned char* object = static_cast<unsigned char*>(p);
  unsigned short tag;
  std::memcpy(&tag, object - 2, 2);
  if (tag != alive) return;  // not placed by us, or released before
  // The released tag is written before the memory is given back, so a later delete of this pointer
  // stops at the tag check.
  std::memcpy(object - 2, &dead, 2);
  CSMemObject* m;
  std::memcpy(&m, object - kTagged, kPointer);
  CSUnlockMemory(m);
  CSDisposeMemory(m);
}

}  // namespace

// ---- CSMemBlock

CSMemBlock::CSMemBlock()
    : fMemObject(CSMemObjectFactory(this)), fCollection(nullptr), fSize(0), fOptions(0) {}

// A constructor cannot report a refused allocation: the block is then left with size 0, which
// callers see through GetSize. The qualified name keeps the call to this class's own Allocate.
CSMemBlock::CSMemBlock(unsigned long size, unsigned long options) : CSMemBlock() {
  CSMemBlock::Allocate(size, options, nullptr, 0);
}

CSMemBlock::CSMemBlock(unsigned long size, CSMemCollection* collection, unsigned long options,
                       char* file, unsigned long line)
    : CSMemBlock() {
  // fCollection is set before AddBlockToList, which clears it again if the insertion fails, and
  // before Allocate, so that the size is charged to that collection.
  fCollection = collection;
  if (collection) collection->AddBlockToList(this);
  CSMemBlock::Allocate(size, options, file, line);
}

// The copy gets a memory object only if the source has one, and starts at size 0 so that the
// Allocate in CopyDataFrom is not refused; it joins the same collection and is charged there.
CSMemBlock::CSMemBlock(const CSMemBlock& other)
    : fMemObject(other.fMemObject ? CSMemObjectFactory(this) : nullptr),
      fCollection(other.fCollection),
      fSize(0),
      fOptions(other.fOptions) {
  if (fCollection) fCollection->AddBlockToList(this);
  CopyDataFrom(other);
}

// The copy is made in a memory object of its own before the old data is let go, and
// the account is asked only for what the block grows by: a refusal (limit or memory)
// leaves size, data and account as they were.
CSMemBlock& CSMemBlock::operator=(const CSMemBlock& other) {
  if (&other == this) return *this;
  // A block whose data is locked, or that has data but no memory object, is not replaced: the
  // assignment then leaves it as it was.
  if (fSize > 0 && (!fMemObject || fMemObject->IsLocked() != 0)) return *this;
  if (other.fSize == 0 || !other.fMemObject) {
    if (fSize > 0) CSMemBlock::Free();
    fOptions = other.fOptions;
    return *this;
  }
  const unsigned long size = other.fSize;
  const bool grows = size > fSize;
  const unsigned long delta = grows ? size - fSize : fSize - size;
  // The growth is charged before anything is allocated, so a refusal by the limit changes nothing.
  if (grows && fCollection && fCollection->IncAllocation(delta) != 0) return *this;
  CSMemObject* copy = CSMemObjectFactory(this);
  if (!copy || copy->Allocate(size, GetOSAlignOpt(other.fOptions)) != 0 ||
      copy->Copy(other.fMemObject) != 0) {
    delete copy;
    // The copy failed, so the charge taken above is given back.
    if (grows && fCollection) fCollection->DecAllocation(delta);
    return *this;
  }
  delete fMemObject;  // unlocked: checked above
  fMemObject = copy;
  // A shrink is refunded only once the new copy is in place.
  if (!grows && fCollection) fCollection->DecAllocation(delta);
  fSize = size;
  fOptions = other.fOptions;
  return *this;
}

// Used by the copy constructor, where fSize is 0; Copy moves as many bytes as the smaller of the
// two sizes.
void CSMemBlock::CopyDataFrom(const CSMemBlock& other) {
  if (other.fSize == 0 || !other.fMemObject || !fMemObject) return;
  if (CSMemBlock::Allocate(other.fSize, other.fOptions, nullptr, 0) == 0)
    fMemObject->Copy(other.fMemObject);
}

CSMemBlock::~CSMemBlock() {
  // Free fails only while the data is locked.
  if (fSize > 0 && CSMemBlock::Free() != 0) {
    // Still locked: the memory object below releases the data all the same, so its
    // bytes leave the account here.
    if (fCollection) fCollection->DecAllocation(fSize);
    fSize = 0;
  }
  if (fCollection) fCollection->RemoveBlockFromList(this);
  fCollection = nullptr;
  delete fMemObject;
  fMemObject = nullptr;
}

// Being noexcept, a failed placement makes new return null instead of throwing.
void* CSMemBlock::operator new(std::size_t size) noexcept {
  return PlaceObject(size, kBlockAlive);
}

void CSMemBlock::operator delete(void* p) noexcept {
  ReleaseObject(p, kBlockAlive, kBlockDead);
}

// Option bits outside the mask are ignored, and any value that is not exactly one of the four
// alignment flags, including none or a mix, maps to CSMemAlign1.
CSMemOSAlign CSMemBlock::GetOSAlignOpt(unsigned long options) {
  switch (options & 0x4E) {
    case CSMemBlkAlign2:
      return CSMemAlign2;
    case CSMemBlkAlign4:
      return CSMemAlign4;
    case CSMemBlkAlign8:
      return CSMemAlign8;
    case CSMemBlkAlign64:
      return CSMemAlign64;
    default:
      return CSMemAlign1;
  }
}

// The file and line are not used. fOptions is recorded even when the call is refused. A block that
// already holds data, or that has no memory object, is refused.
long CSMemBlock::Allocate(unsigned long size, unsigned long options, char*, unsigned long) {
  fOptions = options;
  if (size == 0 || fSize > 0 || !fMemObject) return CSBlkErrAlloc;
  if (fCollection) {
    const long r = fCollection->IncAllocation(size);
    if (r != 0) return r;
  }
  if (fMemObject->Allocate(size, GetOSAlignOpt(options)) != 0) {
    if (fCollection) fCollection->DecAllocation(size);
    return CSBlkErrAlloc;
  }
  fSize = size;
  if (options & CSMemBlkZeroInit) CSMemBlock::Set(0);
  return 0;
}

// Returns NotAllocated for an empty block and Locked while any lock is held; only a successful
// dispose refunds the collection.
long CSMemBlock::Free() {
  if (fSize == 0) return CSBlkErrNotAllocated;
  if (!fMemObject || fMemObject->IsLocked() != 0) return CSBlkErrLocked;
  fMemObject->Dispose();
  if (fCollection) fCollection->DecAllocation(fSize);
  fSize = 0;
  return 0;
}

CSMemCollection* CSMemBlock::GetCollectionPtr() {
  return fCollection;
}

unsigned long CSMemBlock::GetSize() const {
  return fSize;
}

// Each successful call adds one to the memory object's lock count and must be paired with an
// Unlock.
unsigned char* CSMemBlock::Lock() {
  if (fSize == 0 || !fMemObject) return nullptr;
  unsigned char* p = nullptr;
  return fMemObject->Lock(&p) == 0 ? p : nullptr;
}

// Hands out pointers into one locked block, ended by a size of 0. Example: firstSize 16, then (8,
// &b), (4, &c), 0 gives first at offset 0, b at 16 and c at 24.
void CSMemBlock::LockInChunks(unsigned char** base, unsigned short firstSize, unsigned char** first,
                              ...) {
  // Either out-parameter being unwritable makes the call return without writing anything.
  if (!cslib::CanWriteOut(base, sizeof *base) || !cslib::CanWriteOut(first, sizeof *first)) return;
  *base = nullptr;
  *first = nullptr;
  if (fSize == 0) return;
  unsigned char* locked = Lock();
  if (!locked) return;
  *base = locked;
  *first = locked;
  unsigned long offset = firstSize;
  va_list chunks;
  va_start(chunks, first);
  for (;;) {
    // The sizes are read as int because an unsigned short passed through the variable arguments is
    // promoted to int.
    const auto size = static_cast<unsigned short>(va_arg(chunks, int));
    if (size == 0) break;
    unsigned char** out = va_arg(chunks, unsigned char**);
    if (!cslib::CanWriteOut(out, sizeof *out)) break;
    *out = locked + offset;
    offset += size;
  }
  va_end(chunks);
}

long CSMemBlock::ReAllocate(unsigned long size, unsigned long options) {
  if (size == 0) return CSBlkErrAlloc;
  // An empty block is simply allocated, and takes the new options.
  if (fSize == 0) return Allocate(size, options, nullptr, 0);
  if (!fMemObject || fMemObject->IsLocked() != 0) return CSBlkErrLocked;
  const bool grows = size > fSize;
  const unsigned long delta = grows ? size - fSize : fSize - size;
  if (grows && fCollection) {
    const long r = fCollection->IncAllocation(delta);
    if (r != 0) return r;
  }
  // CSMemAlignNone keeps the alignment the memory object already has.
  if (fMemObject->ReAllocate(size, CSMemAlignNone) != 0) {
    if (grows && fCollection) fCollection->DecAllocation(delta);
    return CSBlkErrAlloc;
  }
  if (!grows && fCollection) fCollection->DecAllocation(delta);
  // Only the grown tail is zeroed: growing from 100 to 150 bytes zeroes bytes 100 to 149.
  if (grows && (fOptions & CSMemBlkZeroInit)) {
    unsigned char* p = nullptr;
    if (fMemObject->Lock(&p) == 0) {
      CSSetMemory(p + fSize, delta, 0);
      fMemObject->Unlock();
    }
  }
  fSize = size;
  return 0;
}

void CSMemBlock::Set(unsigned char value) {
  if (fSize == 0 || !fMemObject) return;
  unsigned char* p = nullptr;
  if (fMemObject->Lock(&p) != 0) return;
  CSSetMemory(p, fSize, value);
  fMemObject->Unlock();
}

// Returns 1 when no lock remains or the call failed, and 0 while other locks are still held.
int CSMemBlock::Unlock() {
  if (fSize == 0 || !fMemObject) return 1;
  if (fMemObject->Unlock() != 0) return 1;
  return fMemObject->IsLocked() != 0 ? 0 : 1;
}

int CSMemBlock::Valid() {
  return fSize > 0 && fMemObject && fMemObject->Valid() == 0 ? 1 : 0;
}

// The user pointer is the block itself, given to CSMemObjectFactory when the block was made.
CSMemBlock* CSMemBlock::GetMemBlockObjPtr(unsigned char* data) {
  void* p = nullptr;
  return CSGetUserPointer(data, &p) == 0 ? static_cast<CSMemBlock*>(p) : nullptr;
}

// ---- CSMemCollection

CSMemCollection::CSMemCollection() : fUnlimited(1), fLimit(0), fAllocated(0) {}

CSMemCollection::CSMemCollection(unsigned long limit)
    : fUnlimited(0), fLimit(limit), fAllocated(0) {}

// The copy takes the limit only: it holds no blocks, and its account starts at 0.
CSMemCollection::CSMemCollection(const CSMemCollection& other)
    : fUnlimited(other.fUnlimited), fLimit(other.fLimit), fAllocated(0) {}

// Only the limit changes; the blocks and the account stay. A new limit can lie below fAllocated,
// which GetAmountFree and IncAllocation allow for.
CSMemCollection& CSMemCollection::operator=(const CSMemCollection& other) {
  fUnlimited = other.fUnlimited;
  fLimit = other.fLimit;
  return *this;
}

CSMemCollection::~CSMemCollection() {
  CSMemCollection::DeleteAllBlocks();
  // What is left is locked by someone: it stays alive, on its own.
  CSListIterator it(fBlockList);
  while (it.IsValid()) {
    auto* block = static_cast<CSMemBlock*>(fBlockList.Get(it));
    // A remaining block is detached, so its own destructor later never touches this collection.
    block->fCollection = nullptr;
  }
  fAllocated = 0;
}

void* CSMemCollection::operator new(std::size_t size) noexcept {
  return PlaceObject(size, kCollectionAlive);
}

void CSMemCollection::operator delete(void* p) noexcept {
  ReleaseObject(p, kCollectionAlive, kCollectionDead);
}

// The delete goes through CSMemBlock's operator delete and its tag check.
void CSMemCollection::Destroy(CSMemBlock* block) {
  delete block;
}

bool CSMemCollection::Holds(CSMemBlock* block) {
  for (CSListIterator it(fBlockList); it.IsValid(); it.GetNext())
    if (fBlockList.Peek(it) == block) return true;
  return false;
}

long CSMemCollection::DeleteAllBlocks() {
  long result = 0;
  CSListIterator it(fBlockList);
  while (it.IsValid()) {
    // The next position is taken before Delete, which removes the current one.
    CSListIterator next(it);
    next.GetNext();
    auto* block = static_cast<CSMemBlock*>(fBlockList.Peek(it));
    const long r = block->GetSize() ? block->Free() : 0;
    if (r != 0) {
      // result keeps the last failure, from a locked block, while the other blocks are still
      // deleted.
      result = r;
    } else {
      fBlockList.Delete(it);
      block->fCollection = nullptr;
      Destroy(block);
    }
    it = next;
  }
  return result;
}

// Returns NotInCollection for a block not in the list; a locked block returns Locked and stays in
// the list.
long CSMemCollection::DeleteBlock(CSMemBlock* block) {
  for (CSListIterator it(fBlockList); it.IsValid(); it.GetNext()) {
    if (fBlockList.Peek(it) != block) continue;
    const long r = block->GetSize() ? block->Free() : 0;
    if (r == 0) {
      fBlockList.Delete(it);
      block->fCollection = nullptr;
      Destroy(block);
    }
    return r;
  }
  return CSBlkErrNotInCollection;
}

long CSMemCollection::DeleteBlockPtr(unsigned char* data) {
  CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(data);
  // Only a block found in this collection's own list is called.
  if (!block || !Holds(block) || block->GetCollectionPtr() != this) return CSBlkErrNotInCollection;
  // The data pointer stands for one lock, which is undone here; if other locks remain, it is taken
  // again and the delete is refused.
  if (block->Unlock() != 1) {
    block->Lock();
    return CSBlkErrLocked;
  }
  const long r = DeleteBlock(block);
  // DeleteBlock failed, so the caller's lock is restored.
  if (r != 0) block->Lock();
  return r;
}

unsigned long CSMemCollection::GetAmountAllocated() const {
  return fAllocated;
}

unsigned long CSMemCollection::GetAmountFree() const {
  if (fUnlimited) return CSGetFreeMemory();
  return fLimit > fAllocated ? fLimit - fAllocated : 0;
}

unsigned long CSMemCollection::GetTotalAmount() const {
  return fUnlimited ? CSGetFreeMemory() + fAllocated : fLimit;
}

long CSMemCollection::NewBlockA(unsigned long size, unsigned long options, CSMemBlock** block,
                                char* file, unsigned long line) {
  if (!cslib::CanWriteOut(block, cslib::SlotSize(block))) return CSBlkErrAlloc;
  *block = nullptr;
  if (size == 0) return CSBlkErrAlloc;
  // The same limit test as IncAllocation, made before the block is built so that a refusal costs
  // no allocation.
  if (!fUnlimited && (fAllocated > fLimit || size > fLimit - fAllocated)) return CSBlkErrLimit;
  if (fUnlimited && size > kMaxSize - fAllocated) return CSBlkErrAlloc;
  auto* made = new CSMemBlock(size, this, options, file, line);
  if (!made) return CSBlkErrAlloc;
  // The constructor cannot report failure, so a wrong size or a failed list insertion is found
  // here.
  if (made->GetSize() != size || made->fCollection != this) {
    Destroy(made);
    return CSBlkErrAlloc;
  }
  *block = made;
  return 0;
}

long CSMemCollection::NewBlockPtrA(unsigned long size, unsigned long options, unsigned char** data,
                                   char* file, unsigned long line) {
  if (!cslib::CanWriteOut(data, sizeof *data)) return CSBlkErrAlloc;
  *data = nullptr;
  CSMemBlock* block = nullptr;
  const long r = NewBlockA(size, options, &block, file, line);
  if (r != 0) return r;
  *data = block->Lock();
  if (!*data) {
    // The block holds no lock after a failed Lock, so DeleteBlock can free it.
    DeleteBlock(block);
    return CSBlkErrAlloc;
  }
  return 0;
}

void CSMemCollection::AddBlockToList(CSMemBlock* block) {
  CSListIterator it(fBlockList);
  // If the insertion fails, the block is detached, so it is neither charged to nor removed from
  // this collection.
  if (fBlockList.Insert(it, block) != 0) block->fCollection = nullptr;
}

void CSMemCollection::RemoveBlockFromList(CSMemBlock* block) {
  for (CSListIterator it(fBlockList); it.IsValid(); it.GetNext()) {
    if (fBlockList.Peek(it) == block) {
      fBlockList.Delete(it);
      return;
    }
  }
}

long CSMemCollection::IncAllocation(unsigned long amount) {
  if (!fUnlimited) {
    // The first test covers a limit lowered below the amount allocated; the subtraction avoids
    // overflow: limit 100, allocated 90, amount 20 gives 20 > 10, refused.
    if (fAllocated > fLimit || amount > fLimit - fAllocated) return CSBlkErrLimit;
  } else if (amount > kMaxSize - fAllocated) {
    return CSBlkErrAlloc;
  }
  fAllocated += amount;
  return 0;
}

void CSMemCollection::DecAllocation(unsigned long amount) {
  fAllocated -= amount;
}
