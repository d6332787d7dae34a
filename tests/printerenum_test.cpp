// The printers of a driver and model listed from WIN.INI's [devices] and SPOOLER.INI,
// moving a printer's settings when its port changes, numbered entries of "DEZU", and a
// driver's life from describing its printer to switching its port.
#include <cslib.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <string>
#include <vector>

#include "port/profile.h"
#include "support/allocfail.h"
#include "support/testenv.h"

namespace {

using cstest::WriteFile;

// The file whose sections hold each printer's stored settings; Stored reads single keys from it
// and Database reads it whole, so tests can check what the library wrote or left alone.
constexpr char kDatabase[] = "QZFMRC15.INI";

class PrinterEnumTest : public cstest::WinDirTest {
 protected:
  void SetUp() override {
    // Section names are friendly names, and "Printer Model Name" is the model a printer is matched
    // against. A [devices] name with no section here has no model in the spooler.
    WriteFile(WinFile("SPOOLER.INI"),
              "[Front Desk]\nPrinter Model Name=Model 500\n"
              "[Back Office]\nPrinter Model Name=Model 500\n"
              "[Other]\nPrinter Model Name=Model 500\n"
              "[Longer Driver]\nPrinter Model Name=Model 500\n"
              "[Lower Case]\nPrinter Model Name=Model 500\n"
              "[Seven]\nPrinter Model Name=Model 700\n");
  }
  // WIN.INI is replaced whole on each call, so a second call in a test drops the earlier
  // [devices]. Each entry must end in "\n" because entries are joined straight before "[ports]".
  void Devices(const std::string& entries) {
    WriteFile(WinFile("WIN.INI"), "[windows]\ndevice=x\n[devices]\n" + entries + "[ports]\n");
  }
  // Returns the raw bytes, so comparing before and after a refused call proves nothing at all was
  // written.
  std::string Database() const { return cstest::ReadFile(WinFile(kDatabase)); }
};

// Positions are 1-based and reach Find as an unsigned char, so 255 is the highest position Find
// can be asked for; the cut-list test checks lists at exactly that count.
std::vector<std::string> Entries(CISStringList& list) {
  std::vector<std::string> texts;
  for (unsigned i = 1; i <= list.Count(); ++i)
    texts.push_back(list.Find(static_cast<unsigned char>(i)));
  return texts;
}

// Uses an empty default, so a missing key and an empty value both read as "".
std::string Stored(const std::string& section, const std::string& key) {
  char buffer[256];
  cslib::port::ProfileReadValue(kDatabase, section, key, "", buffer, sizeof buffer);
  return buffer;
}

using Texts = std::vector<std::string>;

// Order follows the [devices] lines, and "Other" drops out because its driver differs. Only the
// port text's final colon goes: "LPT1:" gives "LPT1", and "LPT2:,LPT3:" gives "LPT2:,LPT3".
TEST_F(PrinterEnumTest, ListsQualifyingPrintersInSectionOrderWithTheirPorts) {
  Devices("Front Desk=QZDRV,LPT1:\nOther=OTHERDRV,LPT4:\nBack Office=QZDRV,LPT2:,LPT3:\n");
  CISStringList names, ports;
  EXPECT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports), PerPrinterOk);
  EXPECT_EQ(Entries(names), (Texts{"Front Desk", "Back Office"}));
  EXPECT_EQ(Entries(ports), (Texts{"LPT1", "LPT2:,LPT3"}));

  CISStringList only;
  EXPECT_EQ(CSGetAllFriendlyNames("Model 500", "QZDRV", &only), PerPrinterOk);
  EXPECT_EQ(Entries(only), (Texts{"Front Desk", "Back Office"}));
}

