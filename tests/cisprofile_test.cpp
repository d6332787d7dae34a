// The profile-style functions: integers as eight hex digits, defaults that are not
// stored, deletion by a null value, what a bad section, key or buffer does, and where
// the Private forms find their file.
#include <cslib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cctype>
#include <cstring>
#include <string>

#include "port/environment.h"
#include "port/profile.h"
#include "support/testenv.h"

namespace {

using cstest::ReadFile;
using cstest::ScopedEnv;
using cstest::WriteFile;

class CISProfileTest : public cstest::WinDirTest {
 protected:
  std::string WinIni() const { return WinFile("WIN.INI"); }
  std::string Map() const { return WinFile("QZFCSS15.INI"); }
  static std::string Entry(const std::string& file, const std::string& section,
                           const std::string& key) {
    char buffer[256];
    cslib::port::ProfileGetString(section.c_str(), key.c_str(), "<missing>", buffer, sizeof buffer,
                                  file.c_str());
    return buffer;
  }
};

TEST_F(CISProfileTest, IntegersAreEightHexDigits) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{1, "01000000"}, {-1, "ffffffff"}, {0x12345678, "78563412"}, {0, "00000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CISWriteProfileInt("Sec", "n", c.value), 1);
    EXPECT_EQ(Entry(WinIni(), "Sec", "n"), c.text);
    EXPECT_EQ(CISGetProfileInt("Sec", "n", 77), c.value);
  }
  EXPECT_EQ(Entry(Map(), "DefMap;Sec", "n"), "WIN.INI");

  const struct {
    const char* text;
    int expected;
  } read[] = {{"0a", 10}, {"10", 16}, {"0A0B", 0x0B0A}, {"0a0b0c0d0e", 77}, {"xy", 0}};
  for (const auto& c : read) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(CISWriteProfileString("Sec", "t", c.text), 1);
    EXPECT_EQ(CISGetProfileInt("Sec", "t", 77), c.expected);
  }
  EXPECT_EQ(CISGetProfileInt("Sec", "missing", 77), 77);
}

// Both integer reads decode a text alike (two hex digits a byte, least significant
// first, other characters skipped, ';' ends it), but only the profile read refuses a
// text of more than eight characters, counted with its separators and comment.
TEST_F(CISProfileTest, IntegerReadAndRetrieveDWordPartOnTextsOverEightCharacters) {
  const struct {
    const char* text;
    int profile;          // CISGetPrivateProfileInt, default 77
    unsigned long dword;  // CrossInstanceStore::RetrieveDWord
  } cases[] = {
      {"01020304", 0x04030201, 0x04030201},
      {"3;x", 0x30, 0x30},              // three characters: whole
      {"3 ; default", 77, 0x30},        // one digit, eleven characters
      {"01 02 03 04", 77, 0x04030201},  // four bytes, eleven characters
      {"0a0b0c0d0e", 77, 0x0D0C0B0A},   // more bytes than four
  };
  CISErr opened = CISErrFailed;
  CrossInstanceStore store(opened, "Sec", CISTypeNamedFile, "Ints.ini");
  ASSERT_EQ(opened, CISOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(CISWritePrivateProfileString("Sec", "n", c.text, "Ints.ini"), 1);
    EXPECT_EQ(CISGetPrivateProfileInt("Sec", "n", 77, "Ints.ini"), c.profile);
    EXPECT_EQ(store.RetrieveDWord("n"), c.dword);
  }
}

