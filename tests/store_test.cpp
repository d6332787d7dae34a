// CrossInstanceStore: set-up and the database file each type and family picks, the
// section map, string reads and writes with their limits and truncation, refused
// input, bad pointers, copying, and the single-entry steps other operations build on.
#include <cslib.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "port/profile.h"
#include "support/child.h"
#include "support/testenv.h"

// Reaches the store's private steps, which the section operations build on.
class CISStoreTestAccess {
 public:
  // Forwards to the store's section read. The section steps test expects it to fill the buffer
  // with each key name followed by a null, then one more null, and to return the length without
  // that last null: keys a and b give "a\0b\0\0" and 4.
  static int ReadSection(CrossInstanceStore& s, const char* section, char* buffer,
                         unsigned short size) {
    return s.m_CISReadSection(section, buffer, size);
  }
  // Forwards to the whole-section delete. The tests expect 1 once the section is gone from the
  // database and, where it was mapped, from the map.
  static int DeleteSection(CrossInstanceStore& s, const char* section) {
    return s.m_CISDeleteDBSection(section);
  }
  // Forwards to the single-entry delete. The tests expect 1, and the key removed from both the
  // database section and its map section, while the section's other map entries stay.
  static int DeleteEntry(CrossInstanceStore& s, const char* section, const char* key) {
    return s.m_CISDeleteDBEntry(section, key);
  }
  // Forwards to the single-entry write. Unlike StoreStr it takes any section name, so a section
  // the store was not built for, or one too long for the map, can be written. The tests expect 1
  // on success.
  static int Write(CrossInstanceStore& s, const char* section, const char* key, const char* value) {
    return s.m_CISWriteDB(section, key, value);
  }
  // The path the store resolved for its database at set-up.
  static std::string DBFile(const CrossInstanceStore& s) { return s.m_DBFile; }
};

