// The profile-style functions: integers as eight hex digits, defaults that are not
// stored, deletion by a null value, what a bad section, key or buffer does, where the
// Private forms find their file (Windows paths and relative ones included), and the
// section and section-name lists, shaped and cut as kernel32 gives them.
#include <cslib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cctype>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "port/environment.h"
#include "port/profile.h"
#include "support/testenv.h"

namespace {

using cstest::MappedPages;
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
  EXPECT_EQ(ReadFile(WinFile("Private.ini")), cstest::NewFileText("[Sec]\nk=nt\nn=02010000\n"));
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

// A list call's answer: its result and the buffer it left, two bytes past its size
// included, so that a byte written beyond the size shows.
struct Listed {
  int result;
  std::string bytes;
  bool operator==(const Listed& o) const { return result == o.result && bytes == o.bytes; }
};
std::ostream& operator<<(std::ostream& out, const Listed& l) {
  out << l.result << " [";
  for (char c : l.bytes) out << (c == '\0' ? std::string("\\0") : std::string(1, c));
  return out << "]";
}
template <typename Call>
Listed List(int size, Call call) {
  std::string buffer(static_cast<std::size_t>(size) + 2, '#');
  const int result = call(buffer.data(), size);
  return {result, buffer};
}
Listed Expect(int result, const std::string& written, int size) {
  return {result, written + std::string(static_cast<std::size_t>(size) + 2 - written.size(), '#')};
}

const char kListed[] =
    "; head\r\n[s1]\r\nname1=val1\r\n  name2 =  \"q v\"  \r\nname3\r\n;comment\r\n=novalue\r\n"
    "name4=val4\r\n\r\n[ s2 ]\r\na=1\r\n[S1]\r\ndup=1\r\n[empty]\r\n[x\r\n";
// What kernel32 lists for kListed: blanks around keys and values go, quotes stay,
// comments and blank lines are left out, a duplicate section is listed but not read.
const std::string kS1("name1=val1\0name2=\"q v\"\0name3\0=novalue\0name4=val4\0", 49);
const std::string kNames("s1\0s2\0S1\0empty\0", 15);

TEST_F(CISProfileTest, SectionAndSectionNameLists) {
  const std::string file = WinFile("Lists.ini");
  WriteFile(file, kListed);
  const auto section = [&](const char* name) {
    return [&file, name](char* b, int n) {
      return CISGetPrivateProfileSection(name, b, n, file.c_str());
    };
  };
  const auto names = [&](char* b, int n) {
    return CISGetPrivateProfileSectionNames(b, n, file.c_str());
  };
  EXPECT_EQ(List(64, section("s1")), Expect(49, kS1 + '\0', 64));
  EXPECT_EQ(List(64, section(" S1 ")), Expect(49, kS1 + '\0', 64));
  EXPECT_EQ(List(8, section("s2")), Expect(4, std::string("a=1\0\0", 5), 8));
  // The last section runs to the file's end: a '[' line without ']' is one of its lines.
  EXPECT_EQ(List(8, section("empty")), Expect(3, std::string("[x\0\0", 4), 8));
  for (const char* missing : {"none", ""}) {
    EXPECT_EQ(List(8, section(missing)), Expect(0, std::string(2, '\0'), 8)) << missing;
  }
  EXPECT_EQ(List(32, names), Expect(15, kNames + '\0', 32));

  // A list that does not fit: its first size - 2 bytes and two zero bytes, size - 2.
  const struct {
    int size;
    int result;
    std::string written;
  } cut[] = {
      {0, 0, ""},
      {1, 0, std::string(1, '\0')},
      {2, 0, std::string(2, '\0')},
      {3, 1, std::string("n\0\0", 3)},
      {12, 10, std::string("name1=val1\0\0", 12)},
      {13, 11, std::string("name1=val1\0\0\0", 13)},
      {50, 48, kS1.substr(0, 48) + std::string(2, '\0')},  // room for all but the end
      {51, 49, kS1 + '\0'},
  };
  for (const auto& c : cut) {
    EXPECT_EQ(List(c.size, section("s1")), Expect(c.result, c.written, c.size)) << c.size;
  }
  EXPECT_EQ(List(6, names), Expect(4, std::string("s1\0s\0\0", 6), 6));
  EXPECT_EQ(List(16, names), Expect(14, kNames.substr(0, 14) + std::string(2, '\0'), 16));
  EXPECT_EQ(List(17, names), Expect(15, kNames + '\0', 17));

  // A listing records nothing: no section map is made.
  EXPECT_FALSE(cstest::FileExists(Map()));

  // The WIN.INI forms read WIN.INI in the Windows directory.
  WriteFile(WinIni(), "[Ports]\nLPT1:=\nFILE:=\n");
  EXPECT_EQ(List(32, [](char* b, int n) { return CISGetProfileSection("ports", b, n); }),
            Expect(14, std::string("LPT1:=\0FILE:=\0\0", 15), 32));
  EXPECT_EQ(List(32, [](char* b, int n) { return CISGetProfileSectionNames(b, n); }),
            Expect(6, std::string("Ports\0\0", 7), 32));
  EXPECT_FALSE(cstest::FileExists(Map()));
}

TEST_F(CISProfileTest, ListCallsRefuseWhatTheyCannotUse) {
  const std::string file = WinFile("Lists.ini");
  WriteFile(file, kListed);
  // A null section, buffer or file name, or no room at all: nothing written.
  const std::string untouched(10, '#');
  EXPECT_EQ(
      List(8, [&](char* b,
                  int n) { return CISGetPrivateProfileSection(nullptr, b, n, file.c_str()); }),
      (Listed{0, untouched}));
  EXPECT_EQ(
      List(8, [](char* b, int n) { return CISGetPrivateProfileSection("s1", b, n, nullptr); }),
      (Listed{0, untouched}));
  EXPECT_EQ(List(8, [](char* b, int n) { return CISGetPrivateProfileSectionNames(b, n, nullptr); }),
            (Listed{0, untouched}));
  char small[8] = "keep";
  EXPECT_EQ(CISGetPrivateProfileSection("s1", small, -4, file.c_str()), 0);
  EXPECT_EQ(CISGetPrivateProfileSectionNames(small, 0, file.c_str()), 0);
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(CISGetPrivateProfileSection("s1", nullptr, 64, file.c_str()), 0);
  EXPECT_EQ(CISGetPrivateProfileSectionNames(nullptr, 64, file.c_str()), 0);
  // A buffer that cannot be written over what the list needs is refused.
  MappedPages readonly(1, PROT_READ);
  EXPECT_EQ(CISGetPrivateProfileSection("s1", readonly.data(), 64, file.c_str()), 0);
  EXPECT_EQ(CISGetPrivateProfileSectionNames(readonly.data(), 64, file.c_str()), 0);
  // A file that is not a file (a directory) lists nothing.
  EXPECT_EQ(
      List(8, [&](char* b,
                  int n) { return CISGetPrivateProfileSectionNames(b, n, WinDir().c_str()); }),
      Expect(0, std::string(2, '\0'), 8));
}

// Where the list calls find a file: as the string reads do, on every family.
// A zero byte in a section name must not end an item early, nor, at the name's start,
// end the list while the count says more follows: the name lists up to that byte.
TEST_F(CISProfileTest, ListItemsEndAtAZeroByteInTheFile) {
  const std::string file = WinFile("Zeros.ini");
  WriteFile(file, std::string("[a\0b]\nk=1\n[\0z]\nq=1\n[c]\nv=1\0junk\n", 32));
  EXPECT_EQ(List(16,
                 [&](char* b, int n) { return CISGetPrivateProfileSectionNames(b, n, file.c_str()); }),
            Expect(4, std::string("a\0c\0\0", 5), 16));
  // Cut short, the list still ends where its count says.
  EXPECT_EQ(List(5,
                 [&](char* b, int n) { return CISGetPrivateProfileSectionNames(b, n, file.c_str()); }),
            Expect(3, std::string("a\0c\0\0", 5), 5));
  EXPECT_EQ(
      List(16, [&](char* b, int n) { return CISGetPrivateProfileSection("c", b, n, file.c_str()); }),
      Expect(4, std::string("v=1\0\0", 5), 16));
}

TEST_F(CISProfileTest, ListCallsFindTheFileTheStringReadsFind) {
  cstest::TempDir elsewhere;
  WriteFile(elsewhere.File("Where.ini"), "[Sec]\nk=elsewhere\n");
  WriteFile(WinFile("Where.ini"), "[Sec]\nk=windir\n");
  const std::string full = elsewhere.File("Where.ini");
  const struct {
    const char* family;
    std::string file;
    const char* value;
  } cases[] = {
      {"winnt", full, "k=windir"},
      {"win9x", full, "k=elsewhere"},
      {"unknown", full, "k=elsewhere"},
      {"unknown", "Where.ini", "k=windir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.file);
    ScopedEnv family("CSLIB_OS_FAMILY", c.family);
    char list[64], text[64];
    ASSERT_GT(CISGetPrivateProfileSection("Sec", list, sizeof list, c.file.c_str()), 0);
    EXPECT_STREQ(list, c.value);
    ASSERT_GT(CISGetPrivateProfileString("Sec", "k", "", text, sizeof text, c.file.c_str()), 0);
    EXPECT_EQ(std::string("k=") + text, c.value);
  }
}

// Runs a test body in a directory of its own, restoring the previous one after.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    std::error_code ec;
    before_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir, ec);
    ok_ = !ec;
  }
  ~InDirectory() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path before_;
  bool ok_ = false;
};

