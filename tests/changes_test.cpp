// Change watches with real writers: other processes writing through the library, a
// foreign editor rewriting or replacing the file, writes that change nothing, the
// interval fallback, and the registry's watch. No assertion depends on timing: a watch
// that misses a change would wait for ever, and the program watchdog ends it.
#include "port/changes.h"

#include <cslib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port/profile.h"
#include "support/child.h"
#include "support/testenv.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace {

namespace port = cslib::port;

constexpr unsigned kWatchdogSeconds = 120;
constexpr int kRapidWrites = 200;

struct Seen {
  CISChangeKind kind;
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

// The next report with something in it, however long it takes (the watchdog bounds it).
std::vector<Seen> NextReport(CISStoreWatch& watch) {
  std::vector<Seen> seen;
  while (seen.empty()) {
    const CISErr waited = watch.Wait(CIS_WAIT_FOREVER);
    if (waited == CISErrNotFound) continue;  // a signal ended the wait
    EXPECT_EQ(waited, CISOk);
    unsigned long count = 0;
    EXPECT_EQ(watch.Changes(&count), CISOk);
    for (unsigned long i = 0; i < count; ++i) {
      CISChangeKind kind{};
      const char* section = nullptr;
      const char* key = nullptr;
      const char* value = nullptr;
      EXPECT_EQ(watch.Change(i, &kind, &section, &key, &value), CISOk);
      seen.push_back(
          Seen{kind, section, key, value ? std::optional<std::string>(value) : std::nullopt});
    }
    if (waited != CISOk) break;
  }
  return seen;
}

std::string Describe(const std::vector<Seen>& report) {
  std::string text;
  for (const Seen& s : report)
    text += "[" + s.section + "] " + s.key + (s.value ? " = " + *s.value : " removed") + "; ";
  return text;
}

CSTEST_CHILD_BODY(StoreCounter) {
  CISErr r = CISOk;
  CrossInstanceStore store(r, args.at(0).c_str(), CISTypeMachine, "");
  if (r != CISOk) return 1;
  const int count = std::stoi(args.at(2));
  for (int i = 1; i <= count; ++i)
    if (store.StoreStr(args.at(1).c_str(), std::to_string(i).c_str()) != CISOk) return 2;
  return 0;
}

// Writes each section/key/value triple of args in turn.
CSTEST_CHILD_BODY(StoreWriter) {
  for (std::size_t i = 0; i + 2 < args.size(); i += 3) {
    CISErr r = CISOk;
    CrossInstanceStore store(r, args[i].c_str(), CISTypeMachine, "");
    if (r != CISOk || store.StoreStr(args[i + 1].c_str(), args[i + 2].c_str()) != CISOk) return 1;
  }
  return 0;
}

int RunChild(const char* name, const cstest::ChildArgs& args) {
  cstest::Child child(name, args);
  return child.Wait();
}

class StoreWatchTest : public cstest::WinDirTest {
 protected:
  cstest::ProgramWatchdog watchdog_{kWatchdogSeconds};
};

TEST_F(StoreWatchTest, RapidWritesOfAnotherProcessAreEachSeenAloneOrCoalescedEndingAtTheLast) {
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Live", nullptr);
  ASSERT_EQ(r, CISOk);
  EXPECT_EQ(watch.Interval(), 0ul);
  cstest::Child writer("StoreCounter", {"Live", "Count", std::to_string(kRapidWrites)});
  int last = 0;
  unsigned long reports = 0;
  while (last < kRapidWrites) {
    const std::vector<Seen> report = NextReport(watch);
    ++reports;
    ASSERT_EQ(report.size(), 1u) << Describe(report);
    EXPECT_EQ(report[0].key, "Count");
    EXPECT_EQ(report[0].kind, last == 0 ? CISChangeAdded : CISChangeChanged);
    ASSERT_TRUE(report[0].value);
    const int now = std::stoi(*report[0].value);
    EXPECT_GT(now, last) << "a report went back to an older value";
    last = now;
  }
  EXPECT_EQ(last, kRapidWrites);
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(watch.Generation(), reports);
  // Every write has been reported: what is still pending says nothing new.
  EXPECT_EQ(watch.Wait(0), CISErrNotFound);
  unsigned long count = 1;
  EXPECT_EQ(watch.Changes(&count), CISOk);
  EXPECT_EQ(count, 0ul);
}

TEST_F(StoreWatchTest, ForeignInPlaceEditsReplacementsAndRemovalAreReportedAndSameBytesAreNot) {
  const std::string file = WinFile("QZFMRC15.INI");
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Live", nullptr);
  ASSERT_EQ(r, CISOk);

  cstest::WriteFile(file, "[Live]\nA=1\n");  // an editor writing in place
  auto report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  EXPECT_EQ(report[0].kind, CISChangeAdded);
  EXPECT_EQ(report[0].value, "1");

  cstest::WriteFile(WinFile("edit.tmp"), "; saved\n[Live]\nA=2\n");  // and one that renames
  std::error_code ec;
  std::filesystem::rename(WinFile("edit.tmp"), file, ec);
  ASSERT_FALSE(ec) << ec.message();
  report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  EXPECT_EQ(report[0].kind, CISChangeChanged);
  EXPECT_EQ(report[0].value, "2");

  // The same entries written again (comment and spacing changed), then another key:
  // the report holds that key alone.
  cstest::WriteFile(file, "[Live]\nA = 2\n");
  cstest::WriteFile(file, "[Live]\nA = 2\nB=x\n");
  report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  EXPECT_EQ(report[0].key, "B");

  // An emptied entry is a missing one to the store.
  cstest::WriteFile(file, "[Live]\nA=\nB=x\n");
  report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  EXPECT_EQ(report[0].kind, CISChangeRemoved);
  EXPECT_EQ(report[0].key, "A");
  EXPECT_FALSE(report[0].value);

  std::filesystem::remove(file, ec);
  report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  EXPECT_EQ(report[0].kind, CISChangeRemoved);
  EXPECT_EQ(report[0].key, "B");
}

TEST_F(StoreWatchTest, AWriteThatChangesNothingIsNotReported) {
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Live", nullptr);
  ASSERT_EQ(r, CISOk);
  ASSERT_EQ(RunChild("StoreWriter", {"Live", "A", "1"}), 0);
  auto report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  // The same value again, a key of another section, then a marker.
  ASSERT_EQ(RunChild("StoreWriter", {"Live", "A", "1", "Other", "A", "2", "Live", "Marker", "m"}),
            0);
  report = NextReport(watch);
  ASSERT_EQ(report.size(), 1u) << Describe(report);
  EXPECT_EQ(report[0].key, "Marker");
}

// What each scope reports of the same writes: the first report once the last one is in.
TEST_F(StoreWatchTest, AWatchReportsItsSectionOrKeyOrTheWholeFile) {
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"Live", "A", "[Live] A = 3; "},
      {"live", nullptr, "[Live] A = 3; [Live] B = 1; "},
      {nullptr, nullptr, "[Live] A = 3; [Live] B = 1; [Other] A = 2; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_TRUE(port::ProfileWriteValue("QZFMRC15.INI", "Live", "A", "0"));
    CISErr r = CISErrFailed;
    CISStoreWatch watch(&r, CISTypeMachine, "", c.section, c.key);
    ASSERT_EQ(r, CISOk);
    ASSERT_EQ(RunChild("StoreWriter", {"Live", "B", "1", "Other", "A", "2", "Live", "A", "3"}), 0);
    std::string seen;
    // The section map's file is written too, and other scopes may report in two goes.
    while (seen.find("[Live] A = 3") == std::string::npos) seen += Describe(NextReport(watch));
    EXPECT_EQ(seen, c.expected);
    ASSERT_TRUE(port::ProfileDeleteSection("QZFMRC15.INI", "Live"));
    ASSERT_TRUE(port::ProfileDeleteSection("QZFMRC15.INI", "Other"));
  }
}

