// The printer services on a real CUPS scheduler (a private cupsd, see support/cupsd.h):
// model names, the printer list by driver and model, ports and the network test per
// device-URI scheme, queues that come and go, per-printer stores, a stopped scheduler.
#include <cslib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "port/devices.h"
#include "port/spooler.h"
#include "printer/perprinter.h"
#include "support/child.h"
#include "support/cupsd.h"
#include "support/testenv.h"

namespace {

using Texts = std::vector<std::string>;

const std::string kLongName = "qz_long_" + std::string(92, 'n');
const std::string kLongUri = "ipp://127.0.0.1/printers/" + std::string(150, 'u');

cstest::PrivateCupsd* g_cupsd = nullptr;

class CupsTest : public cstest::WinDirTest {
 protected:
  static void SetUpTestSuite() {
    g_cupsd = new cstest::PrivateCupsd;
    if (!g_cupsd->ok()) return;
    const std::string model500 = g_cupsd->WritePpd("m500", "QZDRV.PPD", "Quartz Model 500");
    const std::string model700 =
        g_cupsd->WritePpd("m700", "drivers\\qzother.ppd", "Quartz Model 700");
    struct Queue {
      std::string name, uri, ppd;
    } queues[] = {
        {"qz_usb", "usb://Quartz/Model%20500?serial=A1", model500},
        {"qz_par", "parallel:/dev/lp0", model500},
        {"qz_file", "file:/dev/null", model500},
        {"qz_ipp", "ipp://127.0.0.1:8631/printers/front", model500},
        {"qz_sock", "socket://127.0.0.1:9100", model700},
        {"qz_lpd", "lpd://127.0.0.1/queue", model700},
        {"qz_serial", "serial:/dev/ttyS0?baud=9600", model700},
        {"raw_q", "ipp://127.0.0.1:8631/ipp/print", ""},
        {kLongName, kLongUri, model500},
    };
    for (const Queue& q : queues) {
      std::vector<std::string> args{"-p", q.name, "-v", q.uri, "-E"};
      if (!q.ppd.empty()) args.insert(args.end(), {"-P", q.ppd});
      if (g_cupsd->Lpadmin(args) != 0) ADD_FAILURE() << "lpadmin " << q.name << g_cupsd->Log();
    }
  }
  static void TearDownTestSuite() {
    delete g_cupsd;
    g_cupsd = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(g_cupsd->ok()) << g_cupsd->error(); }