// A Windows path from a root names no file on this system: it is never a file of that
// literal name in the current directory. On Windows it is taken as given.
TEST_F(CISProfileTest, WindowsRootedPathsNameNoFileInTheCurrentDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "On Windows such a path is a real one, taken as given";
#else
  cstest::TempDir cwd;
  const InDirectory in(cwd.path());
  ASSERT_TRUE(in.ok());
  for (const char* family : {"unknown", "win9x", "winnt"}) {
    ScopedEnv os("CSLIB_OS_FAMILY", family);
    for (const char* path : {"C:\\WINDOWS\\QZ.INI", "c:/windows/QZ.INI",
                             "\\\\server\\share\\QZ.INI", "\\dir\\QZ.INI"}) {
      SCOPED_TRACE(std::string(family) + " " + path);
      ASSERT_EQ(CISWritePrivateProfileString("Sec", "k", path, path), 1);
      EXPECT_EQ(Entry(WinFile("QZ.INI"), "Sec", "k"), path);
      char text[64];
      EXPECT_EQ(CISGetPrivateProfileString("Sec", "k", "", text, sizeof text, path),
                static_cast<int>(std::strlen(path)));
      // The engine's own calls take it the same way.
      EXPECT_EQ(Entry(path, "Sec", "k"), path);
    }
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path(), ec)) << "a file was made in the cwd";
#endif
}