TEST_F(StoreWatchTest, ThePollableDescriptorOrHandleIsReadyOnlyOnceSomethingChanged) {
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Live", "A");
#ifndef _WIN32
  ASSERT_EQ(r, CISOk);
  EXPECT_EQ(watch.WaitHandle(), nullptr);
  struct pollfd p = {watch.Descriptor(), POLLIN, 0};
  ASSERT_GE(p.fd, 0);
  // Before anything changed the first look may still be pending: take it.
  unsigned long count = 1;
  ASSERT_EQ(watch.Changes(&count), CISOk);
  EXPECT_EQ(count, 0ul);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ASSERT_EQ(RunChild("StoreWriter", {"Live", "A", "ready"}), 0);
  EXPECT_EQ(poll(&p, 1, -1), 1);
#else
  ASSERT_EQ(r, CISOk);
  EXPECT_EQ(watch.Descriptor(), -1);
  ASSERT_NE(watch.WaitHandle(), nullptr);
  unsigned long count = 1;
  ASSERT_EQ(watch.Changes(&count), CISOk);
  ASSERT_EQ(RunChild("StoreWriter", {"Live", "A", "ready"}), 0);
  EXPECT_EQ(WaitForSingleObject(watch.WaitHandle(), INFINITE), WAIT_OBJECT_0);
#endif
  // A notice may come before the whole write is visible to it: Changes after a
  // wake-up may be empty, and the next wake-up brings the rest.
  std::string seen;
  while (seen.empty()) seen = Describe(NextReport(watch));
  EXPECT_EQ(seen, "[Live] A = ready; ");
}