namespace {

using cstest::ReadFile;
using cstest::ScopedEnv;
using cstest::WriteFile;

// Fixture for the store tests. WinDir and WinFile come from cstest::WinDirTest and name the
// directory the store treats as the Windows directory, where both the default database and the
// section map live.
class StoreTest : public cstest::WinDirTest {
 protected:
  // Result slot for stores that need no result of their own, as in the race check.
  CISErr result_ = CISOk;
  // Unsets CSLIB_NOTICES for every test, so mismatch notices stay off unless a test sets the
  // variable to stderr.
  ScopedEnv notices_{"CSLIB_NOTICES", nullptr};
  // The default database, where machine, user and unknown-type stores write. Map below is the
  // section map, which records per section and key the database that holds the key.
  std::string Db() const { return WinFile("QZFMRC15.INI"); }
  std::string Map() const { return WinFile("QZFCSS15.INI"); }
  // The value of an entry of any INI file, "<missing>" when absent.
  static std::string Entry(const std::string& file, const std::string& section,
                           const std::string& key) {
    char buffer[1024];
    // The "<missing>" default lets a test tell an absent entry from an empty one.
    cslib::port::ProfileGetString(section.c_str(), key.c_str(), "<missing>", buffer, sizeof buffer,
                                  file.c_str());
    return buffer;
  }
  std::string Mapped(const std::string& section, const std::string& key) const {
    // The map keeps each store section under "DefMap;" plus its name, with one entry per key whose
    // value is the database path, so Mapped("Sec", "k") gives the file that holds k.
    return Entry(Map(), "DefMap;" + section, key);
  }
  bool DirEmpty() const { return std::filesystem::is_empty(WinDir()); }
};

// Section names of up to 193 characters are kept. An empty, null or 194-character name fails
// set-up with CISErrFailed, yet the store still works and writes to the Common section instead.
TEST_F(StoreTest, SectionNameLimits) {
  const std::string s193(193, 's'), s194(194, 's');
  const struct {
    const char* what;
    const char* name;
    CISErr result;
    std::string section;
  } cases[] = {
      {"empty", "", CISErrFailed, "Common"},
      {"null", nullptr, CISErrFailed, "Common"},
      {"193 characters", s193.c_str(), CISOk, s193},
      {"194 characters", s194.c_str(), CISErrFailed, "Common"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CISErr result = CISOk;
    CrossInstanceStore store(result, c.name, CISTypeMachine, "");
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(store.StoreStr("k", c.what), CISOk);  // usable either way
    EXPECT_EQ(Entry(Db(), c.section, "k"), c.what);
    EXPECT_EQ(Mapped(c.section, "k"), Db());
  }
}

// A null file name fails set-up and leaves the store unusable: each string operation then answers
// CISErrInvalid without creating a file. A good set-up creates nothing either.
TEST_F(StoreTest, SetUpNeedsAReadableFileNameAndWritesNothing) {
  CISErr result = CISOk;
  CrossInstanceStore good(result, "Common", CISTypeMachine, "");
  EXPECT_EQ(result, CISOk);
  EXPECT_TRUE(DirEmpty());  // the touches delete entries nobody wrote

  CrossInstanceStore bad(result, "Common", CISTypeMachine, nullptr);
  EXPECT_EQ(result, CISErrFailed);
  char buffer[8];
  EXPECT_EQ(bad.StoreStr("k", "v"), CISErrInvalid);
  EXPECT_EQ(bad.RetrieveStr("k", buffer, sizeof buffer), CISErrInvalid);
  EXPECT_EQ(bad.RetrieveOrStoreStr("k", buffer, sizeof buffer, "d"), CISErrInvalid);
  EXPECT_TRUE(DirEmpty());
}

// Machine, user and unknown types write to the default database. WIN.INI ignores the given name
// and is recorded by bare name. Under winnt a named file keeps only its last path component,
// placed in the Windows directory; under every other family it is used as given.
TEST_F(StoreTest, DatabaseFileForEachTypeAndFamily) {
  cstest::TempDir elsewhere;
  const std::string full = elsewhere.File("Named.ini");
  const std::string windows_style = "C:\\Drivers\\Named.ini";
#ifdef _WIN32
  const char* const unknown = "other";  // unset, the family is Windows' own
#else
  // A null value leaves CSLIB_OS_FAMILY unset.
  const char* const unknown = nullptr;
#endif
  const struct {
    const char* what;
    CISType type;
    const char* family;
    std::string file;
    std::string expected_db;   // where the value lands
    std::string expected_map;  // what the section map records
  } cases[] = {
      {"machine", CISTypeMachine, "winnt", "", Db(), Db()},
      {"user", CISTypeUser, "win9x", "", Db(), Db()},
      {"unknown type", static_cast<CISType>(9), unknown, "", Db(), Db()},
      {"WIN.INI", CISTypeWinIni, "winnt", "ignored.ini", WinFile("WIN.INI"), "WIN.INI"},
      {"named, NT, full path", CISTypeNamedFile, "winnt", full, WinFile("Named.ini"),
       WinFile("Named.ini")},
      {"named, NT, backslashes", CISTypeNamedFile, "winnt", windows_style, WinFile("Named.ini"),
       WinFile("Named.ini")},
      {"named, 9x, full path", CISTypeNamedFile, "win9x", full, full, full},
      {"named, Win32s, full path", CISTypeNamedFile, "win32s", full, full, full},
      {"named, unknown family", CISTypeNamedFile, unknown, full, full, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv family("CSLIB_OS_FAMILY", c.family);
    // Each case gets its own section, so entries in the shared default database and map cannot
    // carry over from an earlier case.
    const std::string section = std::string("S ") + c.what;
    CISErr result = CISErrFailed;
    CrossInstanceStore store(result, section.c_str(), c.type, c.file.c_str());
    ASSERT_EQ(result, CISOk);
    ASSERT_EQ(store.StoreStr("Key", "value"), CISOk);
    // Key case does not matter: the key is written as Key, read back as key and looked up in the
    // map as KEY.
    EXPECT_EQ(Entry(c.expected_db, section, "key"), "value");
    EXPECT_EQ(Mapped(section, "KEY"), c.expected_map);
    char buffer[16];
    EXPECT_EQ(store.RetrieveStr("key", buffer, sizeof buffer), CISOk);
    EXPECT_STREQ(buffer, "value");
  }
}

// A Windows directory given with a trailing slash must not produce a doubled separator, either in
// the database path or in what the map records.
TEST_F(StoreTest, WindowsDirectoryWithATrailingSeparator) {
  ScopedEnv windir("CSLIB_WINDIR", (WinDir() + "/").c_str());
  CISErr result;
  CrossInstanceStore store(result, "s", CISTypeMachine, "");
  ASSERT_EQ(store.StoreStr("k", "v"), CISOk);
  EXPECT_EQ(CISStoreTestAccess::DBFile(store), WinDir() + "/QZFMRC15.INI");
  EXPECT_EQ(Entry(Map(), "DefMap;s", "k"), WinDir() + "/QZFMRC15.INI");
}

// A read of a missing key empties the buffer, answers CISErrNotFound and records the key in the
// map, but does not create the database file.
TEST_F(StoreTest, ReadingAMissingKeyRecordsItInTheSectionMap) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(store.RetrieveStr("nokey", buffer, sizeof buffer), CISErrNotFound);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Mapped("Sec", "nokey"), Db());
  EXPECT_FALSE(cstest::FileExists(Db()));
}

// Two stores share a section but use different databases. The key is first mapped to the default
// database, so storing it through the WIN.INI store writes a notice to stderr, still succeeds, and
// leaves the map pointing at the default database. Each store then reads its own file's value.
TEST_F(StoreTest, KeyInTwoDatabasesKeepsItsFirstMapEntry) {
  CISErr result;
  CrossInstanceStore machine(result, "Sec", CISTypeMachine, "");
  CrossInstanceStore winini(result, "Sec", CISTypeWinIni, "");
  ASSERT_EQ(machine.StoreStr("k", "machine"), CISOk);
  std::string notice;
  {
    ScopedEnv notices("CSLIB_NOTICES", "stderr");
    testing::internal::CaptureStderr();
    ASSERT_EQ(winini.StoreStr("k", "win"), CISOk);
    notice = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(notice,
            "A CrossInstanceStore data mismatch was detected for the entry key\nk\n\n"
            "This may be due to a stale CIS database left over from a previous install.\n"
            "Please quit applications, remove or rename the files WIN.INI and QZFCSS15.INI, "
            "then reinstall.\n\n\nContinue?\n");
  EXPECT_EQ(Mapped("Sec", "k"), Db());
  char buffer[16];
  EXPECT_EQ(winini.RetrieveStr("k", buffer, sizeof buffer), CISOk);
  EXPECT_STREQ(buffer, "win");
  EXPECT_EQ(machine.RetrieveStr("k", buffer, sizeof buffer), CISOk);
  EXPECT_STREQ(buffer, "machine");

  // Off by default.
  testing::internal::CaptureStderr();
  EXPECT_EQ(winini.RetrieveStr("k", buffer, sizeof buffer), CISOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Entries under the plain section name are locations. One that matches the store's path is
// accepted silently; one that does not brings a notice. Either way the value is written.
TEST_F(StoreTest, LocationEntriesComeBeforeTheSectionMap) {
  // A location that starts with the store's path and runs on counts as a match: it is
  // read with room for exactly as many characters as the store's path has.
  WriteFile(Map(), "[Sec]\nsame=" + Db() + ".old\nother=/elsewhere/OTHER.INI\n");
  ScopedEnv notices("CSLIB_NOTICES", "stderr");
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.StoreStr("same", "1"), CISOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.StoreStr("other", "2"), CISOk);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("entry key\nother\n"), std::string::npos);
  EXPECT_EQ(Mapped("Sec", "same"), "<missing>");  // a location entry needs no map entry
  EXPECT_EQ(Entry(Db(), "Sec", "other"), "2");
}

TEST_F(StoreTest, TruncationAndDefaults) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  char buffer[5];
  ASSERT_EQ(store.StoreStr("ten", "0123456789"), CISOk);
  EXPECT_EQ(store.RetrieveStr("ten", buffer, sizeof buffer), CISOk);
  EXPECT_STREQ(buffer, "0123");

  // With no entry yet, the whole 10-character default is stored, the 5-byte buffer gets its first
  // 4 characters, and the call answers CISErrTruncated. RetrieveStr answers CISOk above for the
  // same cut.
  EXPECT_EQ(store.RetrieveOrStoreStr("new", buffer, sizeof buffer, "abcdefghij"), CISErrTruncated);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(Entry(Db(), "Sec", "new"), "abcdefghij");
  EXPECT_EQ(store.RetrieveOrStoreStr("new", buffer, sizeof buffer, "other"), CISOk);
  EXPECT_STREQ(buffer, "abcd");  // stored value now, not the default

  // An empty stored value counts as missing: RetrieveStr answers CISErrNotFound, and
  // RetrieveOrStoreStr overwrites it with the default.
  ASSERT_EQ(store.StoreStr("empty", ""), CISOk);
  EXPECT_EQ(store.RetrieveStr("empty", buffer, sizeof buffer), CISErrNotFound);
  EXPECT_EQ(store.RetrieveOrStoreStr("empty", buffer, sizeof buffer, "dflt"), CISOk);
  EXPECT_STREQ(buffer, "dflt");
  EXPECT_EQ(Entry(Db(), "Sec", "empty"), "dflt");

  // Size 0 and over-long keys read nothing; the buffer is emptied when it has room.
  char one[1] = {'x'};
  EXPECT_EQ(store.RetrieveStr("ten", one, 0), CISErrNotFound);
  EXPECT_EQ(one[0], 'x');
  const std::string k257(257, 'k');
  std::strcpy(buffer, "xxxx");
  EXPECT_EQ(store.RetrieveOrStoreStr(k257.c_str(), buffer, sizeof buffer, "d"), CISErrNotFound);
  EXPECT_STREQ(buffer, "");
}

// Keys of up to 256 characters are accepted. CISErrFailed answers an empty, 257-character or blank
// key, a key holding '=' or a newline or starting with '[' or ';', a value holding CR or LF, and
// any write to a section whose name has ']'.
TEST_F(StoreTest, KeyLimitsAndRefusedInputWriteNothing) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  const std::string k256(256, 'k'), k257(257, 'k');
  EXPECT_EQ(store.StoreStr(k256.c_str(), "v"), CISOk);
  EXPECT_EQ(Entry(Db(), "Sec", k256), "v");