// A write to a relative path makes no directory: with the directory missing it fails
// and leaves nothing, as on Windows. Absolute paths and the Windows directory, even one
// named relative, are made when missing.
TEST_F(CISProfileTest, RelativePathsMakeNoDirectories) {
  cstest::TempDir cwd;
  const InDirectory in(cwd.path());
  ASSERT_TRUE(in.ok());
  std::error_code ec;
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "v", "newdir/app.ini"), 0);
  EXPECT_EQ(CISWritePrivateProfileInt("Sec", "n", 1, "newdir/app.ini"), 0);
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "v", "./newdir/deeper/app.ini"), 0);
  EXPECT_FALSE(std::filesystem::exists(cwd.File("newdir"), ec));
  EXPECT_FALSE(cslib::port::ProfileWriteValue("newdir/app.ini", "Sec", "k", "v"));
  EXPECT_FALSE(std::filesystem::exists(cwd.File("newdir"), ec));

  ASSERT_TRUE(std::filesystem::create_directory(cwd.File("newdir"), ec));
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "v", "newdir/app.ini"), 1);
  EXPECT_EQ(Entry(cwd.File("newdir/app.ini"), "Sec", "k"), "v");
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "v", "here.ini"), 1);  // windir
  EXPECT_EQ(Entry(WinFile("here.ini"), "Sec", "k"), "v");

  const std::string absolute = cwd.File("made/by/write/app.ini");
  EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "v", absolute.c_str()), 1);
  EXPECT_EQ(Entry(absolute, "Sec", "k"), "v");
  {
    ScopedEnv windir("CSLIB_WINDIR", "rel/windir");
    EXPECT_EQ(CISWriteProfileString("Sec", "k", "v"), 1);
    EXPECT_EQ(CISWritePrivateProfileString("Sec", "k", "v", "bare.ini"), 1);
  }
  EXPECT_EQ(Entry(cwd.File("rel/windir/WIN.INI"), "Sec", "k"), "v");
  EXPECT_EQ(Entry(cwd.File("rel/windir/bare.ini"), "Sec", "k"), "v");
}

