// Allocation-failure sweep: every scenario runs in a child process in which the Nth
// allocation fails (every form of operator new, the library's malloc family and SQLite's
// allocator on Linux), for every N until the scenario runs through. From outside the child the
// parent checks that nothing escaped, hung or aborted, that each file holds a content
// the scenario gives it, that every lock and named object is free again, and that each
// call that reported success did its work where a later reader looks.
#ifndef _WIN32
// Not on Windows: linked statically there, the wrap would take the run times' own C
// allocations as well (thread-local storage, lazily made pthread objects), which fail
// by aborting. The Windows build has no SQLite; its registry is the system's.
#define CSTEST_ALLOCFAIL_WRAP_MALLOC
#define CSTEST_ALLOCFAIL_SQLITE
#endif
#include <cslib.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <execinfo.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/allocfail.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using cstest::ReadFile;
using cstest::WriteFile;

#ifdef CSTEST_ALLOCFAIL_SQLITE
// SQLite takes its allocator only before it first initialises.
const bool gSqliteRouted = cstest::RouteSqliteAllocations();
#else
const bool gSqliteRouted = true;
#endif

// What a scenario child tells the parent; plain data, written without allocating.
struct Report {
  long refused;     // allocations refused by the limit (0: the scenario ran through)
  int escaped;      // an exception reached the top of the child
  unsigned claims;  // bit i: step i reported success
  char fault[240];  // the first wrong answer the child saw itself, or empty
};

Report gReport;

// With CSLIB_ALLOCSWEEP_TRACE set, a child whose call let an exception out prints
// where the first refused allocation that threw was asked for (addresses for addr2line).
// (POSIX: glibc's backtrace.)
#ifndef _WIN32
void* gThrowSite[24];
int gThrowDepth = 0;
void NoteThrowSite() {
  if (gThrowDepth == 0) gThrowDepth = backtrace(gThrowSite, 24);
}
#endif
bool Tracing() {
  const char* trace = std::getenv("CSLIB_ALLOCSWEEP_TRACE");
  return trace && *trace;
}
char gName[48];         // named objects of this run
char gSnapshots[4096];  // reference run: where Checkpoint copies the files; else empty
int gCheckpoint = 0;

void Claim(int step) {
  gReport.claims |= 1u << step;
}
bool Claimed(const Report& report, int step) {
  return (report.claims >> step) & 1u;
}

__attribute__((format(printf, 1, 2))) void Fault(const char* format, ...) {
  if (gReport.fault[0] != '\0') return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(gReport.fault, sizeof gReport.fault, format, args);
  va_end(args);
}

std::string WinDir() {
  const char* dir = std::getenv("CSLIB_WINDIR");
  return dir ? dir : "";
}

// The files a reader sees: the Windows directory's own, without the engine's hidden ones.
std::map<std::string, std::string> VisibleFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.' || !entry.is_regular_file()) continue;
    // The section map records paths: those of this run's directory are made alike.
    std::string content = ReadFile(entry.path().string());
    for (std::size_t at = content.find(dir); at != std::string::npos; at = content.find(dir, at))
      content.replace(at, dir.size(), "<windir>");
    files[name] = content;
  }
  return files;
}

// In the reference run, keeps the files as they are after each step.
void Checkpoint() {
  if (gSnapshots[0] == '\0') return;
  const std::string to = std::string(gSnapshots) + "/" + std::to_string(gCheckpoint++);
  fs::create_directories(to);
  for (const auto& [name, content] : VisibleFiles(WinDir())) WriteFile(to + "/" + name, content);
}

// Readers used by the checks (run with allocation allowed).
std::string StoreValue(const char* section, const char* key, CISType type = CISTypeMachine) {
  CISErr r = CISErrInvalid;
  CrossInstanceStore store(r, section, type, "");
  char buffer[256] = "";
  const CISErr got = store.RetrieveStr(key, buffer, sizeof buffer);
  if (r != CISOk) return "<store " + std::to_string(r) + ">";
  if (got == CISErrNotFound) return "<missing>";
  if (got != CISOk) return "<error " + std::to_string(got) + ">";
  return buffer;
}

std::string Expect(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + " is \"" + got + "\", expected \"" + want + "\"";
}

std::string FirstFault(std::initializer_list<std::string> faults) {
  for (const auto& f : faults)
    if (!f.empty()) return f;
  return "";
}

// ---- scenarios -------------------------------------------------------------------

const char kStore[] = "QZFMRC15.INI";

// Store construction, RetrieveStr and StoreStr.
void SeedStore(const std::string& dir) {
  WriteFile(dir + "/" + kStore, "[Sec]\nOld=old value\n");
}
void WarmStore() {
  CISErr r = CISErrInvalid;
  CrossInstanceStore store(r, "Sec", CISTypeMachine, "");
  char buffer[64];
  store.RetrieveStr("Old", buffer, sizeof buffer);
}
void RunStore() {
  CISErr r = CISErrInvalid;
  CrossInstanceStore store(r, "Sec", CISTypeMachine, "");
  if (r == CISOk) Claim(0);
  char buffer[64];
  const CISErr old = store.RetrieveStr("Old", buffer, sizeof buffer);
  if (old == CISErrNotFound) Fault("RetrieveStr(Old) gave not-found");
  if (old == CISOk && std::strcmp(buffer, "old value") != 0) Fault("RetrieveStr(Old): %s", buffer);
  Checkpoint();  // the read records its key in the section map
  if (store.StoreStr("New", "new value") == CISOk) Claim(1);
  Checkpoint();
  const CISErr now = store.RetrieveStr("New", buffer, sizeof buffer);
  if (Claimed(gReport, 1) && now == CISErrNotFound)
    Fault("RetrieveStr(New) after a store: not found");
  if (now == CISOk && std::strcmp(buffer, "new value") != 0) Fault("RetrieveStr(New): %s", buffer);
}
std::string CheckStore(const Report& report) {
  return FirstFault(
      {Expect("[Sec] Old", StoreValue("Sec", "Old"), "old value"),
       Claimed(report, 1) ? Expect("[Sec] New", StoreValue("Sec", "New"), "new value") : ""});
}