TEST_F(PrinterEnumTest, DriverAndModelMatchExactly) {
  // Traced: QZDRV2 and qzdrv fail the driver, Seven is Model 700, "Model 500" has no spooler
  // section and matches by its own name, Bare does not, and No Port has no comma. Front Desk
  // qualifies with an empty port, so the ports are {"COM1", ""}.
  Devices(
      "Longer Driver=QZDRV2,LPT5:\n"  // the driver name only begins the driver field
      "Lower Case=qzdrv,LPT6:\n"
      "Seven=QZDRV,LPT7:\n"      // another model
      "Model 500=QZDRV,COM1:\n"  // no model in the spooler: its own name counts
      "Bare=QZDRV,COM2:\n"       // no model in the spooler, another name
      "No Port=QZDRV\n"          // no comma after the driver
      "Front Desk=QZDRV,\n");    // an empty port text
  CISStringList names, ports;
  EXPECT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports), PerPrinterOk);
  EXPECT_EQ(Entries(names), (Texts{"Model 500", "Front Desk"}));
  EXPECT_EQ(Entries(ports), (Texts{"COM1", ""}));

  CISStringList lower;
  // The model comparison is case-sensitive too, so "model 500" finds nothing.
  EXPECT_EQ(CSGetAllFriendlyNames("model 500", "QZDRV", &lower), PerPrinterOk);
  EXPECT_EQ(lower.Count(), 0);
  // A null driver is the empty driver field.
  Devices("Front Desk=,LPT9:\nBack Office=QZDRV,LPT1:\n");
  CISStringList empty;
  EXPECT_EQ(CSGetAllFriendlyNames("Model 500", nullptr, &empty), PerPrinterOk);
  EXPECT_EQ(Entries(empty), (Texts{"Front Desk"}));
}

TEST_F(PrinterEnumTest, EveryPrinterOfALongSectionIsSeen) {
  std::string entries;
  // Each name has 30 or 31 characters. Sixty of them with terminators come to about 1,910 bytes,
  // which puts Front Desk well beyond the first kilobyte of the key listing.
  for (int i = 0; i < 60; ++i)
    entries += "Printer number " + std::to_string(i) + " of the office=OTHERDRV,LPT1:\n";
  Devices(entries + "Front Desk=QZDRV,LPT1:\n");  // past the first kilobyte of names
  CISStringList names;
  EXPECT_EQ(CSGetAllFriendlyNames("Model 500", "QZDRV", &names), PerPrinterOk);
  EXPECT_EQ(Entries(names), (Texts{"Front Desk"}));
}

// A list holds 255 entries: a printer list that does not fit is delivered as far as it
// fits and reported as cut, never as a whole list.
TEST_F(PrinterEnumTest, APrinterListLongerThanAListHoldsIsReportedCut) {
  // 255 printers fit exactly and give PerPrinterOk. At 256 and 300, all three calls give
  // PerPrinterErrTruncated with the first 255 kept in order, so position 255 always holds P254 and
  // "LPT254".
  for (int count : {255, 256, 300}) {
    SCOPED_TRACE(count);
    std::string devices, spooler;
    for (int i = 0; i < count; ++i) {
      const std::string name = "P" + std::to_string(i);
      devices += name + "=QZDRV,LPT" + std::to_string(i) + ":\n";
      spooler += "[" + name + "]\nPrinter Model Name=Model 500\n";
    }
    Devices(devices);
    // Replaces the fixture's spooler file so that every P<i> is a Model 500; the five fixture
    // printers are gone for this loop.
    WriteFile(WinFile("SPOOLER.INI"), spooler);
    const PerPrinterErr expected = count > 255 ? PerPrinterErrTruncated : PerPrinterOk;

    CISStringList names, drivers, ports;
    EXPECT_EQ(CSGetAllPrinters(&names, &drivers, &ports), expected);
    CISStringList friendly, friendlyPorts;
    EXPECT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &friendly, &friendlyPorts),
              expected);
    CISStringList only;
    EXPECT_EQ(CSGetAllFriendlyNames("Model 500", "QZDRV", &only), expected);
    for (CISStringList* list : {&names, &drivers, &ports, &friendly, &friendlyPorts, &only})
      EXPECT_EQ(list->Count(), 255);
    EXPECT_STREQ(names.Find(255), "P254");
    EXPECT_STREQ(drivers.Find(255), "QZDRV");
    EXPECT_STREQ(ports.Find(255), "LPT254");
    EXPECT_STREQ(friendly.Find(255), "P254");
    EXPECT_STREQ(friendlyPorts.Find(255), "LPT254");
    EXPECT_STREQ(only.Find(255), "P254");
  }
}