TEST_F(CISProfileTest, StringReadsAndWrites) {
  char buffer[8];
  EXPECT_EQ(CISWriteProfileString("Sec", "k", "value"), 1);
  EXPECT_EQ(CISGetProfileString("Sec", "k", "dflt", buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "value");
  EXPECT_EQ(CISGetProfileString("Sec", "k", "dflt", buffer, 4), 3);  // cut to fit
  EXPECT_STREQ(buffer, "val");

  // A missing key gives the default, cut to the buffer, and stays missing.
  EXPECT_EQ(CISGetProfileString("Sec", "none", "dflt", buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "dflt");
  EXPECT_EQ(CISGetProfileString("Sec", "none", "a long default", buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "a long ");
  EXPECT_EQ(CISGetProfileString("Sec", "none", nullptr, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Entry(WinIni(), "Sec", "none"), "<missing>");
  EXPECT_EQ(Entry(Map(), "DefMap;Sec", "none"), "WIN.INI");

  // A null value deletes the key; a null key neither lists nor deletes.
  EXPECT_EQ(CISWriteProfileString("Sec", "k", nullptr), 1);
  EXPECT_EQ(Entry(WinIni(), "Sec", "k"), "<missing>");
  ASSERT_EQ(CISWriteProfileString("Sec", "other", "x"), 1);
  EXPECT_EQ(CISGetProfileString("Sec", nullptr, "dflt", buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "dflt");
  EXPECT_EQ(CISWriteProfileString("Sec", nullptr, nullptr), 0);
  EXPECT_EQ(CISWriteProfileInt("Sec", nullptr, 1), 0);
  EXPECT_EQ(Entry(WinIni(), "Sec", "other"), "x");
}

TEST_F(CISProfileTest, UnusableSectionsAndBuffersDoNothing) {
  const std::string s194(194, 's');
  for (const char* section : {"", static_cast<const char*>(nullptr), s194.c_str()}) {
    SCOPED_TRACE(section ? std::to_string(std::strlen(section)) : "null");
    char buffer[8] = "keep";
    EXPECT_EQ(CISGetProfileString(section, "k", "dflt", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(CISGetProfileInt(section, "k", 42), 42);
    EXPECT_EQ(CISWriteProfileString(section, "k", "v"), 0);
    EXPECT_EQ(CISWriteProfileInt(section, "k", 1), 0);
    EXPECT_EQ(CISWritePrivateProfileInt(section, "k", 1, "Named.ini"), 0);
  }
  EXPECT_FALSE(cstest::FileExists(WinIni()));
  EXPECT_FALSE(cstest::FileExists(WinFile("Named.ini")));

  // A buffer that is null, cannot be written or has no room is left alone.
  ASSERT_EQ(CISWriteProfileString("Sec", "k", "value"), 1);
  cstest::MappedPages readonly(1, PROT_READ);
  EXPECT_EQ(CISGetProfileString("Sec", "k", "dflt", nullptr, 8), 0);
  EXPECT_EQ(CISGetProfileString("Sec", "missing", "dflt", readonly.data(), 8), 0);
  char buffer[8] = "keep";
  EXPECT_EQ(CISGetProfileString("Sec", "k", "dflt", buffer, 0), 0);
  EXPECT_EQ(CISGetProfileString("Sec", "k", "dflt", buffer, -5), 0);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(CISGetPrivateProfileString("Sec", "k", "dflt", buffer, 8, nullptr), 0);
}

TEST_F(CISProfileTest, PrivateFormsFindTheirFile) {
  cstest::TempDir elsewhere;
  const std::string full = elsewhere.File("Private.ini");
  char buffer[16];
  {
    ScopedEnv family("CSLIB_OS_FAMILY", "winnt");
    EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "nt", full.c_str()), 1);
    EXPECT_EQ(Entry(WinFile("Private.ini"), "Sec", "k"), "nt");
    EXPECT_EQ(CISGetPrivateProfileString("Sec", "k", "", buffer, sizeof buffer,
                                         "C:\\Some\\Where\\Private.ini"),
              2);
    EXPECT_STREQ(buffer, "nt");
    EXPECT_EQ(CISWritePrivateProfileInt("Sec", "n", 258, "Private.ini"), 1);
    EXPECT_EQ(CISGetPrivateProfileInt("Sec", "n", 0, full.c_str()), 258);
  }
  ScopedEnv family("CSLIB_OS_FAMILY", "win9x");
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "9x", full.c_str()), 1);
  EXPECT_EQ(Entry(full, "Sec", "k"), "9x");
  EXPECT_EQ(CISGetPrivateProfileString("Sec", "k", "", buffer, sizeof buffer, full.c_str()), 2);
  EXPECT_STREQ(buffer, "9x");
  EXPECT_EQ(CISGetPrivateProfileInt("Sec", "n", -3, full.c_str()), -3);
  EXPECT_EQ(ReadFile(WinFile("Private.ini")), "[Sec]\nk=nt\nn=02010000\n");
}

// Calls on one file in a row share their set-up; each still follows the environment
// and sees the file as another program left it.
TEST_F(CISProfileTest, CallsInARowFollowTheWindowsDirectoryAndOutsideEdits) {
  cstest::TempDir other;
  WriteFile(WinFile("Same.ini"), "[Sec]\nk=here\n");
  WriteFile(other.File("Same.ini"), "[Sec]\nk=there\nn=07000000\n");
  char buffer[16];
  const auto read = [&buffer](const char* section) {
    return CISGetPrivateProfileString(section, "k", "-", buffer, sizeof buffer, "Same.ini") > 0
               ? std::string(buffer)
               : std::string();
  };
  EXPECT_EQ(read("Sec"), "here");
  EXPECT_EQ(CISGetPrivateProfileInt("Sec", "n", 5, "Same.ini"), 5);
  {
    ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
    EXPECT_EQ(read("Sec"), "there");
    EXPECT_EQ(CISGetPrivateProfileInt("Sec", "n", 5, "Same.ini"), 7);
  }
  EXPECT_EQ(read("Sec"), "here");
  EXPECT_EQ(read("Other"), "-");
  WriteFile(WinFile("Same.ini"), "[Sec]\nk=edited by hand\n[Other]\nk=x\n");
  EXPECT_EQ(read("Sec"), "edited by hand");
  EXPECT_EQ(read("Other"), "x");
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "written", "Same.ini"), 1);
  EXPECT_EQ(read("Sec"), "written");
  // A section a store cannot take is refused on every call, kept set-up or not.
  EXPECT_EQ(read(""), "");
  EXPECT_EQ(read("Sec"), "written");
}

#ifdef _WIN32
// A program whose writes Windows would send to a per-user copy when the Windows
// directory refuses them gets a failure there instead, however the path is spelt;
// elsewhere (the folder $CSLIB_WINDIR names) its writes go through.
TEST_F(CISProfileTest, VirtualisedProcessWritesNothingToTheWindowsDirectory) {
  char system[MAX_PATH + 1];
  const UINT n = GetSystemWindowsDirectoryA(system, sizeof system);
  ASSERT_TRUE(n > 0 && n < sizeof system);
  const std::string name = "cslib-virtualised-" + std::to_string(GetCurrentProcessId()) + ".ini";
  const std::string inside = std::string(system, n) + "\\" + name;
  std::string lower = inside;
  for (char& c : lower) c = c == '\\' ? '/' : static_cast<char>(std::tolower(c));
  const std::string below = std::string(system, n) + "\\system32\\..\\" + name;
  // The same file through the system's device namespaces.
  const std::string verbatim = "\\\\?\\" + inside;
  const std::string device = "//./" + inside;

  const std::string spellings[] = {inside, lower, below, verbatim, device};

  // With the rights there, every spelling reaches the file: only the virtualisation
  // refuses.
  if (!cslib::port::ProfileWriteString("s", "k", "v", inside.c_str()))
    GTEST_SKIP() << "needs write rights in the Windows directory, as Wine gives";
  ASSERT_TRUE(DeleteFileA(inside.c_str()));
  for (const std::string& path : spellings) {
    EXPECT_TRUE(cslib::port::ProfileWriteString("s", "k", path.c_str(), path.c_str())) << path;
    EXPECT_EQ(Entry(inside, "s", "k"), path);
    DeleteFileA(inside.c_str());
  }

  cslib::port::TreatProcessAsVirtualised(true);
  bool refused[5];
  int c = 0;
  for (const std::string& path : spellings)
    refused[c++] = !cslib::port::ProfileWriteString("s", "k", "v", path.c_str());
  const bool sandbox = CISWriteProfileString("s", "k", "v") == 1;
  cslib::port::TreatProcessAsVirtualised(false);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(refused[i]) << spellings[i];
  EXPECT_EQ(GetFileAttributesA(inside.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileA(inside.c_str());
  EXPECT_TRUE(sandbox);
  EXPECT_EQ(Entry(WinIni(), "s", "k"), "v");
}
#endif

}  // namespace