// The profile functions on a named file.
void SeedProfile(const std::string& dir) {
  WriteFile(dir + "/PRIV.INI", "[Sec]\nOld=old value\n");
}
void WarmProfile() {
  char buffer[64];
  CISGetPrivateProfileString("Sec", "Old", "", buffer, sizeof buffer, "PRIV.INI");
}
void RunProfileGet() {
  char buffer[64] = "untouched";
  const int n0 = CISGetPrivateProfileString("Sec", "Old", "dflt", buffer, sizeof buffer, "PRIV.INI");
  // A read that could not be made gives the default, as the profile functions promise;
  // a store that could not be set up gives 0 and leaves the buffer alone.
  if (std::strcmp(buffer, "old value") == 0)
    Claim(0);
  else if (std::strcmp(buffer, "dflt") != 0 && !(n0 == 0 && std::strcmp(buffer, "untouched") == 0))
    Fault("CISGetPrivateProfileString: %d, %s", n0, buffer);
  Checkpoint();  // the read records its key in the section map
  const int n = CISGetPrivateProfileInt("Sec", "Num", 5, "PRIV.INI");
  if (n != 5) Fault("CISGetPrivateProfileInt of a missing key: %d", n);
}
std::string CheckProfileGet(const Report&) {
  char buffer[64];
  CISGetPrivateProfileString("Sec", "Old", "", buffer, sizeof buffer, "PRIV.INI");
  return Expect("[Sec] Old", buffer, "old value");
}
void RunProfileWrite() {
  if (CISWritePrivateProfileString("Sec", "New", "new value", "PRIV.INI") == 1) Claim(0);
  Checkpoint();
  if (CISWritePrivateProfileInt("Sec", "Num", 7, "PRIV.INI") == 1) Claim(1);
  Checkpoint();
}
std::string CheckProfileWrite(const Report& report) {
  char buffer[64];
  CISGetPrivateProfileString("Sec", "New", "<missing>", buffer, sizeof buffer, "PRIV.INI");
  const int n = CISGetPrivateProfileInt("Sec", "Num", -1, "PRIV.INI");
  return FirstFault({Claimed(report, 0) ? Expect("[Sec] New", buffer, "new value") : "",
                     Claimed(report, 1) ? Expect("[Sec] Num", std::to_string(n), "7") : ""});
}

// The registry store.
// The store creates only the last key of a path: one level, under the root.
bool KeyList(CISStringList& keys) {
  return keys.Add("Sweep") == CISStrOk;
}
void SeedRegistry() {
  CISStringList keys;
  KeyList(keys);
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
  reg.Store("Old", "old value", CISsamNormal);
}
void WarmRegistry() {
  CISStringList keys;
  KeyList(keys);
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
  char buffer[64];
  reg.Retrieve("Old", buffer, 63, nullptr);
}
void RunRegistry() {
  CISStringList keys;
  if (!KeyList(keys)) return;
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
  char buffer[64];
  const CISRegErr old = reg.Retrieve("Old", buffer, 63, nullptr);
  if (old == CISRegErrNotFound) Fault("Retrieve(Old) gave not-found");
  if (old == CISRegOk && std::strcmp(buffer, "old value") != 0) Fault("Retrieve(Old): %s", buffer);
  if (reg.Store("New", "new value", CISsamNormal) == CISRegOk) Claim(0);
  unsigned long number = 7;
  if (reg.Store("Num", &number, 4, "REG_DWORD", CISsamNormal) == CISRegOk) Claim(1);
  const CISRegErr now = reg.Retrieve("New", buffer, 63, nullptr);
  if (Claimed(gReport, 0) && now == CISRegErrNotFound)
    Fault("Retrieve(New) after a store: not found");
  CISStringList names;
  const CISRegErr listed = reg.Retrieve(&names);
  if (listed == CISRegErrNotFound) Fault("Retrieve(subkeys) gave not-found");
  // An existence test that could not ask answers 0, its only way to fail.
  CISReg::KeyExists("HKEY_LOCAL_MACHINE", &keys);
}
std::string CheckRegistry(const Report& report) {
  CISStringList keys;
  KeyList(keys);
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
  char old[64] = "", now[64] = "";
  reg.Retrieve("Old", old, 63, nullptr);
  reg.Retrieve("New", now, 63, nullptr);
  unsigned long number = 0;
  unsigned short length = 0;
  reg.Retrieve("Num", &number, 4, &length, "REG_DWORD", nullptr, 0);
  // A write transaction the child left open would make this wait: the watchdog tells.
  const CISRegErr written = reg.Store("Later", "x", CISsamNormal);
  return FirstFault({Expect("a later write", std::to_string(written), "0"),
                     Expect("Old", old, "old value"),
                     Claimed(report, 0) ? Expect("New", now, "new value") : "",
                     Claimed(report, 1) ? Expect("Num", std::to_string(number), "7") : ""});
}

// The named mutex.
void WarmMutex() {
  CSMutex other((std::string(gName) + "w").c_str());
  if (other.Aquire() == 0) other.Release();
}
void RunMutex() {
  CSMutex mutex(gName);
  if (mutex.Aquire() == 0) {
    Claim(0);
    CSMutex copy(mutex);
    if (copy.Aquire() == 0 && copy.Release() != 0) Fault("copy: Release after Aquire failed");
    if (mutex.Release() != 0) Fault("Release after Aquire failed");
  }
}
std::string CheckMutex(const Report&) {
  CSMutex mutex(gName);
  // A mutex left held by the paused child would make this wait: the watchdog reports it.
  if (mutex.Aquire() != 0) return "the mutex cannot be acquired afterwards";
  mutex.Release();
  return "";
}