TEST_F(StoreWatchTest, WithoutTheKernelsNoticeTheWatchLooksAtItsIntervalAndMissesNothing) {
  port::ForceChangeIntervalForTesting(true);
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Live", nullptr);
  port::ForceChangeIntervalForTesting(false);
  ASSERT_EQ(r, CISOk);
  EXPECT_EQ(watch.Interval(), port::kChangeCheckIntervalMs);
  cstest::Child writer("StoreCounter", {"Live", "Count", "20"});
  int last = 0;
  while (last < 20) {
    const auto report = NextReport(watch);
    ASSERT_EQ(report.size(), 1u) << Describe(report);
    ASSERT_TRUE(report[0].value);
    const int now = std::stoi(*report[0].value);
    EXPECT_GT(now, last);
    last = now;
  }
  EXPECT_EQ(writer.Wait(), 0);
}

// A profile file of the caller's, in a folder that does not exist yet, written by this
// process through the profile functions: the folder's coming is followed down to it.
TEST_F(StoreWatchTest, AProfileFileInAFolderStillToBeMadeIsWatchedWhole) {
  const std::string file = WinFile("later") + "/deeper/driver.ini";
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeNamedFile, file.c_str(), nullptr, nullptr);
  ASSERT_EQ(r, CISOk);
  EXPECT_EQ(watch.Interval(), 0ul);  // the system's notice serves it, no interval check
  ASSERT_EQ(CISWritePrivateProfileString("Paper", "Size", "A4", file.c_str()), 1);
  EXPECT_EQ(Describe(NextReport(watch)), "[Paper] Size = A4; ");
  ASSERT_EQ(CISWritePrivateProfileString("Tray", "Count", "3", file.c_str()), 1);
  EXPECT_EQ(Describe(NextReport(watch)), "[Tray] Count = 3; ");
}

TEST_F(StoreWatchTest, BadArgumentsAreRefusedAndTheWatchThenAnswersWithTheSameCode) {
  const std::string longName(194, 's');
  struct Case {
    const char* section;
    const char* key;
  };
  const Case cases[] = {{"", nullptr}, {longName.c_str(), nullptr}, {"Live", ""}};
  for (const Case& c : cases) {
    CISErr r = CISOk;
    CISStoreWatch watch(&r, CISTypeMachine, "", c.section, c.key);
    EXPECT_EQ(r, CISErrInvalid);
    unsigned long count = 0;
    EXPECT_EQ(watch.Changes(&count), CISErrInvalid);
    EXPECT_EQ(watch.Wait(0), CISErrInvalid);
    EXPECT_EQ(watch.Descriptor(), -1);
  }
  CISErr r = CISOk;
  CISStoreWatch noFile(&r, CISTypeNamedFile, nullptr, "Live", nullptr);
  EXPECT_EQ(r, CISErrInvalid);
}