  // Both files are removed, so the checks at the end show that no refused call created either one.
  std::filesystem::remove(Db());
  std::filesystem::remove(Map());
  const struct {
    const char *key, *value;
  } refused[] = {{"", "v"},     {k257.c_str(), "v"}, {"k", "line\nbreak"},
                 {"k", "cr\r"}, {"a=b", "v"},        {"[k", "v"},
                 {";k", "v"},   {"  ", "v"},         {"k\nx=1", "v"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.StoreStr(c.key, c.value), CISErrFailed);
  }
  // A section name with ']' passes set-up; only its writes are refused.
  CrossInstanceStore bracket(result, "a]b", CISTypeMachine, "");
  EXPECT_EQ(result, CISOk);
  EXPECT_EQ(bracket.StoreStr("k", "v"), CISErrFailed);
  EXPECT_FALSE(cstest::FileExists(Db()));
  EXPECT_FALSE(cstest::FileExists(Map()));
}

// A failing default store answers CISErrFailed even where the default would also have been cut
// short in the 3-byte buffer.
TEST_F(StoreTest, FailedDefaultStoreIsReportedNotHiddenBehindTruncation) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  char buffer[3];
  // A default holding a newline is refused, so nothing is stored.
  EXPECT_EQ(store.RetrieveOrStoreStr("k", buffer, sizeof buffer, "two\nlines"), CISErrFailed);
  EXPECT_EQ(Entry(Db(), "Sec", "k"), "<missing>");

  // A database that cannot be written: its path is a directory.
  std::filesystem::create_directory(WinFile("dir.ini"));
  ScopedEnv family("CSLIB_OS_FAMILY", "winnt");
  // Under winnt the named file lands in the Windows directory, where dir.ini is a directory, so
  // every write fails.
  CrossInstanceStore broken(result, "Sec", CISTypeNamedFile, "dir.ini");
  EXPECT_EQ(broken.RetrieveOrStoreStr("k", buffer, sizeof buffer, "long default"), CISErrFailed);
  // "ok" fits in the 3-byte buffer, so this failure has nothing to do with truncation.
  EXPECT_EQ(broken.RetrieveOrStoreStr("k", buffer, sizeof buffer, "ok"), CISErrFailed);
}