// A shared memory block.
long FillBlock(CSSharedMemBlock*, unsigned char* data) {
  data[0] = 0x5a;
  return 0;
}
void WarmShared() {
  unsigned long created = 0;
  CSSharedMemBlock other((std::string(gName) + "w").c_str(), 16, FillBlock, 0, &created);
}
void RunShared() {
  unsigned long created = 0;
  CSSharedMemBlock block(gName, 64, FillBlock, 0, &created);
  if (!block.Valid()) return;
  Claim(0);
  if (unsigned char* data = block.Lock()) {
    if (data[0] != 0x5a) Fault("initializer's byte is %d", data[0]);
    block.Unlock();
  }
  CSSharedMemBlock copy(block);
  if (copy.Valid() && copy.Lock()) copy.Unlock();
}
std::string CheckShared(const Report&) {
  unsigned long created = 0;
  CSSharedMemBlock block(gName, 64, FillBlock, 0, &created);
  if (!block.Valid()) return "the shared block cannot be made afterwards";
  return created == 1 ? "" : "the shared block outlived its holders";
}

// A printer and its per-printer store.
void SeedPrinter(const std::string& dir) {
  WriteFile(dir + "/SPOOLER.INI", "[Front Desk]\nPrinter Model Name=Model 500\n");
}
void WarmPrinter() {
  PerPrinterErr r = PerPrinterErrInvalid;
  CSPerPrinter printer(r, "LPT1:", "Front Desk");
  char buffer[64];
  printer.GetStr(CSWKRealName, buffer, sizeof buffer);
  PerFriendlyName settings(r, printer);
  settings.RetrieveStrLen("Copies");
}
void RunPrinter() {
  PerPrinterErr r = PerPrinterErrInvalid;
  CSPerPrinter printer(r, "LPT1:", "Front Desk");
  if (r != PerPrinterOk) return;
  PerPrinterErr s = PerPrinterErrInvalid;
  PerFriendlyName settings(s, printer);
  if (s != PerPrinterOk) return;
  if (settings.StoreStr("Copies", "3") == PerPrinterOk) Claim(0);
  Checkpoint();
}
std::string CheckPrinter(const Report& report) {
  if (!Claimed(report, 0)) return "";
  return Expect("[LPT1,Model 500] Copies", StoreValue("LPT1,Model 500", "Copies"), "3");
}

// Processes and libraries: a program that does nothing, a system library and a
// function of it.
#ifdef _WIN32
const char kIdleProgram[] = "cmd.exe /c exit 0";
const char kSystemLibrary[] = "kernel32.dll";
const char kLibraryFunction[] = "GetTickCount";
#else
const char kIdleProgram[] = "true";
const char kSystemLibrary[] = "libm.so.6";
const char kLibraryFunction[] = "cos";
#endif
void WarmProcess() {
  CSHandle module = 0;
  char name[sizeof kSystemLibrary];
  std::memcpy(name, kSystemLibrary, sizeof name);
  if (CSLoadLibrary(name, &module) == 0) CSFreeLibrary(module);
}
void RunProcess() {
  const long started = CSCreateProcess(kIdleProgram, 0, 0);
  if (started == 0)
    Claim(0);
  else if (started != CSErrCreateProcess)
    Fault("CSCreateProcess: %ld", started);
  CSHandle module = 0;
  char name[sizeof kSystemLibrary];
  std::memcpy(name, kSystemLibrary, sizeof name);
  const long loaded = CSLoadLibrary(name, &module);
  if (loaded != 0) {
    if (loaded != CSErrLoadLibrary) Fault("CSLoadLibrary: %ld", loaded);
    return;
  }
  Claim(1);
  int (*proc)() = nullptr;
  char symbol[sizeof kLibraryFunction];
  std::memcpy(symbol, kLibraryFunction, sizeof symbol);
  if (CSGetProcAddress(module, symbol, &proc) == CSErrProcNotFound)
    Fault("%s not found", kLibraryFunction);
  if (CSFreeLibrary(module) != 0) Fault("CSFreeLibrary of a loaded module failed");
}

// Typed values.
void SeedTyped(const std::string& dir) {
  WriteFile(dir + "/" + kStore, "[Sec]\nDw=2a000000\nB=010203\n");
}
void RunTyped() {
  CISErr r = CISErrInvalid;
  CrossInstanceStore store(r, "Sec", CISTypeMachine, "");
  const unsigned long dw = store.RetrieveDWord("Dw");
  if (dw != 42 && dw != 0) Fault("RetrieveDWord: %lu", dw);
  Checkpoint();  // reads record their keys in the section map
  unsigned long number = 7;
  if (store.StoreDWord("N", number) == CISOk) Claim(0);
  Checkpoint();
  const unsigned char data[3] = {0xaa, 0xbb, 0xcc};
  if (store.StoreGenericBytes("G", data, 3) == CISOk) Claim(1);
  Checkpoint();
  unsigned char back[3] = {};
  unsigned short count = 0;
  const CISErr got = store.RetrieveGenericBytes("B", back, 3, &count, nullptr);
  if (got == CISErrNotFound) Fault("RetrieveGenericBytes(B) gave not-found");
  if (got == CISOk && (count != 3 || back[2] != 3)) Fault("RetrieveGenericBytes(B) wrong");
  Checkpoint();
  unsigned short word = 5;
  const unsigned short w = store.RetrieveOrStoreWord("W", word);
  // The typed calls have no result code: one that cannot ask gives 0, as for a store
  // that could not be set up.
  if (w != 5 && w != 0) Fault("RetrieveOrStoreWord of a missing key: %u", w);
  Checkpoint();
}
std::string CheckTyped(const Report& report) {
  return FirstFault({Claimed(report, 0) ? Expect("N", StoreValue("Sec", "N"), "07000000") : "",
                     Claimed(report, 1) ? Expect("G", StoreValue("Sec", "G"), "aabbcc") : ""});
}

