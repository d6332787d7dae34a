// Cost of the registry store on a warm process (its database already open): a string
// Store and Retrieve through CISReg with a three-level key list, the registry calls one
// Retrieve is made of, and the store's warm read it is compared with. Runs in a scratch
// Windows directory of its own.
#include <benchmark/benchmark.h>
#include <cslib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/loop.h"
#include "bench/scratch_windir.h"
#include "bench/warm_read.h"
#include "port/registry.h"

namespace {

namespace port = cslib::port;

// A scratch Windows directory for the whole run, removed at the end.
ScratchWindir scratch;

// The key list Software\Example\Settings under the local machine, with one value.
struct Fixture {
  CISStringList list;
  CISRegErr result = CISRegErrFailed;
  CISReg* reg = nullptr;
  Fixture() {
    list.Add("Software");
    list.Add("Example");
    list.Add("Settings");
    port::RegHandle key = nullptr;
    port::CreateRegistryKey(port::RootHandle(port::kRegLocalMachine), "Software\\Example", &key,
                            nullptr);
    port::CloseRegistryKey(key);
    reg = new CISReg(&result, "HKEY_LOCAL_MACHINE", &list);
    reg->Store("Port", "LPT1:", CISsamNormal);
  }
  ~Fixture() { delete reg; }
};

// Each Store changes the value, so each is a commit.
void BM_CISRegStoreString(benchmark::State& state) {
  Fixture f;
  bool flip = false;
  for (auto _ : state) {
    if (f.reg->Store("Port", flip ? "LPT1:" : "LPT2:", CISsamNormal) != CISRegOk)
      state.SkipWithError("Store");
    flip = !flip;
  }
}
BENCHMARK(BM_CISRegStoreString);

// The same Store with the journal synced only at checkpoints, as before commits were
// kept through a power loss: in a Windows directory of its own, as a database's
// connection keeps the mode it was opened with.
void BM_CISRegStoreStringNotDurable(benchmark::State& state) {
  ScratchWindir own;
  port::SetRegistryDurableForTesting(false);
  {
    Fixture f;
    bool flip = false;
    for (auto _ : state) {
      if (f.reg->Store("Port", flip ? "LPT1:" : "LPT2:", CISsamNormal) != CISRegOk)
        state.SkipWithError("Store");
      flip = !flip;
    }
  }
  port::SetRegistryDurableForTesting(true);
}
BENCHMARK(BM_CISRegStoreStringNotDurable);

void BM_CISRegRetrieveString(benchmark::State& state) {
  Fixture f;
  char buffer[64];
  for (auto _ : state) {
    if (f.reg->Retrieve("Port", buffer, sizeof buffer - 1, nullptr) != CISRegOk)
      state.SkipWithError("Retrieve");
  }
}
BENCHMARK(BM_CISRegRetrieveString)->Apply(FixedLoop);

// The registry calls under one Retrieve: open the path, open the leaf, query, close both.
void BM_PortOpenQueryClose(benchmark::State& state) {
  Fixture f;
  char buffer[64];
  for (auto _ : state) {
    port::RegHandle path = nullptr, leaf = nullptr;
    port::OpenRegistryKey(port::RootHandle(port::kRegLocalMachine), "Software\\Example", &path);
    port::OpenRegistryKey(path, "Settings", &leaf);
    unsigned long size = sizeof buffer;
    port::QueryRegistryValue(leaf, "Port", nullptr, buffer, &size);
    port::CloseRegistryKey(leaf);
    port::CloseRegistryKey(path);
  }
}
BENCHMARK(BM_PortOpenQueryClose);

void BM_PortQueryOnly(benchmark::State& state) {
  Fixture f;
  port::RegHandle leaf = nullptr;
  port::OpenRegistryKey(port::RootHandle(port::kRegLocalMachine), "Software\\Example\\Settings",
                        &leaf);
  char buffer[64];
  for (auto _ : state) {
    unsigned long size = sizeof buffer;
    port::QueryRegistryValue(leaf, "Port", nullptr, buffer, &size);
  }
  port::CloseRegistryKey(leaf);
}
BENCHMARK(BM_PortQueryOnly);

// A read of a value while the database does not exist yet (a driver's first run, say):
// the answer should come from the directory watch, as a warm read's does.
void BM_PortQueryNoDatabase(benchmark::State& state) {
  ScratchWindir none;
  char buffer[64];
  for (auto _ : state) {
    unsigned long size = sizeof buffer;
    benchmark::DoNotOptimize(port::QueryRegistryValue(port::RootHandle(port::kRegLocalMachine),
                                                      "Missing", nullptr, buffer, &size));
  }
}
BENCHMARK(BM_PortQueryNoDatabase)->Apply(FixedLoop);

// The store's warm read of one key among 1,000, the registry's read is compared with:
// measured in this program too, so that the two are taken side by side.
void BM_RegAnchorRetrieveStr(benchmark::State& state) {
  WarmRetrieveStr(state, 1000);
}
BENCHMARK(BM_RegAnchorRetrieveStr)->Apply(FixedLoop);

}  // namespace

BENCHMARK_MAIN();