// Unreadable keys and defaults and unwritable buffers answer CISErrInvalid without touching the
// directory. An unreadable section or file name fails set-up.
TEST_F(StoreTest, BadPointers) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  cstest::MappedPages none(1, PROT_NONE);
  cstest::MappedPages readonly(1, PROT_READ);
  char buffer[8];
  EXPECT_EQ(store.StoreStr(nullptr, "v"), CISErrInvalid);
  EXPECT_EQ(store.StoreStr("k", nullptr), CISErrInvalid);
  EXPECT_EQ(store.StoreStr(none.data(), "v"), CISErrInvalid);
  EXPECT_EQ(store.RetrieveStr(nullptr, buffer, sizeof buffer), CISErrInvalid);
  EXPECT_EQ(store.RetrieveStr("k", nullptr, 8), CISErrInvalid);
  EXPECT_EQ(store.RetrieveStr("k", readonly.data(), 8), CISErrInvalid);
  EXPECT_TRUE(DirEmpty());
  // The read runs (and maps the key) before the default is looked at.
  EXPECT_EQ(store.RetrieveOrStoreStr("k", buffer, sizeof buffer, none.data()), CISErrInvalid);
  // So only the map file appears here, never the database.
  EXPECT_FALSE(cstest::FileExists(Db()));

  CrossInstanceStore unreadable_section(result, none.data(), CISTypeMachine, "");
  EXPECT_EQ(result, CISErrFailed);
  CrossInstanceStore unreadable_file(result, "Sec", CISTypeMachine, none.data());
  EXPECT_EQ(result, CISErrFailed);
  EXPECT_EQ(unreadable_file.StoreStr("k", "v"), CISErrInvalid);
}