  cstest::ScopedEnv cups_{"CSLIB_SPOOLER", "cups"};
  cstest::ProgramWatchdog watchdog_{120};
};

std::string Model(const char* printer) {
  char out[cslib::printer::kModelRoom + 1];
  const PerPrinterErr r = cslib::printer::QueryModelName(printer, out, cslib::printer::kModelRoom);
  return r == PerPrinterOk ? out : "error " + std::to_string(r);
}

Texts Entries(CISStringList& list) {
  Texts texts;
  for (unsigned i = 1; i <= list.Count(); ++i)
    texts.push_back(list.Find(static_cast<unsigned char>(i)));
  return texts;
}

TEST_F(CupsTest, ModelNameIsTheQueuesMakeAndModel) {
  EXPECT_EQ(Model("qz_usb"), "Quartz Model 500");
  EXPECT_EQ(Model("QZ_Sock"), "Quartz Model 700");  // CUPS matches names without case
  EXPECT_EQ(Model("raw_q"), "Local Raw Printer");
  // No such queue: the printer's own name, as for the INI spooler. CUPS refuses blanks
  // in queue names, so a name with blanks is never a queue.
  EXPECT_EQ(Model("front desk"), "front desk");
  EXPECT_NE(g_cupsd->Lpadmin({"-p", "front desk", "-v", "file:/dev/null"}), 0);
  EXPECT_EQ(Model("qz_usb/draft"), "qz_usb/draft");  // an instance nobody made

  // Through the spooler interface itself: one value, named without regard to case.
  std::unique_ptr<cslib::port::SpoolerPrinter> printer;
  ASSERT_EQ(cslib::port::CurrentSpooler().OpenPrinter("qz_par", &printer),
            cslib::port::SpoolerAnswer::kFound);
  char value[33];
  EXPECT_EQ(printer->ReadData("PRINTER MODEL NAME", value, sizeof value),
            cslib::port::SpoolerAnswer::kFound);
  EXPECT_STREQ(value, "Quartz Model 500");
  EXPECT_EQ(printer->ReadData("Printer Model Name", value, 16),
            cslib::port::SpoolerAnswer::kNotThere);
  EXPECT_EQ(printer->ReadData("Location", value, sizeof value),
            cslib::port::SpoolerAnswer::kNotThere);
}

TEST_F(CupsTest, InstancesOpenAsCupsNamesThem) {
  // lpoptions keeps instances in CUPS_SERVERROOT (root) or ~/.cups: both in the fixture.
  cstest::ScopedEnv home("HOME", g_cupsd->File("home").c_str());
  ASSERT_EQ(g_cupsd->Lpoptions({"-p", "qz_usb/draft", "-o", "print-quality=3"}), 0)
      << g_cupsd->Log();
  EXPECT_EQ(Model("qz_usb/draft"), "Quartz Model 500");
  EXPECT_EQ(Model("QZ_USB/Draft"), "Quartz Model 500");
  EXPECT_EQ(Model("qz_usb/final"), "qz_usb/final");
  EXPECT_EQ(Model("qz_par/draft"), "qz_par/draft");
}

TEST_F(CupsTest, EnumeratesQueuesByDriverAndModel) {
  CISStringList names, ports;
  ASSERT_EQ(CSGetAllFriendlyNamesAndPorts("Quartz Model 500", "QZDRV", &names, &ports),
            PerPrinterOk);
  Texts expectNames{"qz_file", "qz_ipp", kLongName, "qz_par", "qz_usb"};
  Texts got = Entries(names);
  std::sort(got.begin(), got.end());
  std::sort(expectNames.begin(), expectNames.end());
  EXPECT_EQ(got, expectNames);
  ASSERT_EQ(names.Count(), ports.Count());
  for (unsigned i = 1; i <= names.Count(); ++i) {
    if (std::string(names.Find(static_cast<unsigned char>(i))) == "qz_par") {
      EXPECT_STREQ(ports.Find(static_cast<unsigned char>(i)), "parallel:/dev/lp0");
    }
  }

  // The driver is the PPD's file name without folder or extension, upper case.
  CISStringList other;
  ASSERT_EQ(CSGetAllFriendlyNames("Quartz Model 700", "QZOTHER", &other), PerPrinterOk);
  got = Entries(other);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Texts{"qz_lpd", "qz_serial", "qz_sock"}));
  CISStringList wrongModel;
  ASSERT_EQ(CSGetAllFriendlyNames("Quartz Model 500", "QZOTHER", &wrongModel), PerPrinterOk);
  EXPECT_EQ(wrongModel.Count(), 0);

  // A queue without a PPD has the empty driver.
  CISStringList raw;
  ASSERT_EQ(CSGetAllFriendlyNames("Local Raw Printer", "", &raw), PerPrinterOk);
  EXPECT_EQ(Entries(raw), (Texts{"raw_q"}));

  CISStringList all, drivers, allPorts;
  ASSERT_EQ(CSGetAllPrinters(&all, &drivers, &allPorts), PerPrinterOk);
  EXPECT_EQ(all.Count(), 9);
  EXPECT_EQ(drivers.Count(), 9);
  EXPECT_EQ(allPorts.Count(), 9);
}