// Section operations.
void SeedSections(const std::string& dir) {
  WriteFile(dir + "/" + kStore, "[Src]\nA=1\nB=2\n[Other]\nC=3\n");
}
void WarmSections() {
  CISErr r = CISErrInvalid;
  CrossInstanceStore store(r, "Other", CISTypeMachine, "");
  store.QuerySection();
}
void RunSections() {
  CISErr r = CISErrInvalid;
  CrossInstanceStore store(r, "Other", CISTypeMachine, "");
  const unsigned short n = store.QuerySection();
  if (n != 1 && n != 0) Fault("QuerySection: %u", n);
  if (store.MoveSection("Src", "Dst") == CISOk) Claim(0);
  if (store.DeleteSection("Other") == CISOk) Claim(1);
}
std::string CheckSections(const Report& report) {
  const char* from = Claimed(report, 0) ? "Dst" : "Src";
  std::string moved = FirstFault({Expect(std::string(from) + " A", StoreValue(from, "A"), "1"),
                                  Expect(std::string(from) + " B", StoreValue(from, "B"), "2")});
  // A failed move leaves the source whole; the target may keep what was copied.
  if (Claimed(report, 0) && StoreValue("Src", "A") != "<missing>") moved = "Src left after a move";
  if (Claimed(report, 1) && StoreValue("Other", "C") != "<missing>") moved = "Other left";
  return moved;
}

// Printer enumeration and SwitchPort.
void SeedEnum(const std::string& dir) {
  WriteFile(dir + "/SPOOLER.INI",
            "[Front Desk]\nPrinter Model Name=Model 500\n[Back Office]\nPrinter Model Name=Model "
            "500\n");
  WriteFile(dir + "/WIN.INI", "[devices]\nFront Desk=QZDRV,LPT1:\nBack Office=QZDRV,LPT2:,LPT3:\n");
}
void SeedSwitch() {
  PerPrinterErr r = PerPrinterErrInvalid;
  CSPerPrinter printer(r, "LPT1:", "Front Desk");
  PerFriendlyName settings(r, printer);
  settings.StoreStr("Paper", "A4");
}
void RunEnum() {
  CISStringList names, ports;
  const PerPrinterErr listed = CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports);
  if (listed == PerPrinterOk) {
    Claim(0);
    const char* first = names.Count() == 2 ? names.Find(1) : nullptr;
    const char* port = ports.Count() == 2 ? ports.Find(2) : nullptr;
    if (!first || std::strcmp(first, "Front Desk") != 0 || !port ||
        std::strcmp(port, "LPT2:,LPT3") != 0)
      Fault("CSGetAllFriendlyNamesAndPorts gave %u names, %u ports", names.Count(), ports.Count());
  }
  PerPrinterErr r = PerPrinterErrInvalid;
  CSPerPrinter lpt1(r, "LPT1:", "Front Desk");
  PerPrinterErr r2 = PerPrinterErrInvalid;
  CSPerPrinter lpt2(r2, "LPT2:", "Front Desk");
  if (r != PerPrinterOk || r2 != PerPrinterOk) return;
  if (SwitchPort(lpt1, lpt2) == PerPrinterOk) Claim(1);
}
std::string CheckEnum(const Report& report) {
  const char* at = Claimed(report, 1) ? "LPT2,Model 500" : "LPT1,Model 500";
  return Expect(std::string("[") + at + "] Paper", StoreValue(at, "Paper"), "A4");
}

// Lists and string lists.
void RunLists() {
  CSList list;
  CSListIterator it(list);
  static int items[16];
  long added = 0;
  for (int& item : items) {
    const long r = list.Append(it, &item);
    if (r == CSListOk)
      ++added;
    else if (r != CSListErrNoMemory)
      Fault("Append: %ld", r);
  }
  if (list.Count() != added) Fault("list counts %ld of %ld added", list.Count(), added);
  CSListIterator walk(list);
  walk.Head();
  long seen = 0;
  while (walk.IsValid()) {
    ++seen;
    walk.GetNext();
  }
  if (seen != added) Fault("list walk saw %ld of %ld", seen, added);
  while (!list.IsEmpty()) {
    it.Head();
    list.Get(it);
  }

  CISStringList strings;
  int kept = 0;
  const char* first = nullptr;
  for (const char* text : {"alpha", "beta", "gamma", "delta"}) {
    const CISStrErr r = strings.Add(text);
    if (r == CISStrOk) {
      if (++kept == 1) first = text;
    } else if (r != CISStrErrNoRoom) {
      Fault("Add: %d", r);
    }
  }
  if (strings.Count() != kept) Fault("string list counts %d of %d", strings.Count(), kept);
  if (first && (!strings.Find(1) || std::strcmp(strings.Find(1), first) != 0))
    Fault("first string wrong");
  if (!strings.IsListInvariant()) Fault("string list broken after failed Add");
  CISStringList copy(strings);
  if (copy.IsListInvariant() && copy.Count() != 0 && copy.Count() != strings.Count())
    Fault("copy holds %d of %d", copy.Count(), strings.Count());
  CISStringList assigned;
  assigned = strings;
  if (strings.Replace("omega") == CISStrOk && kept > 0 &&
      std::strcmp(strings.Find(static_cast<unsigned char>(kept)), "omega") != 0)
    Fault("Replace did not replace");
}

