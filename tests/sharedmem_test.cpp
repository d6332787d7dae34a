// Shared memory blocks between real processes: one creator runs the initializer,
// openers see its work (and wait for it, and only for it), the memory goes with its
// last holder, and the block answers the block interface as a shared block should.
#include <cslib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/testenv.h"

namespace {

using cstest::Child;
using cstest::UniqueName;

int initCalls = 0;

long WriteOne(CSSharedMemBlock*, unsigned char* data) {
  ++initCalls;
  data[0] = 1;
  return 0;
}

long Refuse(CSSharedMemBlock*, unsigned char*) {
  return 42;
}

long Nothing(CSSharedMemBlock*, unsigned char*) {
  return 0;
}

using cstest::Signal;
using cstest::Watchdog;

// Waits until the process is ended from outside.
[[noreturn]] void WaitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// args: the block's name. Opens it (without running its initializer), checks the
// creator's work and leaves a mark of its own.
CSTEST_CHILD_BODY(SharedBlockReader) {
  const int calls = initCalls;
  unsigned long theirs = 7;
  CSSharedMemBlock other(args.at(0).c_str(), 100, WriteOne, 0, &theirs);
  unsigned char* data = other.Lock();
  const bool ok = theirs == 0 && initCalls == calls && data && data[0] == 1 && other.Valid() == 1;
  if (data) data[1] = 2;
  other.Unlock();
  return ok ? 0 : 1;
}

TEST(SharedBlock, CreatedAndInitialisedOnceThenReadByAnotherProcess) {
  const std::string name = UniqueName("sb");
  initCalls = 0;
  unsigned long created = 7;
  CSSharedMemBlock block(name.c_str(), 100, WriteOne, 0, &created);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(initCalls, 1);
  EXPECT_EQ(block.Valid(), 1);
  EXPECT_EQ(block.GetSize(), 100u);

  Child reader("SharedBlockReader", {name});
  EXPECT_EQ(reader.Wait(), 0);
  unsigned char* data = block.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[1], 2);
  EXPECT_EQ(block.Unlock(), 1);
}

TEST(SharedBlock, NamesPairMemoryAndMutex) {
  const std::string name = (UniqueName("p") + std::string(24, 'n')).substr(0, 24);
  CSSharedMemBlock block(name.c_str(), 8, WriteOne, 0, nullptr);
  EXPECT_EQ(block.Valid(), 1);
  std::vector<std::string> files = cstest::SharedObjectFiles(name);
  std::sort(files.begin(), files.end());
#ifdef _WIN32
  const std::string space = "Global\\";  // every session's namespace
#else
  const std::string space;
#endif
  EXPECT_EQ(files, (std::vector<std::string>{space + "cslib.SHRMEM_" + name,
                                             space + "cslib.SHRMUT_" + name}));

  // Longer names are refused, never cut into another block's name.
  unsigned long created = 7;
  const std::string longer = name + "x";
  CSSharedMemBlock refused(longer.c_str(), 8, WriteOne, 0, &created);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(refused.Valid(), 0);
  EXPECT_EQ(refused.Lock(), nullptr);
  CSSharedMemBlock empty;
  EXPECT_EQ(empty.Allocate(longer.c_str(), 8, WriteOne, 0, &created), CSBlkErrAlloc);
  EXPECT_EQ(empty.Allocate(nullptr, 8, WriteOne, 0, &created), CSBlkErrAlloc);
  EXPECT_TRUE(cstest::SharedObjectFiles(longer).empty());
}

TEST(SharedBlock, WithoutInitializerAndLockNesting) {
  const std::string name = UniqueName("ni");
  unsigned long created = 0;
  CSSharedMemBlock block(name.c_str(), 16, nullptr, 0, &created);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(block.Valid(), 0) << "the creation reported -193";
  unsigned char* first = block.Lock();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(block.Lock(), first);
  EXPECT_EQ(block.Unlock(), 0);
  EXPECT_EQ(block.Unlock(), 1);
  EXPECT_EQ(block.Unlock(), 0) << "nothing left to release";

  CSSharedMemBlock named;
  EXPECT_EQ(named.Allocate(UniqueName("na").c_str(), 16, nullptr, 0, &created),
            CSBlkErrNoInitializer);
  EXPECT_EQ(created, 1u);
}

// args: the block's name, the Signal to send once it holds the block's lock.
CSTEST_CHILD_BODY(SharedBlockHolder) {
  CSSharedMemBlock mine(args.at(0).c_str(), 32, WriteOne, 0, nullptr);
  unsigned char* data = mine.Lock();  // dies holding the lock, too
  if (!data) return 1;
  data[5] = 5;
  Signal::Send(args.at(1));
  WaitForTheEnd();
}

