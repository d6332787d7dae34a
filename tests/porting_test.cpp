// The porting guide's table of differences from the Windows profile functions, row by
// row: each case sets up the file the row shows, makes the call and expects what the
// guide says this library answers. A row changed here must change in docs/porting.md.
#include <cslib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/testenv.h"

namespace {

using cstest::FileExists;
using cstest::ReadFile;
using cstest::ScopedEnv;
using cstest::WriteFile;

class PortingTest : public cstest::WinDirTest {
 public:
  // The length a string read returns and the text it leaves, as one printable result.
  static std::string Read(const char* section, const char* key, const char* def,
                          const char* file = nullptr, int size = 64) {
    std::string buffer(static_cast<std::size_t>(size) + 1, '#');
    const int n = file ? CISGetPrivateProfileString(section, key, def, buffer.data(), size, file)
                       : CISGetProfileString(section, key, def, buffer.data(), size);
    return std::to_string(n) + ":" + buffer.substr(0, static_cast<std::size_t>(n));
  }
  std::string Ini(const char* name) const { return WinFile(name); }
};

struct Row {
  const char* id;       // the row's number in the guide
  const char* winIni;   // WIN.INI before the call ("" for none)
  std::function<std::string(PortingTest&)> call;
  const char* expected;
};

TEST_F(PortingTest, EveryRowOfTheGuideHolds) {
  const std::string longSection(194, 'S');
  const std::vector<Row> rows = {
      // Integers are hex bytes, least significant first.
      {"1", "[Job]\nCopies=3\n",
       [](PortingTest&) { return std::to_string(CISGetProfileInt("Job", "Copies", -1)); }, "48"},
      {"2", "[Job]\nResolution=1200\n",
       [](PortingTest&) { return std::to_string(CISGetProfileInt("Job", "Resolution", -1)); },
       "18"},
      {"3", "[Job]\nWidth=12abc\n",
       [](PortingTest&) { return std::to_string(CISGetProfileInt("Job", "Width", -1)); },
       "12626706"},
      {"4", "[Job]\nBig=123456789\n",
       [](PortingTest&) { return std::to_string(CISGetProfileInt("Job", "Big", -1)); }, "-1"},
      {"5", "[Job]\nOffset=-1\n",
       [](PortingTest&) { return std::to_string(CISGetProfileInt("Job", "Offset", 7)); }, "16"},
      {"6", "",
       [](PortingTest& t) {
         CISWriteProfileInt("Job", "Resolution", 600);
         return ReadFile(t.Ini("WIN.INI"));
       },
       "[Job]\nResolution=58020000\n"},
      // Empty values, defaults.
      {"7", "[Job]\nTitle=\n", [](PortingTest&) { return Read("Job", "Title", "none"); }, "4:none"},
      {"8", "", [](PortingTest&) { return Read("Job", "Title", "def  "); }, "5:def  "},
      // Null arguments.
      {"9", "[Job]\na=1\nb=2\n", [](PortingTest&) { return Read("Job", nullptr, "dflt"); },
       "4:dflt"},
      {"10", "[Job]\na=1\n",
       [](PortingTest& t) {
         const int r = CISWriteProfileString("Job", nullptr, nullptr);
         return std::to_string(r) + ":" + ReadFile(t.Ini("WIN.INI"));
       },
       "0:[Job]\na=1\n"},
      {"11", "[Job]\na=1\n", [](PortingTest&) { return Read(nullptr, nullptr, "dflt"); }, "0:"},
      {"12", "",
       [&longSection](PortingTest&) {
         return std::to_string(CISWriteProfileString(longSection.c_str(), "k", "v")) +
                std::to_string(CISWriteProfileString("", "k", "v"));
       },
       "00"},
      // What is written besides the value.
      {"13", "[Job]\nCopies=3\n",
       [](PortingTest& t) {
         Read("Job", "Missing", "");
         return ReadFile(t.Ini("QZFCSS15.INI"));
       },
       "[DefMap;Job]\nMissing=WIN.INI\n"},
      {"14", "",
       [](PortingTest& t) {
         const int r = CISWriteProfileString("Job", "Note", "two\nlines");
         return std::to_string(r) + (FileExists(t.Ini("WIN.INI")) ? " written" : " nothing");
       },
       "0 nothing"},
      {"15", "",
       [](PortingTest& t) {
         const int r = CISWriteProfileString("Job", "a=b", "c");
         return std::to_string(r) + (FileExists(t.Ini("WIN.INI")) ? " written" : " nothing");
       },
       "0 nothing"},
      // Where a Private form finds its file.
      {"16", "",
       [](PortingTest& t) {
         ScopedEnv family("CSLIB_OS_FAMILY", "winnt");
         cstest::TempDir elsewhere;
         CISWritePrivateProfileString("Job", "k", "v", elsewhere.File("app.ini").c_str());
         return std::string(FileExists(elsewhere.File("app.ini")) ? "as given" : "") +
                (FileExists(t.Ini("app.ini")) ? "windows directory" : "");
       },
       "windows directory"},
      // Buffer sizes are 16-bit counts.
      {"17", "",
       [](PortingTest&) {
         CISWriteProfileString("Job", "Long", std::string(70000, 'x').c_str());
         std::string buffer(100001, '\0');
         return std::to_string(
             CISGetProfileString("Job", "Long", "", buffer.data(), 100000));
       },
       "65534"},
      // Windows paths and relative paths.
      {"18", "",
       [](PortingTest& t) {
         const int r = CISWritePrivateProfileString("Job", "k", "v", "C:\\WINDOWS\\QZ.INI");
#ifdef _WIN32
         // A real path there: the row is about systems where it names no file.
         (void)t;
         return std::to_string(r) + " windows directory";
#else
         // Removed again should a broken write make a file of that name here.
         const bool literal = FileExists("C:\\WINDOWS\\QZ.INI");
         std::remove("C:\\WINDOWS\\QZ.INI");
         return std::to_string(r) + (FileExists(t.Ini("QZ.INI")) ? " windows directory" : "") +
                (literal ? " and a file of that literal name" : "");
#endif
       },
       "1 windows directory"},
      {"19", "",
       [](PortingTest&) {
         // Relative to the current directory; removed again should a broken write make it.
         const std::string dir = "cslib-porting-row-19";
         const int r = CISWritePrivateProfileString("Job", "k", "v", (dir + "/app.ini").c_str());
         const bool made = FileExists(dir);
         std::error_code ec;
         std::filesystem::remove_all(dir, ec);
         return std::to_string(r) + (made ? " directory made" : " nothing made");
       },
       "0 nothing made"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("row ") + row.id);
    std::remove(Ini("WIN.INI").c_str());
    std::remove(Ini("QZFCSS15.INI").c_str());
    if (*row.winIni) WriteFile(Ini("WIN.INI"), row.winIni);
    EXPECT_EQ(row.call(*this), row.expected);
  }
}

// The guide's recipes: decimal integers through the string form, lists as numbered
// entries, and a section deleted through the store.
TEST_F(PortingTest, RecipesKeepOldFilesReadable) {
  WriteFile(Ini("WIN.INI"), "[Job]\nCopies=3\nResolution=1200\n");
  char buffer[32];
  CISGetProfileString("Job", "Resolution", "0", buffer, sizeof buffer);
  EXPECT_EQ(std::stol(buffer), 1200);
  ASSERT_EQ(CISWriteProfileString("Job", "Copies", std::to_string(4).c_str()), 1);
  CISGetProfileString("Job", "Copies", "0", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "4");

  CISErr result = CISOk;
  CrossInstanceStore trays(result, "Trays", CISTypeWinIni, "");
  ASSERT_EQ(result, CISOk);
  for (int i = 0; i < 3; ++i) {
    const std::string key = "Tray" + std::to_string(i);
    ASSERT_EQ(trays.StoreStr(key.c_str(), i == 1 ? "Manual" : "Auto"), CISOk);
  }
  std::vector<std::string> names;
  for (unsigned short i = 0; trays.FindStringEnum("Tray", i, buffer, sizeof buffer) == CISOk; ++i)
    names.emplace_back(buffer);
  EXPECT_EQ(names, (std::vector<std::string>{"Auto", "Manual", "Auto"}));

  EXPECT_EQ(trays.DeleteSection("Job"), CISOk);
  EXPECT_EQ(ReadFile(Ini("WIN.INI")).find("[Job]"), std::string::npos);
  EXPECT_EQ(CISGetProfileInt("Job", "Copies", -1), -1);
}

}  // namespace