// Blocks, collections and memory objects.
void RunBlocks() {
  CSMemCollection pool(1000);
  CSMemBlock* block = nullptr;
  unsigned long held = 0;
  const long r = pool.NewBlockA(100, 0, &block, nullptr, 0);
  if (r == 0) {
    held = 100;
    if (unsigned char* data = block->Lock()) {
      std::memset(data, 1, 100);
      block->Unlock();
    }
    const long grown = block->ReAllocate(300, 0);
    if (grown == 0)
      held = 300;
    else if (grown != CSBlkErrAlloc)
      Fault("ReAllocate: %ld", grown);
    // A copy that could not join the collection lives on its own, outside its account.
    CSMemBlock copy(*block);
    if (copy.GetSize() == held && copy.GetCollectionPtr() == &pool) held += held;
    if (pool.GetAmountAllocated() != held)
      Fault("collection accounts %lu of %lu", pool.GetAmountAllocated(), held);
  } else if (r != CSBlkErrAlloc) {
    Fault("NewBlockA: %ld", r);
  }
  unsigned char* data = nullptr;
  if (pool.NewBlockPtrA(50, CSMemBlkZeroInit, &data, nullptr, 0) == 0) {
    if (data[49] != 0) Fault("zero-initialised block not zero");
    pool.DeleteBlockPtr(data);
  }
  pool.DeleteAllBlocks();
  if (pool.GetAmountAllocated() != 0)
    Fault("empty collection accounts %lu", pool.GetAmountAllocated());

  CSMemObject* object = nullptr;
  const long made = CSAllocMemory(64, CSMemOSAlign(0), &object, nullptr);
  if (made != 0 && made != CSMemErrNoMemory) Fault("CSAllocMemory: %ld", made);
  if (object) {
    unsigned char* bytes = nullptr;
    if (made == 0 && CSLockMemory(object, &bytes) == 0) {
      bytes[63] = 9;
      CSUnlockMemory(object);
      const long grown = CSReAllocMemory(4096, CSMemOSAlign(0), &object);
      if (grown == 0 && CSLockMemory(object, &bytes) == 0) {
        if (bytes[63] != 9) Fault("ReAllocate lost the data");
        CSUnlockMemory(object);
      } else if (grown != 0 && grown != CSMemErrNoMemory) {
        Fault("CSReAllocMemory: %ld", grown);
      }
    }
    CSDisposeMemory(object);
  }
  CSMemBlock alone(32, 0);
  if (alone.GetSize() != 0 && alone.GetSize() != 32) Fault("lone block size %lu", alone.GetSize());
}

// ---- the sweep -------------------------------------------------------------------

struct Scenario {
  const char* name;
  void (*seed)(const std::string& dir);  // files it starts from, written directly
  void (*libSeed)();                     // state made through the library, failures off
  void (*warm)();                        // the warm variant runs this first
  void (*run)();
  std::string (*check)(const Report&);  // in a fresh process, failures off
  bool anyFileState;                    // several writes to one file in a step
};

const Scenario kScenarios[] = {
    {"Store", SeedStore, nullptr, WarmStore, RunStore, CheckStore, false},
    {"ProfileGet", SeedProfile, nullptr, WarmProfile, RunProfileGet, CheckProfileGet, false},
    {"ProfileWrite", SeedProfile, nullptr, WarmProfile, RunProfileWrite, CheckProfileWrite, false},
    {"Registry", nullptr, SeedRegistry, WarmRegistry, RunRegistry, CheckRegistry, false},
    {"Mutex", nullptr, nullptr, WarmMutex, RunMutex, CheckMutex, false},
    {"SharedMem", nullptr, nullptr, WarmShared, RunShared, CheckShared, false},
    {"Printer", SeedPrinter, nullptr, WarmPrinter, RunPrinter, CheckPrinter, false},
    {"Process", nullptr, nullptr, WarmProcess, RunProcess, nullptr, false},
    {"Typed", SeedTyped, nullptr, WarmStore, RunTyped, CheckTyped, false},
    {"Sections", SeedSections, nullptr, WarmSections, RunSections, CheckSections, true},
    {"EnumAndSwitchPort", SeedEnum, SeedSwitch, WarmPrinter, RunEnum, CheckEnum, true},
    {"Lists", nullptr, nullptr, RunLists, RunLists, nullptr, false},
    {"Blocks", nullptr, nullptr, RunBlocks, RunBlocks, nullptr, false},
};

// Scenarios known to fail (none now); they run only when asked for
// (CSLIB_ALLOCSWEEP_ALL=1) until their subsystem is fixed.
const std::set<std::string> kKnownFailing = {};

constexpr int kWatchdogSeconds = 10;

// ---- the children ----------------------------------------------------------------

// A one-way pipe between the parent and one child, whose end is handed to the child
// as a text (a forked child has it already; a started one inherits it).
class Pipe {
 public:
  enum Direction { kToParent, kToChild };
  explicit Pipe(Direction direction);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return parent_ != kNone && child_ != kNone; }
  // The child's end, and this end for the child to close (a forked child has both).
  std::string ChildEnd() const { return std::to_string(child_) + "," + std::to_string(parent_); }
  // Once the child started: this process's copy of the child's end goes, so the
  // parent's read ends when the child is gone.
  void ChildStarted() { Close(child_); }
  // kToParent: reads exactly size bytes within the time; false on timeout or when the
  // child is gone first.
  bool ReadWithin(void* buffer, std::size_t size, int seconds);
  // kToChild: tells the waiting child to go on.
  void Tell() {
    Write(parent_, "x", 1);
    Close(parent_);
  }
  // In the child.
  static bool Write(const std::string& end, const void* data, std::size_t size) {
    return Write(Ends(end).first, data, size);
  }
  static void Await(const std::string& end);

 private:
  static constexpr std::intptr_t kNone = -1;
  static std::pair<std::intptr_t, std::intptr_t> Ends(const std::string& text) {
    const std::size_t comma = text.find(',');
    return {std::strtoll(text.c_str(), nullptr, 10),
            std::strtoll(text.c_str() + comma + 1, nullptr, 10)};
  }
  static bool Write(std::intptr_t end, const void* data, std::size_t size);
  static void Close(std::intptr_t& end);

  std::intptr_t parent_ = kNone, child_ = kNone;
};

#ifdef _WIN32
Pipe::Pipe(Direction direction) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return;
  HANDLE mine = direction == kToParent ? read : write;
  SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);  // only the child's end goes to children
  parent_ = reinterpret_cast<std::intptr_t>(mine);
  child_ = reinterpret_cast<std::intptr_t>(direction == kToParent ? write : read);
}