// [devices] naming one printer twice, in another ASCII case, names one printer: its
// first line, as a look-up of that name finds it.
TEST_F(PrinterEnumTest, ANameRepeatedInAnotherCaseIsOnePrinter) {
  // The first line of a name wins for driver and port. FRONT DESK's LPT2 and back office's
  // OTHERDRV line are ignored rather than listed as extra printers.
  Devices(
      "Front Desk=QZDRV,LPT1:\n"
      "Back Office=QZDRV,LPT3:\n"
      "FRONT DESK=QZDRV,LPT2:\n"
      "back office=OTHERDRV,LPT4:\n");
  CISStringList names, drivers, ports;
  EXPECT_EQ(CSGetAllPrinters(&names, &drivers, &ports), PerPrinterOk);
  EXPECT_EQ(Entries(names), (Texts{"Front Desk", "Back Office"}));
  EXPECT_EQ(Entries(drivers), (Texts{"QZDRV", "QZDRV"}));
  EXPECT_EQ(Entries(ports), (Texts{"LPT1", "LPT3"}));

  CISStringList friendly, friendlyPorts;
  EXPECT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &friendly, &friendlyPorts),
            PerPrinterOk);
  EXPECT_EQ(Entries(friendly), (Texts{"Front Desk", "Back Office"}));
  EXPECT_EQ(Entries(friendlyPorts), (Texts{"LPT1", "LPT3"}));
}

TEST_F(PrinterEnumTest, RefusedArgumentsLeaveTheListsAsTheyWere) {
  Devices("Front Desk=QZDRV,LPT1:\n");
  // A page with no access rights: reading the "driver" string there would fault, and the call is
  // expected to refuse it with PerPrinterErrFailed instead.
  cstest::MappedPages unreadable(1, PROT_NONE);
  CISStringList empty, held;
  ASSERT_EQ(held.Add("kept"), CISStrOk);
  // Every case must return PerPrinterErrFailed without touching either list. A list that already
  // holds an entry is refused rather than appended to, and one list passed for both names and
  // ports is refused too.
  struct Case {
    const char* what;
    const char* model;
    const char* driver;
    CISStringList* names;
    CISStringList* ports;
    bool namesAlone;  // refused without a ports list too
  } cases[] = {
      {"names hold an entry", "Model 500", "QZDRV", &held, &empty, true},
      {"ports hold an entry", "Model 500", "QZDRV", &empty, &held, false},
      {"no names", "Model 500", "QZDRV", nullptr, &empty, true},
      {"no ports", "Model 500", "QZDRV", &empty, nullptr, false},
      {"one list for both", "Model 500", "QZDRV", &empty, &empty, false},
      {"no model", nullptr, "QZDRV", &empty, &empty, true},
      {"unreadable driver", "Model 500", unreadable.data(), &empty, &empty, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CSGetAllFriendlyNamesAndPorts(c.model, c.driver, c.names, c.ports),
              PerPrinterErrFailed);
    // Cases that concern only the ports list cannot be put to CSGetAllFriendlyNames, which takes
    // no ports list.
    if (c.namesAlone) {
      EXPECT_EQ(CSGetAllFriendlyNames(c.model, c.driver, c.names), PerPrinterErrFailed);
    }
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_EQ(Entries(held), (Texts{"kept"}));
  }
}

TEST_F(PrinterEnumTest, ListsStayParallelWhenMemoryRunsOut) {
  Devices("Front Desk=QZDRV,LPT1:\nBack Office=QZDRV,LPT2:\n");
  // after is the number of allocations allowed before they start failing; it grows until a run
  // succeeds with both printers. 10000 bounds the search if success never comes.
  for (long after = 0;; ++after) {
    SCOPED_TRACE(after);
    CISStringList names, ports;
    PerPrinterErr r;
    {
      // The scope ends failure injection before the checks, so allocations made by Entries and the
      // assertions are not failed.
      cstest::FailingAllocations some(after);
      r = CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports);
    }
    // Equal counts at every failure point mean no name was kept without its port, and any partial
    // result starts with the first printer.
    ASSERT_EQ(names.Count(), ports.Count());
    if (names.Count() > 0) {
      EXPECT_EQ(Entries(names)[0], "Front Desk");
    }
    if (r == PerPrinterOk && names.Count() == 2) break;
    ASSERT_LT(after, 10000);
  }
}

// The first call runs with no WIN.INI at all, since SetUp writes only SPOOLER.INI. The second call
// succeeds only because the first left both lists empty, which refused-argument rules require.
TEST_F(PrinterEnumTest, NoDevicesGivesEmptyLists) {
  CISStringList names, ports;
  EXPECT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports), PerPrinterOk);
  Devices("");
  EXPECT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports), PerPrinterOk);
  EXPECT_EQ(names.Count(), 0);
  EXPECT_EQ(ports.Count(), 0);
}