#ifndef _WIN32
// A profile file that is a link: the way to where it leads is followed, so that the
// target's folder moved aside and another made in its place, or the target replaced,
// is seen like a change to the file itself.
TEST_F(StoreWatchTest, AProfileFileThatIsALinkIsWatchedWhereItLeads) {
  std::error_code ec;
  std::filesystem::create_directory(WinFile("target"), ec);
  ASSERT_FALSE(ec) << ec.message();
  cstest::WriteFile(WinFile("target/driver.ini"), "[Paper]\nSize=A4\n");
  std::filesystem::create_symlink(WinFile("target/driver.ini"), WinFile("driver.ini"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string link = WinFile("driver.ini");
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeNamedFile, link.c_str(), nullptr, nullptr);
  ASSERT_EQ(r, CISOk);

  std::filesystem::rename(WinFile("target"), WinFile("target.old"), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_directory(WinFile("target"), ec);
  ASSERT_FALSE(ec) << ec.message();
  cstest::WriteFile(WinFile("target/driver.ini"), "[Paper]\nSize=A5\n");
  std::string seen;
  while (seen.find("A5") == std::string::npos) seen += Describe(NextReport(watch));
  EXPECT_EQ(seen, "[Paper] Size = A5; ");

  cstest::WriteFile(WinFile("target/new.tmp"), "[Paper]\nSize=Letter\n");
  std::filesystem::rename(WinFile("target/new.tmp"), WinFile("target/driver.ini"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(Describe(NextReport(watch)), "[Paper] Size = Letter; ");
  // The old folder is no longer on the way.
  cstest::WriteFile(WinFile("target.old/driver.ini"), "[Paper]\nSize=B5\n");
  cstest::WriteFile(WinFile("target/driver.ini"), "[Paper]\nSize=Legal\n");
  EXPECT_EQ(Describe(NextReport(watch)), "[Paper] Size = Legal; ");
}

// A child forked with a live watch that uses it looks through notices of its own: it
// neither takes the parent's away (the parent still sees the change made before the
// fork) nor goes without them.
TEST_F(StoreWatchTest, AChildForkedWithALiveWatchLeavesTheParentsNoticesAlone) {
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Live]\nA=0\n");
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Live", nullptr);
  ASSERT_EQ(r, CISOk);
  unsigned long count = 1;
  ASSERT_EQ(watch.Changes(&count), CISOk);
  // Written in place (a file made or replaced would re-arm the watches, and the watches
  // the child drops would wake the parent by chance): its notice is pending now.
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Live]\nA=1\n");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned long seen = 0;
    const bool ok = watch.Changes(&seen) == CISOk && seen == 1;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's report";
  ASSERT_EQ(watch.Wait(0), CISOk) << "the parent's notice was taken";
  EXPECT_EQ(Describe(NextReport(watch)), "[Live] A = 1; ");
}
#endif

// ---- The registry ----

struct RegSeen {
  CISChangeKind kind;
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> subkey;
  unsigned long type;
  std::string data;
};

std::vector<RegSeen> NextReport(CISRegWatch& watch) {
  std::vector<RegSeen> seen;
  while (seen.empty()) {
    const CISRegErr waited = watch.Wait(CIS_WAIT_FOREVER);
    if (waited == CISRegErrNotFound) continue;
    EXPECT_EQ(waited, CISRegOk);
    unsigned long count = 0;
    EXPECT_EQ(watch.Changes(&count), CISRegOk);
    for (unsigned long i = 0; i < count; ++i) {
      CISChangeKind kind{};
      const char* key = nullptr;
      const char* name = nullptr;
      const char* subkey = nullptr;
      unsigned long type = 0;
      const void* data = nullptr;
      unsigned long size = 0;
      EXPECT_EQ(watch.Change(i, &kind, &key, &name, &subkey, &type, &data, &size), CISRegOk);
      seen.push_back(RegSeen{kind, key, name ? std::optional<std::string>(name) : std::nullopt,
                             subkey ? std::optional<std::string>(subkey) : std::nullopt, type,
                             data ? std::string(static_cast<const char*>(data), size) : ""});
    }
    if (waited != CISRegOk) break;
  }
  return seen;
}

std::string Describe(const std::vector<RegSeen>& report) {
  std::string text;
  for (const RegSeen& s : report) {
    text += s.key + ": ";
    if (s.subkey)
      text += "subkey " + *s.subkey + (s.kind == CISChangeRemoved ? " removed" : " added");
    else if (s.kind == CISChangeRemoved)
      text += *s.name + " removed";
    else
      text += *s.name + " = " + std::string(s.data.c_str());
    text += "; ";
  }
  return text;
}

constexpr const char* kMachine = "HKEY_LOCAL_MACHINE";

// A key list of one entry holding the whole path, which a write creates whole.
CISStringList KeyList(const std::string& path) {
  CISStringList list;
  EXPECT_EQ(list.Add(path.c_str()), CISStrOk);
  return list;
}

CSTEST_CHILD_BODY(RegCounter) {
  CISStringList list;
  if (list.Add(args.at(0).c_str()) != CISStrOk) return 1;
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  if (r != CISRegOk) return 2;
  const int count = std::stoi(args.at(2));
  for (int i = 1; i <= count; ++i)
    if (reg.Store(args.at(1).c_str(), std::to_string(i).c_str(), CISsamNormal) != CISRegOk)
      return 3;
  return 0;
}

// For each key/name/value triple: a string value written ("-" deletes the value). A
// fourth argument "late" first lets the parent go into its wait.
CSTEST_CHILD_BODY(RegWriter) {
  if (args.size() % 3 == 1 && args.back() == "late")
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (std::size_t i = 0; i + 2 < args.size(); i += 3) {
    CISStringList list;
    if (list.Add(args[i].c_str()) != CISStrOk) return 1;
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, kMachine, &list);
    if (r != CISRegOk) return 2;
    r = args[i + 2] == "-" ? reg.Delete(args[i + 1].c_str(), nullptr)
                           : reg.Store(args[i + 1].c_str(), args[i + 2].c_str(), CISsamNormal);
    if (r != CISRegOk) return 3;
  }
  return 0;
}

class RegWatchTest : public cstest::WinDirTest {
 protected:
  cstest::ProgramWatchdog watchdog_{kWatchdogSeconds};
};

TEST_F(RegWatchTest, RapidWritesOfAnotherProcessAreEachSeenAloneOrCoalescedEndingAtTheLast) {
  // The key does not exist yet: its coming is seen as its values appearing.
  const CISStringList list = KeyList("Software\\Watched");
  CISRegErr r = CISRegErrFailed;
  CISRegWatch watch(&r, kMachine, &list, 0, CISRegWatchAll);
  ASSERT_EQ(r, CISRegOk);
  cstest::Child writer("RegCounter", {"Software\\Watched", "Count", std::to_string(kRapidWrites)});
  int last = 0;
  while (last < kRapidWrites) {
    const auto report = NextReport(watch);
    ASSERT_EQ(report.size(), 1u) << Describe(report);
    EXPECT_EQ(report[0].key, "Software\\Watched");
    EXPECT_EQ(report[0].name, "Count");
    EXPECT_EQ(report[0].type, 1ul);
    const int now = std::stoi(report[0].data);
    EXPECT_GT(now, last) << "a report went back to an older value";
    last = now;
  }
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(watch.Wait(0), CISRegErrNotFound);
}

TEST_F(RegWatchTest, SubkeysValuesAndRemovalsAreReportedWithinTheWatchsScopeAndNoOpsAreNot) {
  const CISStringList list = KeyList("Software\\Maker");
  CISRegErr r = CISRegErrFailed;
  CISRegWatch tree(&r, kMachine, &list, 1, CISRegWatchAll);
  ASSERT_EQ(r, CISRegOk);
  CISRegWatch alone(&r, kMachine, &list, 0, CISRegWatchAll);
  ASSERT_EQ(r, CISRegOk);
  CISRegWatch valuesOnly(&r, kMachine, &list, 1, CISRegWatchValues);
  ASSERT_EQ(r, CISRegOk);

  ASSERT_EQ(RunChild("RegWriter", {"Software\\Maker\\Driver", "Name", "one"}), 0);
  EXPECT_EQ(Describe(NextReport(tree)),
            "Software\\Maker: subkey Driver added; Software\\Maker\\Driver: Name = one; ");
  EXPECT_EQ(Describe(NextReport(alone)), "Software\\Maker: subkey Driver added; ");
  EXPECT_EQ(Describe(NextReport(valuesOnly)), "Software\\Maker\\Driver: Name = one; ");

  // The same value again, then a marker on the key itself; then a removal.
  ASSERT_EQ(RunChild("RegWriter", {"Software\\Maker\\Driver", "Name", "one", "Software\\Maker",
                                   "Marker", "m", "Software\\Maker\\Driver", "Name", "-"}),
            0);
  std::string seen;
  while (seen.find("Name removed") == std::string::npos) seen += Describe(NextReport(tree));
  EXPECT_EQ(seen, "Software\\Maker: Marker = m; Software\\Maker\\Driver: Name removed; ");
  EXPECT_EQ(Describe(NextReport(alone)), "Software\\Maker: Marker = m; ");
}

TEST_F(RegWatchTest, WithoutTheKernelsNoticeTheWatchLooksAtItsInterval) {
  const CISStringList list = KeyList("Software\\Polled");
  port::ForceChangeIntervalForTesting(true);
  CISRegErr r = CISRegErrFailed;
  CISRegWatch watch(&r, kMachine, &list, 0, CISRegWatchAll);
  port::ForceChangeIntervalForTesting(false);
  ASSERT_EQ(r, CISRegOk);
  EXPECT_EQ(watch.Interval(), port::kChangeCheckIntervalMs);
  ASSERT_EQ(RunChild("RegWriter", {"Software\\Polled", "A", "1"}), 0);
  EXPECT_EQ(Describe(NextReport(watch)), "Software\\Polled: A = 1; ");
  // Written while the watch waits (most likely): only the timer can tell it then.
  cstest::Child late("RegWriter", {"Software\\Polled", "A", "2", "late"});
  EXPECT_EQ(Describe(NextReport(watch)), "Software\\Polled: A = 2; ");
  EXPECT_EQ(late.Wait(), 0);
}

TEST_F(RegWatchTest, BadRootsAndKeyListsAreRefused) {
  const CISStringList good = KeyList("Software\\Maker");
  const CISStringList empty;
  const CISStringList trailing = KeyList("Software\\");
  struct Case {
    const char* root;
    const CISStringList* list;
    CISRegErr expected;
  };
  const Case cases[] = {
      {"HKEY_NOWHERE", &good, CISRegErrUnknownRoot}, {kMachine, &empty, CISRegErrBadKeyList},
      {kMachine, &trailing, CISRegErrBadKeyList},    {nullptr, &good, CISRegErrBadArg},
      {kMachine, nullptr, CISRegErrBadArg},
  };
  for (const Case& c : cases) {
    CISRegErr r = CISRegOk;
    CISRegWatch watch(&r, c.root, c.list, 0, CISRegWatchAll);
    EXPECT_EQ(r, c.expected);
    unsigned long count = 0;
    EXPECT_EQ(watch.Changes(&count), c.expected);
  }
}

}  // namespace