TEST(SharedBlock, GoneWithItsLastHolderClosedOrKilled) {
  const std::string name = UniqueName("gone");
  {
    CSSharedMemBlock a(name.c_str(), 32, WriteOne, 0, nullptr);
    CSSharedMemBlock b(name.c_str(), 32, WriteOne, 0, nullptr);
    EXPECT_EQ(a.Free(), 0);
    unsigned char* data = b.Lock();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 1) << "the other holder keeps it alive";
    b.Unlock();
  }
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());

  Signal ready;
  Child holder("SharedBlockHolder", {name, ready.Token()});
  ASSERT_TRUE(ready.Receive());
  holder.Kill();
  holder.Wait();

  unsigned long created = 0;
  CSSharedMemBlock fresh(name.c_str(), 32, nullptr, 0, &created);
  EXPECT_EQ(created, 1u);
  unsigned char* data = fresh.Lock();
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(data[i], 0) << i;
  EXPECT_EQ(fresh.Unlock(), 1);
  EXPECT_EQ(fresh.Free(), 0);
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// The Signal a creator's initializer sends, in the child that runs it.
std::string initializerSignal;

// args: the block's name, the Signal its initializer sends before it takes its time.
CSTEST_CHILD_BODY(SlowCreator) {
  initializerSignal = args.at(1);
  CSSharedMemBlock mine(
      args.at(0).c_str(), 4,
      [](CSSharedMemBlock*, unsigned char* data) -> long {
        Signal::Send(initializerSignal);
        // Long enough for the opener to come in early.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        data[0] = 42;
        return 0;
      },
      0, nullptr);
  WaitForTheEnd();
}

TEST(SharedBlock, OpenerWaitsForTheCreatorsInitializer) {
  const std::string name = UniqueName("wait");
  Signal inInit;
  Child creator("SlowCreator", {name, inInit.Token()});
  ASSERT_TRUE(inInit.Receive());
  unsigned long created = 7;
  CSSharedMemBlock opener(name.c_str(), 4, WriteOne, 0, &created);
  EXPECT_EQ(created, 0u);
  // Read without the lock: only waiting during the opening makes this 42.
  EXPECT_EQ(static_cast<volatile unsigned char*>(opener.Lock())[0], 42);
  opener.Unlock();
  creator.Kill();
  creator.Wait();
}

// An opener waits for the creator's initializer, never for a holder's Lock: here the
// holder keeps its lock until the opener has finished constructing.
// args: the block's name, the Signal to send once constructed.
CSTEST_CHILD_BODY(PlainOpener) {
  unsigned long created = 7;
  CSSharedMemBlock mine(args.at(0).c_str(), 8, WriteOne, 0, &created);
  const bool ok = created == 0 && mine.Valid() == 1;
  Signal::Send(args.at(1));
  return ok ? 0 : 1;
}

TEST(SharedBlock, OpenerDoesNotWaitForAHoldersLock) {
  const std::string name = UniqueName("hold");
  CSSharedMemBlock holder(name.c_str(), 8, WriteOne, 0, nullptr);
  unsigned char* held = holder.Lock();
  ASSERT_NE(held, nullptr);
  Signal constructed;
  Child opener("PlainOpener", {name, constructed.Token()});
  {
    Watchdog watchdog(opener.pid(), 60);
    EXPECT_TRUE(constructed.Receive()) << "the opener waited for the holder's lock";
    EXPECT_EQ(opener.Wait(), 0);
  }
  EXPECT_EQ(held[0], 1);
  EXPECT_EQ(holder.Unlock(), 1);
}

// A creator killed inside its initializer leaves the creation to the next opener,
// which runs its own initializer over zeros.
// args: the block's name, the Signal its initializer sends halfway, where it stays.
CSTEST_CHILD_BODY(StuckCreator) {
  initializerSignal = args.at(1);
  CSSharedMemBlock mine(
      args.at(0).c_str(), 4,
      [](CSSharedMemBlock*, unsigned char* data) -> long {
        data[1] = 9;  // half done
        Signal::Send(initializerSignal);
        WaitForTheEnd();
      },
      0, nullptr);
  return 0;
}

// args: the block's name; it must be the one to create the block.
CSTEST_CHILD_BODY(TakingOverOpener) {
  unsigned long created = 7;
  CSSharedMemBlock mine(args.at(0).c_str(), 4, WriteOne, 0, &created);
  unsigned char* data = mine.Lock();
  return created == 1 && data && data[0] == 1 && data[1] == 0 ? 0 : 1;
}

TEST(SharedBlock, CreatorKilledInItsInitializerIsReplaced) {
  const std::string name = UniqueName("kill");
  Signal inInit;
  Child creator("StuckCreator", {name, inInit.Token()});
  ASSERT_TRUE(inInit.Receive());
  Child opener("TakingOverOpener", {name});
  creator.Kill();
  creator.Wait();
  Watchdog watchdog(opener.pid(), 60);
  EXPECT_EQ(opener.Wait(), 0);
}

