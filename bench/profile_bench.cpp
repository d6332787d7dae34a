// Cost of the profile functions on a warm file: CISGetPrivateProfileString and
// CISGetPrivateProfileInt of one key in a 1,000-entry section, beside the store's own
// RetrieveStr of the same key in the same file, which they should cost about as much as.
#include <benchmark/benchmark.h>
#include <cslib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/loop.h"
#include "bench/scratch_windir.h"

namespace {

constexpr const char* kFile = "QZFMRC15.INI";

// Section "Bench" of 1,000 entries of hex text, read once (which records the key in
// the section map) and left to age past the timestamp tick, so the reads are warm.
class WarmFile {
 public:
  WarmFile() {
    std::ofstream db(windir_.path() + "/" + kFile, std::ios::binary);
    db << "[Other]\nx=1\n[Bench]\n";
    for (int i = 0; i < 1000; ++i) db << "Key" << i << "=0a0b0c0d\n";
    db << "[Last]\ny=2\n";
  }
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

 private:
  ScratchWindir windir_;
};

// A read from a file that does not exist (settings not written yet); the first read
// records the key in the section map.
void BM_ProfileStringNoFile(benchmark::State& state) {
  ScratchWindir windir;
  char buffer[64];
  CISGetPrivateProfileString("Bench", "Key", "", buffer, sizeof buffer, kFile);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the map it recorded ages
  for (auto _ : state)
    benchmark::DoNotOptimize(
        CISGetPrivateProfileString("Bench", "Key", "", buffer, sizeof buffer, kFile));
}
BENCHMARK(BM_ProfileStringNoFile)->Apply(FixedLoop);

void BM_ProfileString(benchmark::State& state) {
  WarmFile file;
  char buffer[64];
  CISGetPrivateProfileString("Bench", "key500", "", buffer, sizeof buffer, kFile);
  file.Settle();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        CISGetPrivateProfileString("Bench", "key500", "", buffer, sizeof buffer, kFile));
}
BENCHMARK(BM_ProfileString)->Apply(FixedLoop);

void BM_ProfileInt(benchmark::State& state) {
  WarmFile file;
  CISGetPrivateProfileInt("Bench", "key500", 7, kFile);
  file.Settle();
  for (auto _ : state)
    benchmark::DoNotOptimize(CISGetPrivateProfileInt("Bench", "key500", 7, kFile));
}
BENCHMARK(BM_ProfileInt)->Apply(FixedLoop);

// The anchor: the store's own read of the same key in the same file.
void BM_ProfileAnchorRetrieveStr(benchmark::State& state) {
  WarmFile file;
  CISErr result;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  char buffer[64];
  if (store.RetrieveStr("key500", buffer, sizeof buffer) != CISOk) {
    state.SkipWithError("set-up read failed");
    return;
  }
  file.Settle();
  for (auto _ : state) benchmark::DoNotOptimize(store.RetrieveStr("key500", buffer, sizeof buffer));
}
BENCHMARK(BM_ProfileAnchorRetrieveStr)->Apply(FixedLoop);

}  // namespace

BENCHMARK_MAIN();