#ifdef _WIN32
// The list calls answer as kernel32's calls of those names for every buffer size (0 and
// 1 excepted: kernel32 writes before such a buffer). kernel32's name list, when cut,
// ends in one zero byte where ours ends in the two the section list has.
TEST_F(CISProfileTest, ListsAnswerAsKernel32) {
  const std::string file = WinFile("Lists.ini");
  WriteFile(file, kListed);
  for (int size = 2; size <= 60; ++size) {
    SCOPED_TRACE(size);
    const Listed mine = List(size, [&](char* b, int n) {
      return CISGetPrivateProfileSection("s1", b, n, file.c_str());
    });
    const Listed theirs = List(size, [&](char* b, int n) {
      return static_cast<int>(
          GetPrivateProfileSectionA("s1", b, static_cast<DWORD>(n), file.c_str()));
    });
    EXPECT_EQ(mine, theirs);
    const Listed my_names = List(
        size, [&](char* b, int n) { return CISGetPrivateProfileSectionNames(b, n, file.c_str()); });
    const Listed their_names = List(size, [&](char* b, int n) {
      return static_cast<int>(
          GetPrivateProfileSectionNamesA(b, static_cast<DWORD>(n), file.c_str()));
    });
    const auto at = static_cast<std::size_t>(size);
    EXPECT_EQ(my_names.result, their_names.result);
    EXPECT_EQ(my_names.bytes.substr(0, at - 1), their_names.bytes.substr(0, at - 1));
    EXPECT_EQ(my_names.bytes.substr(at), their_names.bytes.substr(at));
    if (at < kNames.size() + 2) {
      EXPECT_EQ(my_names.bytes[at - 1], '\0');  // cut: two zeros
    }
  }
  for (const char* name : {"S2", "empty", "missing"}) {
    SCOPED_TRACE(name);
    const auto mine = List(
        16, [&](char* b, int n) { return CISGetPrivateProfileSection(name, b, n, file.c_str()); });
    const auto theirs = List(16, [&](char* b, int n) {
      return static_cast<int>(
          GetPrivateProfileSectionA(name, b, static_cast<DWORD>(n), file.c_str()));
    });
    EXPECT_EQ(mine, theirs);
  }
  // WIN.INI: the system's own, with the Windows directory the system's too.
  ScopedEnv windir("CSLIB_WINDIR", nullptr);
  ASSERT_NE(WriteProfileStringA("CslibListProbe", "k", " v "), 0);
  const auto mine =
      List(64, [](char* b, int n) { return CISGetProfileSection("cslibListProbe", b, n); });
  const auto theirs = List(64, [](char* b, int n) {
    return static_cast<int>(GetProfileSectionA("cslibListProbe", b, static_cast<DWORD>(n)));
  });
  WriteProfileStringA("CslibListProbe", nullptr, nullptr);
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(mine.bytes.substr(0, 5), std::string("k=v\0\0", 5));
}
#endif

}  // namespace