TEST_F(CupsTest, PortsAndNetworkAnswerFollowTheDeviceUri) {
  struct Case {
    const char* queue;
    const char* port;
    int networked;
  } cases[] = {
      {"qz_usb", "usb://Quartz/Model%20500?serial=A1", 0},
      {"qz_par", "parallel:/dev/lp0", 0},
      {"qz_serial", "serial:/dev/ttyS0?baud=9600", 0},
      {"qz_file", "file:/dev/null", 0},
      {"qz_ipp", "ipp://127.0.0.1:8631/printers/front", 1},
      {"qz_sock", "socket://127.0.0.1:9100", 1},
      {"qz_lpd", "lpd://127.0.0.1/queue", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    PerPrinterErr r = PerPrinterOk;
    CSPerPrinter printer(r, "", c.queue);  // the port comes from the queue
    ASSERT_EQ(r, PerPrinterOk);
    char port[130] = "";
    ASSERT_EQ(printer.FindFirstPort(port), 1);
    EXPECT_STREQ(port, c.port);
    EXPECT_EQ(printer.PortCount(), 1);
    EXPECT_EQ(printer.IsNetworked(), c.networked);
  }
  // A long device URI gives a port text within the port limit, the same every time.
  PerPrinterErr r = PerPrinterOk;
  CSPerPrinter longOne(r, "", kLongName.c_str());
  char port[130] = "";
  ASSERT_EQ(longOne.FindFirstPort(port), 1);
  EXPECT_EQ(std::string(port), cslib::port::CupsPortText(kLongUri));
  EXPECT_LE(std::string(port).size(), 127u);
  EXPECT_EQ(longOne.IsNetworked(), 1);
}

TEST_F(CupsTest, PortTextOfDeviceUris) {
  using cslib::port::CupsPortText;
  EXPECT_EQ(CupsPortText("ipp://user:secret@host/printers/a"), "ipp://host/printers/a");
  EXPECT_EQ(CupsPortText("smb://WORKGROUP/server/a,b"), "smb://WORKGROUP/server/a%2Cb");
  EXPECT_EQ(CupsPortText("ipp://[::1]:631/ipp/print"), "ipp://%5B::1%5D:631/ipp/print");
  EXPECT_EQ(CupsPortText("file:/tmp/a b\\c"), "file:/tmp/a%20b%5Cc");
  const std::string a = CupsPortText("socket://" + std::string(200, 'a') + "1");
  const std::string b = CupsPortText("socket://" + std::string(200, 'a') + "2");
  EXPECT_EQ(a.size(), 127u);
  EXPECT_NE(a, b);  // cut texts still tell the URIs apart
  EXPECT_EQ(a.find(','), std::string::npos);
  EXPECT_EQ(a, CupsPortText("socket://" + std::string(200, 'a') + "1"));
}

TEST_F(CupsTest, QueuesAddedAndRemovedAreSeenByTheNextQuery) {
  EXPECT_EQ(Model("qz_new"), "qz_new");
  ASSERT_EQ(g_cupsd->Lpadmin({"-p", "qz_new", "-v", "socket://127.0.0.1:9101", "-E", "-P",
                              g_cupsd->WritePpd("m900", "NEWDRV.PPD", "Quartz Model 900")}),
            0);
  EXPECT_EQ(Model("qz_new"), "Quartz Model 900");
  CISStringList names;
  ASSERT_EQ(CSGetAllFriendlyNames("Quartz Model 900", "NEWDRV", &names), PerPrinterOk);
  EXPECT_EQ(Entries(names), (Texts{"qz_new"}));

  ASSERT_EQ(g_cupsd->Lpadmin({"-x", "qz_new"}), 0);
  EXPECT_EQ(Model("qz_new"), "qz_new");
  CISStringList after;
  ASSERT_EQ(CSGetAllFriendlyNames("Quartz Model 900", "NEWDRV", &after), PerPrinterOk);
  EXPECT_EQ(after.Count(), 0);
}

TEST_F(CupsTest, PerPrinterStoresOfCupsPrinters) {
  PerPrinterErr r = PerPrinterOk;
  CSPerPrinter printer(r, "", "qz_usb");
  ASSERT_EQ(r, PerPrinterOk);
  char store[200] = "";
  ASSERT_EQ(printer.GetStr(CSWKCISPrinterName, store, sizeof store - 1), PerPrinterOk);
  EXPECT_STREQ(store, "usb://Quartz/Model%20500?serial=A1,Quartz Model 500");

  PerFriendlyName settings(r, printer);
  ASSERT_EQ(r, PerPrinterOk);
  ASSERT_EQ(settings.StoreStr("Tray", "Upper"), PerPrinterOk);
  // Another object for the same queue, told apart by case only, finds the settings.
  CSPerPrinter again(r, "", "QZ_USB");
  ASSERT_EQ(r, PerPrinterOk);
  PerFriendlyName reread(r, again);
  ASSERT_EQ(r, PerPrinterOk);
  char tray[16] = "";
  EXPECT_EQ(reread.RetrieveStr("Tray", tray, sizeof tray), PerPrinterOk);
  EXPECT_STREQ(tray, "Upper");
}

TEST_F(CupsTest, HostProgramChoosesTheSpooler) {
  cstest::ScopedEnv unset("CSLIB_SPOOLER", nullptr);
  EXPECT_STREQ(CSGetSpooler(), "ini");
  EXPECT_EQ(Model("qz_usb"), "qz_usb");  // no SPOOLER.INI: the printer's own name
  ASSERT_EQ(CSSelectSpooler("CUPS"), 1);
  EXPECT_STREQ(CSGetSpooler(), "cups");
  EXPECT_EQ(Model("qz_usb"), "Quartz Model 500");
  EXPECT_EQ(CSSelectSpooler("lpr"), 0);
  EXPECT_STREQ(CSGetSpooler(), "cups");
  ASSERT_EQ(CSSelectSpooler(nullptr), 1);
  EXPECT_STREQ(CSGetSpooler(), "ini");
  cstest::ScopedEnv unknown("CSLIB_SPOOLER", "lpr");
  EXPECT_STREQ(CSGetSpooler(), "ini");
}

// A scheduler that takes the connection but never answers: the query's deadline
// (kCupsQuerySeconds) ends it with a failure.
TEST_F(CupsTest, SchedulerThatNeverAnswersFailsWithinTheBound) {
  cstest::TempDir dir;
  const std::string path = dir.File("mute.sock");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // connections wait in the backlog, never served
  cstest::ScopedEnv server("CUPS_SERVER", path.c_str());
  cstest::Child child([] {
    char out[cslib::printer::kModelRoom + 1];
    return cslib::printer::QueryModelName("qz_usb", out, cslib::printer::kModelRoom) ==
                   PerPrinterErrFailed
               ? 0
               : 1;
  });
  EXPECT_EQ(child.WaitFor(90), 0);
  close(fd);
}

// Runs last in this program: the scheduler is stopped, then started again.
TEST_F(CupsTest, StoppedSchedulerFailsClearlyAndWritesNothing) {
  g_cupsd->Stop();
  // In a child, under a watchdog: a query that hung would show as kHung, never as a
  // timed assertion. Each query must fail, not answer as if the printer were missing.
  cstest::Child child([] {
    int bad = 0;
    char out[cslib::printer::kModelRoom + 1];
    if (cslib::printer::QueryModelName("qz_usb", out, cslib::printer::kModelRoom) !=
        PerPrinterErrFailed)
      bad |= 1;
    CISStringList names;
    if (CSGetAllFriendlyNames("Quartz Model 500", "QZDRV", &names) != PerPrinterErrFailed ||
        names.Count() != 0)
      bad |= 2;
    PerPrinterErr r = PerPrinterOk;
    CSPerPrinter printer(r, "", "qz_usb");
    char store[200];
    if (printer.GetStr(CSWKCISPrinterName, store, sizeof store - 1) == PerPrinterOk) bad |= 4;
    PerFriendlyName settings(r, printer);
    if (settings.StoreStr("Tray", "Lower") == PerPrinterOk) bad |= 8;
    return bad;
  });
  // Connect bound (5 s) per query, a few queries: far below the watchdog.
  EXPECT_EQ(child.WaitFor(90), 0);
  EXPECT_TRUE(std::filesystem::is_empty(WinDir())) << "something was written";
  ASSERT_TRUE(g_cupsd->Start()) << g_cupsd->Log();
  EXPECT_EQ(Model("qz_usb"), "Quartz Model 500");
}

}  // namespace
