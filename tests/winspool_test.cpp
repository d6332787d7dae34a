// The system's print spooler on Windows, behind the spooler and printer-list interfaces:
// a printer the test adds (its own driver, printing to FILE:) opens, its model name
// reads back, from a child process too, and the printer services find it by model.
#include <cslib.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>
// The spooler interface has a member of that name; the system function is called by its
// ANSI name here.
#undef OpenPrinter

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "port/devices.h"
#include "port/spooler.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

using cslib::port::SpoolerAnswer;

// A PostScript description small enough to write here, enough for the system's driver.
constexpr char kPpd[] =
    "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
    "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"CSTEST.PPD\"\n"
    "*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n*ModelName: \"Test Model\"\n"
    "*ShortNickName: \"Test Model\"\n*NickName: \"Test Model\"\n"
    "*PSVersion: \"(3010.000) 0\"\n*DefaultPageSize: A4\n"
    "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*DefaultPageRegion: A4\n"
    "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
    "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"0 0 595 842\"\n"
    "*DefaultPaperDimension: A4\n*PaperDimension A4/A4: \"595 842\"\n";

constexpr char kDriver[] = "cslib test driver";
constexpr char kModel[] = "Model 900 Test";

// A printer of the machine's spooler for the test's duration, deleted at the end.
class AddedPrinter {
 public:
  explicit AddedPrinter(const std::string& name) : name_(name) {
    cstest::WriteFile(ppd_.File("cstest.ppd"), kPpd);
    std::string ppd = ppd_.File("cstest.ppd");
    std::replace(ppd.begin(), ppd.end(), '/', '\\');
    DRIVER_INFO_3A driver{};
    driver.cVersion = 3;
    driver.pName = const_cast<char*>(kDriver);
    driver.pDriverPath = const_cast<char*>("wineps.drv");
    driver.pConfigFile = const_cast<char*>("wineps.drv");
    driver.pDataFile = ppd.data();
    if (!AddPrinterDriverExA(nullptr, 3, reinterpret_cast<BYTE*>(&driver), APD_COPY_NEW_FILES))
      ADD_FAILURE() << "AddPrinterDriverEx: " << GetLastError();
    PRINTER_INFO_2A info{};
    info.pPrinterName = name_.data();
    info.pPortName = const_cast<char*>("FILE:");
    info.pDriverName = const_cast<char*>(kDriver);
    info.pPrintProcessor = const_cast<char*>("WinPrint");
    info.pDatatype = const_cast<char*>("RAW");
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    handle_ = AddPrinterA(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    if (!handle_) ADD_FAILURE() << "AddPrinter: " << GetLastError();
  }
  ~AddedPrinter() {
    if (!handle_) return;
    DeletePrinter(handle_);
    ClosePrinter(handle_);
  }
  AddedPrinter(const AddedPrinter&) = delete;
  AddedPrinter& operator=(const AddedPrinter&) = delete;

  bool ok() const { return handle_ != nullptr; }
  bool SetText(const char* value, const std::string& text) {
    return SetPrinterDataA(handle_, const_cast<char*>(value), REG_SZ,
                           reinterpret_cast<BYTE*>(const_cast<char*>(text.c_str())),
                           static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
  }

 private:
  std::string name_;
  cstest::TempDir ppd_;
  HANDLE handle_ = nullptr;
};

// A Windows directory of its own, but the real registry: the system's profile calls
// read [devices] from where the spooler writes it, past any override of the roots.
class SystemSpoolerTest : public ::testing::Test {
 protected:
  cstest::TempDir windows_;
  cstest::ScopedEnv windir_{"CSLIB_WINDIR", windows_.path().c_str()};

  void SetUp() override {
    ASSERT_TRUE(cslib::port::ChooseSpooler("cups"));
    printer_ = std::make_unique<AddedPrinter>(name_);
    ASSERT_TRUE(printer_->ok());
    ASSERT_TRUE(printer_->SetText("Printer Model Name", kModel));
  }
  void TearDown() override {
    printer_.reset();
    cslib::port::ChooseSpooler(nullptr);
  }

  const std::string name_ = cstest::UniqueName("cslib printer ");
  std::unique_ptr<AddedPrinter> printer_;
};

SpoolerAnswer ReadModel(const std::string& printer, char* buffer, std::size_t size) {
  std::unique_ptr<cslib::port::SpoolerPrinter> opened;
  const SpoolerAnswer answer = cslib::port::CurrentSpooler().OpenPrinter(printer.c_str(), &opened);
  if (answer != SpoolerAnswer::kFound) return answer;
  return opened->ReadData("Printer Model Name", buffer, size);
}

TEST_F(SystemSpoolerTest, PrintersOpenAndTheirTextsFitOrAreNotThere) {
  char buffer[64];
  ASSERT_EQ(ReadModel(name_, buffer, sizeof buffer), SpoolerAnswer::kFound);
  EXPECT_STREQ(buffer, kModel);

  // Exactly the text and its terminator fit; one byte less does not.
  const std::size_t fits = std::strlen(kModel) + 1;
  EXPECT_EQ(ReadModel(name_, buffer, fits), SpoolerAnswer::kFound);
  EXPECT_EQ(ReadModel(name_, buffer, fits - 1), SpoolerAnswer::kNotThere);

  std::unique_ptr<cslib::port::SpoolerPrinter> opened;
  ASSERT_EQ(cslib::port::CurrentSpooler().OpenPrinter(name_.c_str(), &opened),
            SpoolerAnswer::kFound);
  EXPECT_EQ(opened->ReadData("No Such Value", buffer, sizeof buffer), SpoolerAnswer::kNotThere);
  opened.reset();

  for (const char* missing : {"cslib no such printer", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(cslib::port::CurrentSpooler().OpenPrinter(missing, &opened),
              SpoolerAnswer::kNotThere);
    EXPECT_EQ(opened, nullptr);
  }
}

// args: the printer's name, the model name it must have.
CSTEST_CHILD_BODY(ReadsTheModel) {
  if (!cslib::port::ChooseSpooler("cups")) return 1;
  char buffer[64];
  if (ReadModel(args.at(0), buffer, sizeof buffer) != SpoolerAnswer::kFound) return 2;
  return args.at(1) == buffer ? 0 : 3;
}

TEST_F(SystemSpoolerTest, AnotherProcessSeesThePrinter) {
  cstest::Child child("ReadsTheModel", {name_, kModel});
  EXPECT_EQ(child.Wait(), 0);
}

// The printer list is the system's [devices] section: the added printer is there with
// its driver and port text, and it gives no port for a printer known only by name.
TEST_F(SystemSpoolerTest, DevicesListTheSystemsPrinters) {
  std::vector<cslib::port::DeviceEntry> entries;
  ASSERT_EQ(cslib::port::CurrentDevices().List(&entries), SpoolerAnswer::kFound);
  const auto it =
      std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name_; });
  ASSERT_NE(it, entries.end());
  EXPECT_NE(it->value.find(','), std::string::npos) << it->value;

  std::string port = "x";
  EXPECT_EQ(cslib::port::CurrentDevices().PortOf(name_.c_str(), &port), SpoolerAnswer::kNotThere);
  EXPECT_EQ(port, "");

  // The printer services find it by its model and the driver field of its entry.
  const std::string driver = it->value.substr(0, it->value.find(','));
  CISStringList names, ports;
  ASSERT_EQ(CSGetAllFriendlyNamesAndPorts(kModel, driver.c_str(), &names, &ports), PerPrinterOk);
  bool listed = false;
  for (unsigned i = 1; i <= names.Count(); ++i)
    listed = listed || name_ == names.Find(static_cast<unsigned char>(i));
  EXPECT_TRUE(listed);
}

}  // namespace