TEST_F(PrinterEnumTest, SwitchPortMovesTheMachineSection) {
  PerPrinterErr r = PerPrinterErrInvalid;
  CSPerPrinter lpt1(r, "LPT1:", "Front Desk");
  CSPerPrinter lpt2(r, "LPT2:", "Front Desk");
  ASSERT_EQ(r, PerPrinterOk);
  PerFriendlyName settings(r, lpt1);
  // Settings are stored under "LPT1,Model 500": the port without its colon, a comma, then the
  // model from Front Desk's spooler section.
  ASSERT_EQ(settings.StoreStr("Paper", "A4"), PerPrinterOk);
  ASSERT_EQ(settings.StoreStr("Copies", "2"), PerPrinterOk);

  {
    // Under the winnt family, SwitchPort refuses, and the database stays byte-for-byte unchanged.
    cstest::ScopedEnv nt("CSLIB_OS_FAMILY", "winnt");
    const std::string before = Database();
    EXPECT_EQ(SwitchPort(lpt1, lpt2), PerPrinterErrFailed);
    EXPECT_EQ(Database(), before);
  }
  EXPECT_EQ(SwitchPort(lpt1, lpt2), PerPrinterOk);
  EXPECT_EQ(Stored("LPT2,Model 500", "Paper"), "A4");
  EXPECT_EQ(Stored("LPT2,Model 500", "Copies"), "2");
  EXPECT_EQ(Database().find("[LPT1,Model 500]"), std::string::npos);
  // Nothing left to move: the move fails.
  EXPECT_EQ(SwitchPort(lpt1, lpt2), PerPrinterErrFailed);
}

TEST_F(PrinterEnumTest, SwitchPortNeverMovesACutOrBrokenStoreName) {
  PerPrinterErr r = PerPrinterErrInvalid;
  // "ppp…,Model 500" is 70 + 1 + 9 = 80 characters, over the 64 a store name holds. Both
  // directions therefore give PerPrinterErrTruncated, and no section under the 64-character cut
  // name appears.
  const std::string longPort(70, 'p');
  CSPerPrinter shortName(r, "LPT1:", "Front Desk");
  CSPerPrinter longName(r, longPort.c_str(), "Front Desk");
  ASSERT_EQ(r, PerPrinterOk);
  PerFriendlyName shortSettings(r, shortName);
  PerFriendlyName longSettings(r, longName);
  ASSERT_EQ(shortSettings.StoreStr("Paper", "A4"), PerPrinterOk);
  ASSERT_EQ(longSettings.StoreStr("Paper", "Letter"), PerPrinterOk);
  const std::string before = Database();
  EXPECT_EQ(SwitchPort(longName, shortName), PerPrinterErrTruncated);
  EXPECT_EQ(SwitchPort(shortName, longName), PerPrinterErrTruncated);
  EXPECT_EQ(Database(), before);
  EXPECT_EQ(Database().find("[" + longPort.substr(0, 64) + "]"), std::string::npos);

  // A printer without a port has no store name of its own.
  CSPerPrinter portless(r, "", "Front Desk");
  // An empty port gives PerPrinterErrInvalid whichever side it is on.
  EXPECT_EQ(SwitchPort(portless, shortName), PerPrinterErrInvalid);
  EXPECT_EQ(SwitchPort(shortName, portless), PerPrinterErrInvalid);
  EXPECT_EQ(Database(), before);

  // A store name of exactly 64 characters is whole.
  CSPerPrinter fits(r, std::string(54, 'q').c_str(), "Front Desk");
  ASSERT_EQ(fits.GetStrLen(CSWKCISPrinterName), 64);
  EXPECT_EQ(SwitchPort(shortName, fits), PerPrinterOk);
  EXPECT_EQ(Stored(std::string(54, 'q') + ",Model 500", "Paper"), "A4");
}

TEST_F(PrinterEnumTest, NumberedEntries) {
  // Entries go to section "DEZU" under the prefix followed by the number in decimal, unpadded:
  // "Tray" and 12 give "Tray12".
  EXPECT_EQ(SetDEZUEnum("Tray", 12, "X"), PerPrinterOk);
  EXPECT_EQ(Stored("DEZU", "Tray12"), "X");
  char buffer[8] = "";
  EXPECT_EQ(FindDEZUEnum("Tray", 12, buffer, sizeof buffer), PerPrinterOk);
  EXPECT_STREQ(buffer, "X");
  // A number never set gives PerPrinterErrFailed, not an empty value.
  EXPECT_EQ(FindDEZUEnum("Tray", 13, buffer, sizeof buffer), PerPrinterErrFailed);
  EXPECT_EQ(SetDEZUEnum("Tray", 65535, "Y"), PerPrinterOk);
  EXPECT_EQ(Stored("DEZU", "Tray65535"), "Y");
  EXPECT_EQ(FindDEZUEnum("Tray", 12, nullptr, 8), PerPrinterErrFailed);

  // A prefix that cannot be read writes nothing (not even under "(null)12").
  cstest::MappedPages unreadable(1, PROT_NONE);
  const std::string before = Database();
  // A null or unreadable prefix, or a null value, each fails, and the database keeps its exact
  // bytes.
  EXPECT_EQ(SetDEZUEnum(nullptr, 12, "Z"), PerPrinterErrFailed);
  EXPECT_EQ(SetDEZUEnum(unreadable.data(), 12, "Z"), PerPrinterErrFailed);
  EXPECT_EQ(SetDEZUEnum("Tray", 14, nullptr), PerPrinterErrFailed);
  EXPECT_EQ(Database(), before);
}