TEST(SharedBlock, FailedCreationsAnswerValidAlike) {
  const std::string name = UniqueName("fail");
  CSSharedMemBlock constructed(name.c_str(), 8, Refuse, 0, nullptr);
  EXPECT_EQ(constructed.Valid(), 0);
  constructed.Free();

  CSSharedMemBlock allocated;
  EXPECT_EQ(allocated.Allocate(name.c_str(), 8, Refuse, 0, nullptr), 42);
  EXPECT_EQ(allocated.Valid(), 0);
  EXPECT_EQ(allocated.Free(), 0);
  EXPECT_EQ(allocated.Allocate(name.c_str(), 8, WriteOne, 0, nullptr), 0);
  EXPECT_EQ(allocated.Valid(), 1);

  // A held block refuses a second creation and keeps what it holds.
  EXPECT_EQ(allocated.Allocate(UniqueName("other").c_str(), 8, WriteOne, 0, nullptr),
            CSBlkErrAlloc);
  unsigned char* data = allocated.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 1);
  allocated.Unlock();

  // An opener asking for more than the memory holds is refused, not handed a short view.
  CSSharedMemBlock bigger(name.c_str(), 4096, WriteOne, 0, nullptr);
  EXPECT_EQ(bigger.Valid(), 0);
  EXPECT_EQ(bigger.Lock(), nullptr);
}

// args: the block's name; locks and unlocks it once.
CSTEST_CHILD_BODY(LockingOpener) {
  CSSharedMemBlock theirs(args.at(0).c_str(), 8, WriteOne, 0, nullptr);
  return theirs.Lock() && theirs.Unlock() == 1 ? 0 : 1;
}

TEST(SharedBlock, FreeAndDestructionGiveEverythingBack) {
  const std::string name = UniqueName("free");
  CSSharedMemBlock empty;
  EXPECT_EQ(empty.Free(), 0);
  EXPECT_EQ(empty.Free(), 0);

  {
    CSSharedMemBlock zero(name.c_str(), 0, Nothing, 0, nullptr);
    EXPECT_EQ(zero.Valid(), 1);
    EXPECT_EQ(cstest::SharedObjectFiles(name).size(), 2u);
  }
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty())
      << "a size-0 block is released on destruction";

  // Freed while locked: the lock goes back, so others are not shut out.
  CSSharedMemBlock keep(name.c_str(), 8, WriteOne, 0, nullptr);
  CSSharedMemBlock locked(name.c_str(), 8, WriteOne, 0, nullptr);
  ASSERT_NE(locked.Lock(), nullptr);
  ASSERT_NE(locked.Lock(), nullptr);
  EXPECT_EQ(locked.Free(), 0);
  Child other("LockingOpener", {name});
  EXPECT_EQ(other.Wait(), 0);
}

TEST(SharedBlock, BlockInterfaceOfASharedBlock) {
  const std::string name = UniqueName("if");
  CSSharedMemBlock block(name.c_str(), 8, WriteOne, 0, nullptr);
  CSMemBlock& asBlock = block;
  EXPECT_EQ(asBlock.Allocate(8, 0, nullptr, 0), CSBlkErrAlloc);
  EXPECT_EQ(asBlock.ReAllocate(16, 0), CSBlkErrLocked);
  EXPECT_EQ(asBlock.GetCollectionPtr(), nullptr);
  unsigned char* data = asBlock.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(CSSharedMemBlock::GetMemBlockObjPtr(data), nullptr);
  unsigned char* base = data;
  unsigned char* first = data;
  asBlock.LockInChunks(&base, 4, &first, 0, nullptr);
  EXPECT_EQ(base, data);
  asBlock.Set(9);
  EXPECT_EQ(data[0], 1) << "Set writes nothing into shared data";
  EXPECT_EQ(asBlock.Unlock(), 1);
  EXPECT_EQ(block.Allocate(8, CSMemBlkZeroInit, nullptr, 0), 0);
  EXPECT_EQ(block.Lock(0), nullptr);
  EXPECT_EQ(block.ReAllocate(8, CSMemBlkZeroInit), 0);

  CSSharedMemBlock empty;
  EXPECT_EQ(empty.ReAllocate(8, 0), CSBlkErrAlloc);
  EXPECT_EQ(empty.Lock(), nullptr);
  EXPECT_EQ(empty.Unlock(), 0);
  EXPECT_EQ(empty.Valid(), 0);
  EXPECT_EQ(CSSharedMemBlock::fIsFirstSharedMemoryOperation, 0);

  // Placed in a memory object like any block, and destroyed whole through the base.
  CSMemBlock* placed = new CSSharedMemBlock(name.c_str(), 8, WriteOne, 0, nullptr);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->Valid(), 1);
  delete placed;
}

TEST(SharedBlock, CopiesHoldTheSameMemoryOnTheirOwn) {
  const std::string name = UniqueName("cp");
  auto* original = new CSSharedMemBlock(name.c_str(), 8, WriteOne, 0, nullptr);
  CSSharedMemBlock copy(*original);
  EXPECT_EQ(copy.Valid(), 1);
  unsigned char* mine = original->Lock();
  ASSERT_NE(mine, nullptr);
  mine[3] = 3;
  original->Unlock();
  delete original;

  unsigned char* data = copy.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[3], 3);
  copy.Unlock();

  CSSharedMemBlock assigned;
  assigned = copy;
  EXPECT_EQ(assigned.Valid(), 1);
  copy.Free();
  data = assigned.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[3], 3);
  assigned.Unlock();
  assigned.Free();
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

}  // namespace