void Pipe::Close(std::intptr_t& end) {
  if (end != kNone) CloseHandle(reinterpret_cast<HANDLE>(end));
  end = kNone;
}

bool Pipe::Write(std::intptr_t end, const void* data, std::size_t size) {
  DWORD written = 0;
  return ::WriteFile(reinterpret_cast<HANDLE>(end), data, static_cast<DWORD>(size), &written,
                     nullptr) &&
         written == size;
}

bool Pipe::ReadWithin(void* buffer, std::size_t size, int seconds) {
  const auto end = reinterpret_cast<HANDLE>(parent_);
  auto* at = static_cast<char*>(buffer);
  std::size_t got = 0;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (got < size) {
    DWORD ready = 0;
    if (!PeekNamedPipe(end, nullptr, 0, nullptr, &ready, nullptr)) return false;  // gone
    if (ready == 0) {
      if (GetTickCount64() >= deadline) return false;
      Sleep(1);
      continue;
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, ready));
    if (!::ReadFile(end, at + got, want, &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

void Pipe::Await(const std::string& end) {
  char c;
  DWORD n = 0;
  HANDLE h = reinterpret_cast<HANDLE>(Ends(end).first);
  ::ReadFile(h, &c, 1, &n, nullptr);
}
#else
Pipe::Pipe(Direction direction) {
  int fds[2];
  if (pipe(fds) != 0) return;
  parent_ = direction == kToParent ? fds[0] : fds[1];
  child_ = direction == kToParent ? fds[1] : fds[0];
}

void Pipe::Close(std::intptr_t& end) {
  if (end != kNone) close(static_cast<int>(end));
  end = kNone;
}

bool Pipe::Write(std::intptr_t end, const void* data, std::size_t size) {
  return write(static_cast<int>(end), data, size) == static_cast<ssize_t>(size);
}

bool Pipe::ReadWithin(void* buffer, std::size_t size, int seconds) {
  const int fd = static_cast<int>(parent_);
  auto* at = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void Pipe::Await(const std::string& end) {
  // The parent's end, which a forked child holds too: without it, the parent's end
  // going (the parent gone) ends the wait.
  std::intptr_t theirs = Ends(end).second;
  Close(theirs);
  char c;
  while (read(static_cast<int>(Ends(end).first), &c, 1) < 0 && errno == EINTR) {
  }
}
#endif

Pipe::~Pipe() {
  Close(parent_);
  Close(child_);
}

const Scenario& ScenarioAt(const std::string& index) {
  return kScenarios[std::stoul(index)];
}

// args: the scenario. Makes its state through the library, failures off.
CSTEST_CHILD_BODY(SweepSeed) {
  ScenarioAt(args.at(0)).libSeed();
  return 0;
}

// args: the scenario, warm ("1") or cold, where the steps' files go, the report's pipe.
// The run without failures, the files kept after each step.
CSTEST_CHILD_BODY(SweepReference) {
  const Scenario& scenario = ScenarioAt(args.at(0));
  std::snprintf(gSnapshots, sizeof gSnapshots, "%s", args.at(2).c_str());
  gReport = Report{};
  gCheckpoint = 0;
  if (args.at(1) == "1") scenario.warm();
  Checkpoint();
  scenario.run();
  Checkpoint();
  return Pipe::Write(args.at(3), &gReport, sizeof gReport) ? 0 : 3;
}

// args: the scenario, warm ("1") or cold, the limit, only the one at the limit ("1")
// or every one from it, the named objects' name, the report's pipe, the go pipe.
// Runs the scenario with allocations failing and reports; then stays alive, holding
// whatever it holds, until the parent has looked.
CSTEST_CHILD_BODY(SweepRun) {
  const Scenario& scenario = ScenarioAt(args.at(0));
  const long n = std::stol(args.at(2));
  std::snprintf(gName, sizeof gName, "%s", args.at(4).c_str());
  gReport = Report{};
  gSnapshots[0] = '\0';
#ifndef _WIN32
  if (Tracing()) {
    backtrace(gThrowSite, 1);  // loads the unwinder before allocation fails
    cstest::ThrowingRefusalHook = NoteThrowSite;
  }
#endif
  try {
    if (args.at(1) == "1") scenario.warm();
    if (args.at(3) == "1")
      cstest::FailOneAllocationAfter(n);
    else
      cstest::FailAllocationsAfter(n);
    try {
      scenario.run();
    } catch (...) {
      gReport.escaped = 1;
#ifndef _WIN32
      if (gThrowDepth > 0) {
        std::fprintf(stderr, "ESCAPE %s N=%ld\n", scenario.name, n);
        backtrace_symbols_fd(gThrowSite, gThrowDepth, 2);
      }
#endif
    }
    gReport.refused = cstest::RefusedAllocations();
    cstest::AllowAllocations();
  } catch (...) {
    gReport.escaped = 2;  // the warm-up, with allocation allowed
  }
  const bool sent = Pipe::Write(args.at(5), &gReport, sizeof gReport);
  Pipe::Await(args.at(6));
  return sent ? 0 : 3;
}

// What a verifying child answers: the first fault it found, or nothing.
struct Answer {
  char fault[1001];
};

// args: the scenario, the Windows directory, the named objects' name, the steps that
// reported success (Report::claims), the answer's pipe. In a fresh process, failures
// off, while the scenario's child still lives: the engine's lock files can be locked,
// the named objects are gone, and every call that reported success did its work.
CSTEST_CHILD_BODY(SweepVerify) {
  const Scenario& scenario = ScenarioAt(args.at(0));
  const std::string& dir = args.at(1);
  std::snprintf(gName, sizeof gName, "%s", args.at(2).c_str());
  Report report{};
  report.claims = static_cast<unsigned>(std::stoul(args.at(3)));
  std::string fault;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 6 || name[0] != '.' || name.substr(name.size() - 5) != ".lock") continue;
    if (!entry.is_regular_file(ignored)) continue;
    if (!cstest::HeldLock(entry.path().string()).locked()) fault = name + " is still locked";
  }
  if (fault.empty()) {
    const auto left = cstest::SharedObjectFiles(gName);
    if (!left.empty()) fault = "named object left: " + left.front();
  }
  if (fault.empty() && scenario.check) fault = scenario.check(report);
  Answer answer{};
  std::memcpy(answer.fault, fault.data(), std::min<std::size_t>(fault.size(), 1000));
  return Pipe::Write(args.at(4), &answer, sizeof answer) ? 0 : 3;
}

// ---- the sweep -------------------------------------------------------------------

enum class Mode { kFromN, kOnlyN };

struct Outcome {
  enum Kind { kRanThrough, kClean, kEscaped, kHung, kAborted, kWrong } kind;
  std::string detail;
  bool last = false;  // no allocation was refused: the scenario ran through
};

struct Tally {
  long runs = 0, clean = 0, ranThrough = 0, escaped = 0, hung = 0, aborted = 0, wrong = 0;
  std::vector<std::string> faults;
};

class Sweep {
 public:
  Sweep(const Scenario& scenario, bool warm)
      : scenario_(scenario),
        index_(std::to_string(&scenario - kScenarios)),
        warm_(warm ? "1" : "0") {
    if (scenario.seed) scenario.seed(template_.path());
    if (scenario.libSeed) {
      cstest::ScopedEnv windir("CSLIB_WINDIR", template_.path().c_str());
      cstest::Child seed("SweepSeed", {index_});
      EXPECT_EQ(seed.WaitFor(kWatchdogSeconds), 0) << "seeding";
    }
    Reference();
  }

  // One run with the limit at n; what the parent saw.
  Outcome Run(long n, Mode mode) {
    cstest::TempDir dir;
    CopyTemplate(dir.path());
    cstest::ScopedEnv windir("CSLIB_WINDIR", dir.path().c_str());
    std::optional<cstest::RegistrySandbox> registry;
    if (!FreshRegistry(registry)) return {Outcome::kAborted, "seeding the registry failed"};
    const std::string name = cstest::UniqueName("sw");
    Pipe report(Pipe::kToParent), go(Pipe::kToChild);
    if (!report.ok() || !go.ok()) return {Outcome::kAborted, "pipe failed"};
    cstest::Child child("SweepRun",
                        {index_, warm_, std::to_string(n), mode == Mode::kOnlyN ? "1" : "0", name,
                         report.ChildEnd(), go.ChildEnd()});
    report.ChildStarted();
    go.ChildStarted();
    Report got{};
    const bool reported = report.ReadWithin(&got, sizeof got, kWatchdogSeconds);
    Outcome outcome{Outcome::kClean, ""};
    if (!reported) {
      child.Kill();  // a hang, or it died: the status tells which
      const int status = child.Wait();
      if (status == 128 + 9) return {Outcome::kHung, "no report within the watchdog"};
      return {Outcome::kAborted, "ended with status " + std::to_string(status)};
    }
    if (got.escaped) {
      outcome = {Outcome::kEscaped,
                 got.escaped == 2 ? "in the warm-up" : "an exception left a call"};
    } else if (got.fault[0]) {
      outcome = {Outcome::kWrong, got.fault};
    } else {
      std::string fault = FilesFault(dir.path(), mode);
      if (fault.empty()) fault = Verify(got, dir.path(), name);
      if (fault == "hung")
        outcome = {Outcome::kHung, "a lock or named object is still held"};
      else if (!fault.empty())
        outcome = {Outcome::kWrong, fault};
      else if (got.refused == 0)
        outcome = {Outcome::kRanThrough, ""};
    }
    go.Tell();
    const int status = child.WaitFor(kWatchdogSeconds);
    if (status != 0 && outcome.kind == Outcome::kClean)
      outcome = {Outcome::kAborted, "exit status " + std::to_string(status)};
    outcome.last = got.refused == 0;
    return outcome;
  }

 private:
  void CopyTemplate(const std::string& to) {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(template_.path(), ignored)) {
      const fs::path rel = fs::relative(entry.path(), template_.path());
      // The WAL index is rebuilt by SQLite; a copy of it would describe another file.
      if (rel.string().size() > 4 && rel.string().substr(rel.string().size() - 4) == "-shm")
        continue;
      if (entry.is_directory())
        fs::create_directories(fs::path(to) / rel);
      else if (entry.is_regular_file())
        fs::copy_file(entry.path(), fs::path(to) / rel);
    }
  }

  // Where the registry is the system's (Windows), each run gets one of its own, seeded
  // afresh; elsewhere it lives in the Windows directory, copied from the template.
  bool FreshRegistry(std::optional<cstest::RegistrySandbox>& registry) const {
#ifdef _WIN32
    registry.emplace();
    if (!scenario_.libSeed) return true;
    cstest::Child seed("SweepSeed", {index_});
    return seed.WaitFor(kWatchdogSeconds) == 0;
#else
    (void)registry;
    return true;
#endif
  }

  // The run without failures: what each file may hold at the end of each step.
  void Reference() {
    cstest::TempDir dir, snapshots;
    CopyTemplate(dir.path());
    cstest::ScopedEnv windir("CSLIB_WINDIR", dir.path().c_str());
    std::optional<cstest::RegistrySandbox> registry;
    ASSERT_TRUE(FreshRegistry(registry));
    Pipe report(Pipe::kToParent);
    ASSERT_TRUE(report.ok());
    cstest::Child child("SweepReference", {index_, warm_, snapshots.path(), report.ChildEnd()});
    report.ChildStarted();
    Report got{};
    ASSERT_TRUE(report.ReadWithin(&got, sizeof got, kWatchdogSeconds));
    ASSERT_EQ(child.WaitFor(kWatchdogSeconds), 0);
    ASSERT_STREQ(got.fault, "") << "without failures";
    for (const auto& step : fs::directory_iterator(snapshots.path())) {
      const auto files = VisibleFiles(step.path().string());
      for (const auto& [name, content] : files) states_[name].insert(content);
      steps_.push_back(files);
    }
    for (auto& [name, contents] : states_)
      for (const auto& files : steps_)
        if (!files.count(name)) contents.insert("<absent>");
  }

  // Each file holds the content of one of the steps (when failures start at N, so the
  // steps before are whole and those after do not happen).
  std::string FilesFault(const std::string& dir, Mode mode) const {
    if (mode != Mode::kFromN || scenario_.anyFileState) return "";
    const auto now = VisibleFiles(dir);
    for (const auto& [name, content] : now) {
      auto it = states_.find(name);
      if (it == states_.end() || !it->second.count(content))
        return name + " holds a content no step gives it:\n" + content;
    }
    for (const auto& [name, contents] : states_)
      if (!now.count(name) && !contents.count("<absent>")) return name + " is gone";
    return "";
  }

  // What a fresh process finds (SweepVerify), or "hung" when it does not answer.
  std::string Verify(const Report& report, const std::string& dir, const std::string& name) const {
    Pipe answer_pipe(Pipe::kToParent);
    if (!answer_pipe.ok()) return "pipe failed";
    cstest::Child child("SweepVerify",
                        {index_, dir, name, std::to_string(report.claims), answer_pipe.ChildEnd()});
    answer_pipe.ChildStarted();
    Answer answer{};
    const bool answered = answer_pipe.ReadWithin(&answer, sizeof answer, kWatchdogSeconds);
    if (!answered) child.Kill();
    child.Wait();
    return answered ? std::string(answer.fault) : "hung";
  }

  const Scenario& scenario_;
  const std::string index_;  // in kScenarios, as a child is told
  const std::string warm_;   // "1" or "0", as a child is told
  cstest::TempDir template_;
  std::map<std::string, std::set<std::string>> states_;
  std::vector<std::map<std::string, std::string>> steps_;
};

bool Everything() {
  const char* all = std::getenv("CSLIB_ALLOCSWEEP_ALL");
  return all && *all && std::strcmp(all, "0") != 0;
}

// The next limit: every one while they are few, then a stride that keeps the run short
// (every N is run with CSLIB_ALLOCSWEEP_ALL=1). A run starts two processes, which
// Windows (and Wine above all) does slowly: there the stride widens sooner.
long Next(long n) {
#ifdef _WIN32
  constexpr long kEveryOneBelow = 8, kStrideDivisor = 3;
#else
  constexpr long kEveryOneBelow = 160, kStrideDivisor = 40;
#endif
  if (Everything() || n < kEveryOneBelow) return n + 1;
  return n + 1 + n / kStrideDivisor;
}

void RunSweep(const Scenario& scenario, bool warm, Mode mode, Tally& tally) {
  Sweep sweep(scenario, warm);
  if (::testing::Test::HasFatalFailure()) return;
  for (long n = 0;; n = Next(n)) {
    const Outcome outcome = sweep.Run(n, mode);
    ++tally.runs;
    switch (outcome.kind) {
      case Outcome::kRanThrough:
        ++tally.ranThrough;
        break;
      case Outcome::kClean:
        ++tally.clean;
        break;
      case Outcome::kEscaped:
        ++tally.escaped;
        break;
      case Outcome::kHung:
        ++tally.hung;
        break;
      case Outcome::kAborted:
        ++tally.aborted;
        break;
      case Outcome::kWrong:
        ++tally.wrong;
        break;
    }
    if (outcome.kind != Outcome::kClean && outcome.kind != Outcome::kRanThrough && Tracing())
      std::fprintf(stderr, "FAULT %s N=%ld: %s\n", scenario.name, n, outcome.detail.c_str());
    if (outcome.kind != Outcome::kClean && outcome.kind != Outcome::kRanThrough)
      tally.faults.push_back("N=" + std::to_string(n) + (mode == Mode::kOnlyN ? " (only)" : "") +
                             ": " + outcome.detail);
    if (outcome.last || n > 100000) break;
  }
}

struct Case {
  const Scenario* scenario;
  bool warm;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.scenario->name << (c.warm ? " warm" : " cold");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.scenario->name) + (info.param.warm ? "Warm" : "Cold");
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const auto& s : kScenarios) {
    cases.push_back({&s, false});
    if (s.warm != s.run) cases.push_back({&s, true});
  }
  return cases;
}