// A driver's life: it describes its printer, keeps its settings through the printer's
// store, the printer moves to another port, and the settings move with it.
TEST_F(PrinterEnumTest, SettingsFollowThePrinterToItsNewPort) {
  Devices("Front Desk=QZDRV,LPT1:\n");
  CISStringList names, ports;
  ASSERT_EQ(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &names, &ports), PerPrinterOk);
  ASSERT_EQ(Entries(names), (Texts{"Front Desk"}));

  PerPrinterErr r = PerPrinterErrInvalid;
  // The listed port is "LPT1" without its colon, while the moved printer below is built from
  // "LPT2:"; both succeed.
  CSPerPrinter printer(r, ports.Find(1), names.Find(1));
  ASSERT_EQ(r, PerPrinterOk);
  {
    PerFriendlyName settings(r, printer);
    ASSERT_EQ(r, PerPrinterOk);
    unsigned long copies = 2;
    unsigned short duplex = 1;
    char paper[16];
    // Nothing is stored yet, so each RetrieveOrStore call stores the value passed and returns it.
    // Duplex and Paper coming back after the move shows they were written.
    EXPECT_EQ(settings.RetrieveOrStoreDWord("Copies", copies), 2ul);
    EXPECT_EQ(settings.RetrieveOrStoreWord("Duplex", duplex), 1);
    EXPECT_EQ(settings.RetrieveOrStoreStr("Paper", paper, sizeof paper, "A4"), PerPrinterOk);
    const unsigned char margins[3] = {5, 10, 15};
    EXPECT_EQ(settings.StoreGenericBytes("Margins", margins, sizeof margins), PerPrinterOk);
    unsigned long changed = 3;
    EXPECT_EQ(settings.StoreDWord("Copies", changed), PerPrinterOk);
  }

  // [devices] now shows the printer on LPT2 before its settings are moved there.
  Devices("Front Desk=QZDRV,LPT2:\n");
  CSPerPrinter moved(r, "LPT2:", "Front Desk");
  ASSERT_EQ(r, PerPrinterOk);
  ASSERT_EQ(SwitchPort(printer, moved), PerPrinterOk);
  // The old section's map went with it.
  EXPECT_EQ(cstest::ReadFile(WinFile("QZFCSS15.INI")).find("DefMap;LPT1,Model 500"),
            std::string::npos);

  PerFriendlyName now(r, moved);
  ASSERT_EQ(r, PerPrinterOk);
  unsigned long copies = 9;
  unsigned short duplex = 9;
  char paper[16];
  unsigned char margins[3] = {};
  unsigned short count = 0;
  // The 9s and "Letter" passed here are ignored, because the moved values exist: Copies reads 3
  // from the later StoreDWord.
  EXPECT_EQ(now.RetrieveOrStoreDWord("Copies", copies), 3ul);
  EXPECT_EQ(now.RetrieveOrStoreWord("Duplex", duplex), 1);
  EXPECT_EQ(now.RetrieveOrStoreStr("Paper", paper, sizeof paper, "Letter"), PerPrinterOk);
  EXPECT_STREQ(paper, "A4");
  EXPECT_EQ(now.RetrieveGenericBytes("Margins", margins, sizeof margins, &count), PerPrinterOk);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(margins[2], 15);

  // The old section is empty, so every key gives length 0 and PerPrinterErrNotFound.
  PerFriendlyName old(r, printer);
  ASSERT_EQ(r, PerPrinterOk);
  for (const char* key : {"Copies", "Duplex", "Paper", "Margins"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(old.RetrieveStrLen(key), 0);
    EXPECT_EQ(old.RetrieveStr(key, paper, sizeof paper), PerPrinterErrNotFound);
  }
}

}  // namespace