// Copies and assignment take the source's section, type and database, an invalid state included. A
// copy's write is seen by the original, and assigning a valid store makes an invalid one work
// again.
TEST_F(StoreTest, Copying) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  CrossInstanceStore copy(store);
  ASSERT_EQ(copy.StoreStr("k", "from copy"), CISOk);
  char buffer[16];
  EXPECT_EQ(store.RetrieveStr("k", buffer, sizeof buffer), CISOk);
  EXPECT_STREQ(buffer, "from copy");

  CrossInstanceStore other(result, "Other", CISTypeWinIni, "");
  // other moves from section Other in WIN.INI to Sec in the default database, so it now finds k.
  other = store;
  EXPECT_EQ(other.RetrieveStr("k", buffer, sizeof buffer), CISOk);
  CrossInstanceStore& same = other;
  // Self-assignment must leave the store working.
  other = same;
  EXPECT_EQ(other.RetrieveStr("k", buffer, sizeof buffer), CISOk);

  CrossInstanceStore invalid(result, "Sec", CISTypeMachine, nullptr);
  CrossInstanceStore invalid_copy(invalid);
  EXPECT_EQ(invalid_copy.StoreStr("k", "v"), CISErrInvalid);
  other = invalid;
  EXPECT_EQ(other.RetrieveStr("k", buffer, sizeof buffer), CISErrInvalid);
  other = store;  // a valid source makes it valid again
  EXPECT_EQ(other.RetrieveStr("k", buffer, sizeof buffer), CISOk);
}