class AllocSweep : public ::testing::TestWithParam<Case> {};

TEST_P(AllocSweep, EveryFailedAllocationEndsInAResultCode) {
  ASSERT_TRUE(gSqliteRouted) << "SQLite took its allocator before the sweep could route it";
  const Case c = GetParam();
  if (!Everything() && kKnownFailing.count(c.scenario->name))
    GTEST_SKIP() << "known to fail until its subsystem is fixed";
  Tally tally;
  RunSweep(*c.scenario, c.warm, Mode::kFromN, tally);
  // A single failure with everything after it allowed reaches the recovery paths.
  if (Everything()) RunSweep(*c.scenario, c.warm, Mode::kOnlyN, tally);
  std::printf(
      "%s%s: %ld runs, %ld clean failures, %ld ran through, %ld escapes, %ld hangs, "
      "%ld aborts, %ld wrong answers\n",
      c.scenario->name, c.warm ? " warm" : " cold", tally.runs, tally.clean, tally.ranThrough,
      tally.escaped, tally.hung, tally.aborted, tally.wrong);
  std::string faults;
  // The first faults, and the last (often the plainest: failures late in the scenario).
  for (std::size_t i = 0; i < tally.faults.size(); ++i)
    if (i < 8 || i + 4 >= tally.faults.size()) faults += tally.faults[i] + "\n";
  EXPECT_EQ(tally.escaped + tally.hung + tally.aborted + tally.wrong, 0) << faults;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocSweep, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
