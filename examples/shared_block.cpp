// How-to: share memory and a lock between processes. The first process to open the
// named block creates it and runs the initializer, which places a struct at an aligned
// offset (the block's data starts one byte past the mapping, so at an odd address);
// this program and a second copy of itself (run with "worker") then count in it, one
// counter under the block's own lock, one under a separate named mutex.
#include <cslib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

extern char** environ;

namespace {

struct Counters {
  std::uint64_t underBlockLock;
  std::uint64_t underMutex;
};

// Room for the struct at whatever alignment the data address needs.
constexpr unsigned long kBlockSize = sizeof(Counters) + alignof(Counters) - 1;
constexpr int kRounds = 1000;

// The same offset in every process: each maps the block at a page boundary.
Counters* Place(unsigned char* data) {
  void* p = data;
  std::size_t space = kBlockSize;
  return static_cast<Counters*>(std::align(alignof(Counters), sizeof(Counters), p, space));
}

// Runs once, in the creating process, with the block's lock held. Without an
// initializer the creation fails (-193), so even zero-filled data needs one.
long Initialize(CSSharedMemBlock*, unsigned char* data) {
  new (Place(data)) Counters{0, 0};
  return 0;
}

int Count(const std::string& name) {
  unsigned long created = 0;
  CSSharedMemBlock block(name.c_str(), kBlockSize, Initialize, 0, &created);
  if (!block.Valid()) return 2;
  CSMutex mutex((name + "-m").c_str());
  // The data address stays valid while the block is held, locked or not.
  unsigned char* data = block.Lock();
  if (!data) return 3;
  Counters* counters = std::launder(Place(data));
  block.Unlock();
  for (int i = 0; i < kRounds; ++i) {
    if (!block.Lock()) return 4;
    ++counters->underBlockLock;
    block.Unlock();
    // -2821 means "not acquired": a system failure, or an owner that died holding the
    // mutex. In the second case the mutex is free again, so one retry takes it.
    if (mutex.Aquire() != 0 && mutex.Aquire() != 0) return 5;
    ++counters->underMutex;
    mutex.Release();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "worker") == 0) return Count(argv[2]);

  // Names are system-wide: make this run's unique (24 characters at most).
  const std::string name = "example" + std::to_string(getpid());
  unsigned long created = 0;
  CSSharedMemBlock block(name.c_str(), kBlockSize, Initialize, 0, &created);
  if (!block.Valid() || created != 1) {
    std::fprintf(stderr, "shared_block: the block was not created\n");
    return 1;
  }
  unsigned char* data = block.Lock();
  Counters* counters = std::launder(Place(data));
  const bool aligned = reinterpret_cast<std::uintptr_t>(counters) % alignof(Counters) == 0;
  block.Unlock();

  pid_t child = 0;
  char* args[] = {argv[0], const_cast<char*>("worker"), const_cast<char*>(name.c_str()), nullptr};
  if (posix_spawn(&child, argv[0], nullptr, nullptr, args, environ) != 0) return 1;
  const int mine = Count(name);
  int status = 0;
  const bool childOk = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0;

  block.Lock();
  const bool counted = counters->underBlockLock == 2 * kRounds &&
                       counters->underMutex == 2 * kRounds;
  block.Unlock();
  if (!aligned || mine != 0 || !childOk || !counted) {
    std::fprintf(stderr, "shared_block: aligned %d, mine %d, child %d, counts %llu %llu\n",
                 aligned, mine, childOk, static_cast<unsigned long long>(counters->underBlockLock),
                 static_cast<unsigned long long>(counters->underMutex));
    return 1;
  }
  std::puts("shared_block: ok");
  return 0;
}