TEST_F(StoreTest, SingleEntryAndSectionSteps) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  ASSERT_EQ(store.StoreStr("a", "1"), CISOk);
  ASSERT_EQ(store.StoreStr("b", "2"), CISOk);
  ASSERT_EQ(CISStoreTestAccess::Write(store, "Other", "c", "3"), 1);
  char list[16];
  // Lower-case "sec" still finds section Sec.
  EXPECT_EQ(CISStoreTestAccess::ReadSection(store, "sec", list, sizeof list), 4);
  EXPECT_EQ(std::string(list, 5), std::string("a\0b\0\0", 5));

  EXPECT_EQ(CISStoreTestAccess::DeleteEntry(store, "Sec", "a"), 1);
  EXPECT_EQ(Entry(Db(), "Sec", "a"), "<missing>");
  EXPECT_EQ(Mapped("Sec", "a"), "<missing>");
  EXPECT_EQ(Mapped("Sec", "b"), Db());

  EXPECT_EQ(CISStoreTestAccess::DeleteSection(store, "Sec"), 1);
  // Only Other remains, in both the database and the map.
  EXPECT_EQ(ReadFile(Db()), cstest::NewFileText("[Other]\nc=3\n"));
  EXPECT_EQ(ReadFile(Map()), cstest::NewFileText("[DefMap;Other]\nc=" + Db() + "\n"));

  // Sections too long for the map are read and written, never mapped.
  const std::string long_section(200, 'L');
  ScopedEnv notices("CSLIB_NOTICES", "stderr");
  testing::internal::CaptureStderr();
  // A 200-character section is past the 193-character limit for mapping.
  EXPECT_EQ(CISStoreTestAccess::Write(store, long_section.c_str(), "k", "v"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // unmapped is no mismatch
  EXPECT_EQ(Entry(Db(), long_section, "k"), "v");
  EXPECT_EQ(ReadFile(Map()), cstest::NewFileText("[DefMap;Other]\nc=" + Db() + "\n"));
  EXPECT_EQ(CISStoreTestAccess::DeleteSection(store, long_section.c_str()), 1);
  EXPECT_EQ(ReadFile(Db()), cstest::NewFileText("[Other]\nc=3\n"));
}

TEST_F(StoreTest, SetUpAndReadsKeepHandWrittenLines) {
  // Lines with an empty key name are nobody's entry: no set-up, read or refused write
  // may remove them.
  const std::string db = "[Common]\n=first note\nk=v\n", map = "[CISConfig]\n=second note\n";
  WriteFile(Db(), db);
  WriteFile(Map(), map);
  char buffer[8];
  for (CISType type : {CISTypeMachine, CISTypeWinIni, CISTypeNamedFile}) {
    SCOPED_TRACE(type);
    CISErr result;
    // Only the WIN.INI store misses k, which lives in the default database.
    CrossInstanceStore store(result, "Common", type, "QZFMRC15.INI");
    EXPECT_EQ(store.StoreStr("", "v"), CISErrFailed);
    // The map must still begin with the hand-written text.
    EXPECT_EQ(ReadFile(Map()).rfind(map, 0), 0u);  // reads add their records after it
    EXPECT_EQ(store.RetrieveStr("k", buffer, sizeof buffer),
              type == CISTypeWinIni ? CISErrNotFound : CISOk);
    EXPECT_EQ(ReadFile(Db()), db);
  }
}

// Writing again a value equal to the one stored, whether it has leading or trailing blanks or is
// empty, must leave the database byte for byte unchanged.
TEST_F(StoreTest, SameValueWrittenAgainChangesNoByte) {
  CISErr result;
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  for (const char* value : {" x ", "x", "\t  y", ""}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(store.StoreStr("Key", value), CISOk);
    const std::string once = ReadFile(Db());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(store.StoreStr("Key", value), CISOk);
    EXPECT_EQ(ReadFile(Db()), once);
  }
}

// The map changes only with a successful database write. Failed stores and deletes of absent keys
// leave it as it was, and a map that cannot be written fails the store while reads still succeed.
TEST_F(StoreTest, TheMapIsWrittenOnlyWithTheValue) {
  CISErr result;
  {
    // A database that cannot be written: its path is a directory.
    std::filesystem::create_directory(WinFile("dir.ini"));
    ScopedEnv family("CSLIB_OS_FAMILY", "winnt");
    CrossInstanceStore broken(result, "Sec", CISTypeNamedFile, "dir.ini");
    EXPECT_EQ(broken.StoreStr("k", "v"), CISErrFailed);
    unsigned long dword = 7;
    EXPECT_EQ(broken.StoreDWord("d", dword), CISErrFailed);
    EXPECT_FALSE(cstest::FileExists(Map()));
  }

  // Deleting what is nowhere writes nothing, not even an empty map section.
  CrossInstanceStore store(result, "Sec", CISTypeMachine, "");
  ASSERT_EQ(store.StoreStr("k", "v"), CISOk);
  const std::string db = ReadFile(Db()), map = ReadFile(Map());
  CrossInstanceStore other(result, "Other", CISTypeMachine, "");
  // Neither store holds the key nowhere; deleting it still answers CISOk.
  EXPECT_EQ(other.Delete("nowhere"), CISOk);
  EXPECT_EQ(store.Delete("nowhere"), CISOk);
  EXPECT_EQ(ReadFile(Db()), db);
  EXPECT_EQ(ReadFile(Map()), map);

  // A map that cannot be written fails a store; reads go on.
  std::filesystem::remove(Map());
  // A directory in the map's place makes the map unwritable.
  std::filesystem::create_directory(Map());
  EXPECT_EQ(store.StoreStr("new", "v"), CISErrFailed);
  char buffer[8];
  EXPECT_EQ(store.RetrieveStr("k", buffer, sizeof buffer), CISOk);
  EXPECT_STREQ(buffer, "v");
}

// Waits (bounded by the test's watchdog) until the parent makes the file: both children
// of a race start together.
void AwaitFile(const std::string& path) {
  while (!cstest::FileExists(path)) std::this_thread::yield();
}

// Each round stores and retrieves this many string keys and as many double-word keys.
constexpr unsigned long kRaceKeys = 50;

// args: the keys' prefix, the file that starts the race. Stores each string and
// double-word key; the stores that failed are its result.
CSTEST_CHILD_BODY(RaceStorer) {
  const std::string& prefix = args.at(0);
  CISErr r;
  CrossInstanceStore s(r, "Sec", CISTypeMachine, "");
  int failed = 0;
  // The store is built before the wait, so both children enter their loops together once the go
  // file appears.
  AwaitFile(args.at(1));
  for (unsigned long i = 0; i < kRaceKeys; ++i) {
    const std::string key = prefix + "s" + std::to_string(i);
    if (s.StoreStr(key.c_str(), "stored") != CISOk) ++failed;
    // Double-word key i holds 1000 + i, the value the retriever and the final check look for.
    unsigned long value = 1000 + i;
    const std::string dkey = prefix + "d" + std::to_string(i);
    if (s.StoreDWord(dkey.c_str(), value) != CISOk) ++failed;
  }
  return failed;
}

// args: as RaceStorer's. Retrieves each key with a default; the answers that were
// neither the stored value nor the default are its result.
CSTEST_CHILD_BODY(RaceRetriever) {
  const std::string& prefix = args.at(0);
  CISErr r;
  CrossInstanceStore s(r, "Sec", CISTypeMachine, "");
  int bad = 0;
  AwaitFile(args.at(1));
  for (unsigned long i = 0; i < kRaceKeys; ++i) {
    const std::string key = prefix + "s" + std::to_string(i);
    char buffer[16];
    const CISErr got = s.RetrieveOrStoreStr(key.c_str(), buffer, sizeof buffer, "default");
    // Either value is right, depending on which process reached the key first; the call must still
    // answer CISOk.
    if (got != CISOk || (std::strcmp(buffer, "stored") != 0 && std::strcmp(buffer, "default") != 0))
      ++bad;
    unsigned long fallback = 7;
    const std::string dkey = prefix + "d" + std::to_string(i);
    const unsigned long value = s.RetrieveOrStoreDWord(dkey.c_str(), fallback);
    if (value != 7 && value != 1000 + i) ++bad;
  }
  // The count of bad answers is capped at 255.
  return bad < 255 ? bad : 255;
}

// One process stores each key while another retrieves it with a default, the two
// walking the same keys at the same time: the stored value must survive every time (the
// default goes in only where the entry is still missing) and the default caller must
// be handed what the file held, never a default that did not get in.
TEST_F(StoreTest, RetrieveOrStoreRacingWritersLosesNothing) {
  // Bounds the whole test, including the children's busy waits on the go file.
  cstest::ProgramWatchdog watchdog(240);
  const int rounds = cstest::RaceRounds(6);
  constexpr unsigned long kKeys = kRaceKeys;
  long lost = 0, wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    // A fresh prefix and go file each round keep one round's keys and start signal apart from the
    // next round's.
    const std::string prefix = "r" + std::to_string(round);
    const std::string go = WinFile("go" + std::to_string(round));
    // Both children start and wait; writing the go file below releases them together.
    cstest::Child writer("RaceStorer", {prefix, go});
    cstest::Child reader("RaceRetriever", {prefix, go});
    WriteFile(go, "");
    // Every store must succeed. The reader's wrong answers are added up across rounds.
    ASSERT_EQ(writer.Wait(), 0);
    wrong += reader.Wait();
    // After both children exit, each string key must read "stored" and each double-word key 1000 +
    // i, so no default from the retriever may have replaced a stored value.
    CrossInstanceStore check(result_, "Sec", CISTypeMachine, "");
    for (unsigned long i = 0; i < kKeys; ++i) {
      char buffer[16];
      const std::string key = prefix + "s" + std::to_string(i);
      if (check.RetrieveStr(key.c_str(), buffer, sizeof buffer) != CISOk ||
          std::strcmp(buffer, "stored") != 0)
        ++lost;
      const std::string dkey = prefix + "d" + std::to_string(i);
      if (check.RetrieveDWord(dkey.c_str()) != 1000 + i) ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  std::printf(
      "retrieve-or-store race: %d rounds of %lu string and %lu double-word keys, %ld lost\n",
      rounds, kKeys, kKeys, lost);
}

}  // namespace
