// CrossInstanceStore section operations: numbered entries, counting, deleting any
// section, and moving one: entries copied, empty ones skipped, the source and its map
// gone; moves refused or cut short delete nothing that was not copied.
#include <cslib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "port/profile.h"
#include "support/allocfail.h"
#include "support/child.h"
#include "support/testenv.h"

// Reaches the key-list counter, which only the section operations use.
class CISStoreTestAccess {
 public:
  static CISErr Count(CrossInstanceStore& s, const char* list, unsigned short size,
                      unsigned short* count) {
    return s.NumSectionEntries(list, size, count);
  }
};

namespace {

using cstest::ReadFile;
using cstest::WriteFile;

class SectionTest : public cstest::WinDirTest {
 protected:
  void SetUp() override {
    CISErr result = CISErrFailed;
    // The store's own section is neither source nor target of the moves below.
    store_ = std::make_unique<CrossInstanceStore>(result, "Own", CISTypeMachine, "");
    ASSERT_EQ(result, CISOk);
  }
  std::string Db() const { return WinFile("QZFMRC15.INI"); }
  std::string Map() const { return WinFile("QZFCSS15.INI"); }
  static std::string Entry(const std::string& file, const std::string& section,
                           const std::string& key) {
    std::vector<char> buffer(100000);
    cslib::port::ProfileGetString(section.c_str(), key.c_str(), "<missing>", buffer.data(),
                                  buffer.size(), file.c_str());
    return buffer.data();
  }
  std::string Value(const std::string& section, const std::string& key) const {
    return Entry(Db(), section, key);
  }
  std::string Mapped(const std::string& section, const std::string& key) const {
    return Entry(Map(), "DefMap;" + section, key);
  }
  CrossInstanceStore& store() { return *store_; }

 private:
  std::unique_ptr<CrossInstanceStore> store_;
};

TEST_F(SectionTest, FindStringEnumReadsNumberedEntries) {
  WriteFile(Db(), "[Own]\nDEZU0=zero\nDEZU12=twelve\nDEZU65535=last\n");
  char buffer[16];
  const struct {
    unsigned short number;
    CISErr result;
    const char* text;
  } cases[] = {{0, CISOk, "zero"},
               {12, CISOk, "twelve"},
               {65535, CISOk, "last"},
               {1, CISErrNotFound, ""},
               {120, CISErrNotFound, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(store().FindStringEnum("DEZU", c.number, buffer, sizeof buffer), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
  EXPECT_EQ(Mapped("Own", "DEZU12"), Db());
  EXPECT_EQ(store().FindStringEnum(nullptr, 1, buffer, sizeof buffer), CISErrInvalid);
  EXPECT_EQ(store().FindStringEnum("DEZU", 1, nullptr, 4), CISErrInvalid);
}

TEST_F(SectionTest, QuerySectionCountsTheOwnSection) {
  EXPECT_EQ(store().QuerySection(), 0);  // missing
  WriteFile(Db(), "[Own]\n; a comment\na=1\nb=2\nc=\nd=4\nnot an entry\ne=5\n[Other]\nx=1\n");
  EXPECT_EQ(store().QuerySection(), 5);
  WriteFile(Db(), "[Own]\n[Other]\nx=1\n");
  EXPECT_EQ(store().QuerySection(), 0);

  // More names than the 4096-byte working block holds are still counted exactly.
  std::string big = "[Own]\n";
  for (int i = 0; i < 700; ++i) big += "SomeRatherLongKey" + std::to_string(i) + "=v\n";
  WriteFile(Db(), big);
  EXPECT_EQ(store().QuerySection(), 700);

  CISErr result;
  CrossInstanceStore invalid(result, "Own", CISTypeMachine, nullptr);
  EXPECT_EQ(invalid.QuerySection(), 0);
}

TEST_F(SectionTest, NumSectionEntries) {
  unsigned short count = 99;
  const char whole[] = "ab\0cd\0\0";
  EXPECT_EQ(CISStoreTestAccess::Count(store(), whole, sizeof whole, &count), CISOk);
  EXPECT_EQ(count, 2);
  // The last name ends on the buffer's last byte: only the names before it count.
  const char cut[] = {'a', 'b', '\0', 'c', 'd', '\0'};
  EXPECT_EQ(CISStoreTestAccess::Count(store(), cut, sizeof cut, &count), CISErrTruncated);
  EXPECT_EQ(count, 1);
  const char unterminated[] = {'a', 'b', '\0', 'c', 'd'};
  EXPECT_EQ(CISStoreTestAccess::Count(store(), unterminated, sizeof unterminated, &count),
            CISErrTruncated);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(CISStoreTestAccess::Count(store(), whole, sizeof whole, nullptr), CISErrInvalid);
}

TEST_F(SectionTest, DeleteSection) {
  const std::string s256(256, 'S'), s257(257, 'S');
  WriteFile(Db(), "[Keep]\nk=1\n[Gone]\na=1\n[" + s256 + "]\nb=2\n[" + s257 + "]\nc=3\n");
  WriteFile(Map(), "[DefMap;Keep]\nk=x\n[DefMap;Gone]\na=x\n");
  EXPECT_EQ(store().DeleteSection("gone"), CISOk);
  EXPECT_EQ(store().DeleteSection(s256.c_str()), CISOk);
  EXPECT_EQ(store().DeleteSection(s257.c_str()), CISErrSection);
  EXPECT_EQ(store().DeleteSection("never there"), CISOk);
  EXPECT_EQ(ReadFile(Db()), "[Keep]\nk=1\n[" + s257 + "]\nc=3\n");
  EXPECT_EQ(ReadFile(Map()), "[DefMap;Keep]\nk=x\n");
  EXPECT_EQ(store().DeleteSection(nullptr), CISErrInvalid);
}

TEST_F(SectionTest, MoveCopiesEntriesAndRemovesTheSourceAndItsMap) {
  CISErr result;
  CrossInstanceStore source(result, "Port1,Model", CISTypeMachine, "");
  ASSERT_EQ(source.StoreStr("Alpha", "1"), CISOk);
  ASSERT_EQ(source.StoreStr("Empty", ""), CISOk);
  unsigned long dword = 0x01020304;
  ASSERT_EQ(source.StoreDWord("Gamma", dword), CISOk);
  ASSERT_EQ(store().StoreStr("mine", "stays"), CISOk);

  EXPECT_EQ(store().MoveSection("Port1,Model", "Port2,Model"), CISOk);
  EXPECT_EQ(Value("Port2,Model", "Alpha"), "1");
  EXPECT_EQ(Value("Port2,Model", "Gamma"), "04030201");
  EXPECT_EQ(Value("Port2,Model", "Empty"), "<missing>");
  EXPECT_EQ(Value("Port1,Model", "Alpha"), "<missing>");
  EXPECT_EQ(Mapped("Port1,Model", "Alpha"), "<missing>");
  EXPECT_EQ(Mapped("Port2,Model", "Gamma"), Db());
  EXPECT_EQ(Value("Own", "mine"), "stays");
  EXPECT_EQ(ReadFile(Db()).find("Port1"), std::string::npos);
}

TEST_F(SectionTest, MoveKeepsValuesExactly) {
  // Reads drop blanks and one pair of quotes around a value; the copy keeps them.
  WriteFile(Db(), "[From]\nspaced=\"  a b  \"\nquoted='\"x\"'\nplain=  p  \nlone=\"abc\n");
  CISErr result;
  CrossInstanceStore reader(result, "From", CISTypeMachine, "");
  std::vector<std::string> before;
  char buffer[32];
  for (const char* key : {"spaced", "quoted", "plain", "lone"}) {
    ASSERT_EQ(reader.RetrieveStr(key, buffer, sizeof buffer), CISOk);
    before.push_back(buffer);
  }
  ASSERT_EQ(store().MoveSection("From", "To"), CISOk);
  CrossInstanceStore moved(result, "To", CISTypeMachine, "");
  std::size_t i = 0;
  for (const char* key : {"spaced", "quoted", "plain", "lone"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(moved.RetrieveStr(key, buffer, sizeof buffer), CISOk);
    EXPECT_EQ(buffer, before[i++]);
  }
}

TEST_F(SectionTest, MoveOfLargeSections) {
  // 40 names of about 120 characters: more than the 4096-byte working block holds.
  const std::string stem(118, 'N');
  std::string content = "[Big]\n";
  for (int i = 0; i < 40; ++i)
    content += stem + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  WriteFile(Db(), content);
  EXPECT_EQ(store().MoveSection("Big", "Moved"), CISOk);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(Value("Moved", stem + std::to_string(i)), "value" + std::to_string(i));
  EXPECT_EQ(ReadFile(Db()).find("[Big]"), std::string::npos);

  // However long the key list, the move carries all of it.
  std::string huge = "[Huge]\n";
  for (int i = 0; i < 300; ++i) huge += std::string(240, 'K') + std::to_string(i) + "=v\n";
  WriteFile(Db(), huge);
  EXPECT_EQ(store().MoveSection("Huge", "Elsewhere"), CISOk);
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(Value("Elsewhere", std::string(240, 'K') + std::to_string(i)), "v");
  EXPECT_EQ(ReadFile(Db()).find("[Huge]"), std::string::npos);
}

TEST_F(SectionTest, MoveCarriesDuplicatesAndCaseVariants) {
  // Every line of the source arrives: the first of a key replaces the target's value,
  // the later ones follow as lines of their own, so reads and key lists give what the
  // source gave. Empty entries count as missing and go with the source.
  WriteFile(Db(),
            "[Dst]\nPaper=Old\nKeep=1\n\n[Src]\nPaper=A4\nPAPER=Letter\nempty=\n"
            "Tray=2\npaper=x\n[Other]\no=1\n");
  EXPECT_EQ(store().MoveSection("Src", "Dst"), CISOk);
  EXPECT_EQ(ReadFile(Db()),
            "[Dst]\nPaper=A4\nKeep=1\nPAPER=Letter\nTray=2\npaper=x\n\n[Other]\no=1\n");
  CISErr result;
  CrossInstanceStore moved(result, "Dst", CISTypeMachine, "");
  EXPECT_EQ(moved.QuerySection(), 5);
  EXPECT_EQ(Mapped("Dst", "Paper"), Db());
  EXPECT_EQ(Mapped("Dst", "Tray"), Db());
  // The map gets one record a key, not one a line.
  const std::string map = ReadFile(Map());
  EXPECT_EQ(map.find("PAPER="), std::string::npos) << map;
}

TEST_F(SectionTest, MovesThatChangeNothing) {
  const std::string content = "[Sec]\na=1\n";
  WriteFile(Db(), content);
  const struct {
    const char *source, *target;
    CISErr result;
  } cases[] = {
      {"Sec", "SEC", CISOk},             // the same section
      {"Sec", " sec\t", CISOk},          // so is this, as the file reads names
      {"Missing", "Sec", CISErrFailed},  // nothing to copy
      {"", "Sec", CISErrFailed},
      {nullptr, "Sec", CISErrInvalid},
      {"Sec", nullptr, CISErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source ? c.source : "(null)");
    EXPECT_EQ(store().MoveSection(c.source, c.target), c.result);
    EXPECT_EQ(ReadFile(Db()), content);
  }
  WriteFile(Db(), content + "[Empty]\n");
  EXPECT_EQ(store().MoveSection("Empty", "Sec"), CISErrFailed);
  EXPECT_EQ(ReadFile(Db()), content + "[Empty]\n");
}

TEST_F(SectionTest, RefusedMovesChangeNothing) {
  const std::string s256(256, 'S'), s257(257, 'S');
  const std::string content = "[Dst]\nPaper=Letter\n[Src]\nPaper=A4\nb=2\n[" + s257 +
                              "]\nPaper=A3\n[" + s256 + "]\nPaper=A5\n";
  const struct {
    const char* what;
    std::string source, target;
    CISErr result;
  } cases[] = {
      {"target the file cannot hold", "Src", "bad]name", CISErrFailed},
      {"source name over 256 characters", s257, "Dst", CISErrSection},
      {"target name over 256 characters", "Src", s257, CISErrSection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Db(), content);
    EXPECT_EQ(store().MoveSection(c.source.c_str(), c.target.c_str()), c.result);
    EXPECT_EQ(ReadFile(Db()), content);
    EXPECT_FALSE(cstest::FileExists(Map()));
  }
  // What a move may create, it may move and delete again.
  WriteFile(Db(), content);
  EXPECT_EQ(store().MoveSection(s256.c_str(), "Dst"), CISOk);
  EXPECT_EQ(Value("Dst", "Paper"), "A5");
  EXPECT_EQ(store().MoveSection("Dst", s256.c_str()), CISOk);
  EXPECT_EQ(store().DeleteSection(s256.c_str()), CISOk);

  // A key that could not be written back (a line the file reads as the key "[b")
  // refuses the whole move.
  const std::string odd = "[Src]\na=1\n[b=2\nc=3\n";
  WriteFile(Db(), odd);
  EXPECT_EQ(store().MoveSection("Src", "Dst"), CISErrFailed);
  EXPECT_EQ(ReadFile(Db()), odd);
}

TEST_F(SectionTest, MoveOutOfMemoryLosesNothing) {
  const std::string big(50000, 'x');
  const std::string content = "[Dst]\nc=old\n[Src]\na=1\nbig=" + big + "\nc=3\n";
  // Every allocation in turn fails: whatever the call reports, each entry is whole in
  // the source or in the target.
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    WriteFile(Db(), content);
    CISErr moved;
    {
      cstest::FailingAllocations fail(n);
      moved = store().MoveSection("Src", "Dst");
    }
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"a", "1"}, {"big", big}, {"c", "3"}}) {
      const std::string there = Value("Src", key) == value ? "Src" : "Dst";
      EXPECT_EQ(Value(there, key), value) << key;
    }
    if (moved == CISOk) break;
    ASSERT_LT(n, 10000);
  }
  EXPECT_EQ(Value("Src", "a"), "<missing>");
  EXPECT_EQ(Value("Dst", "big"), big);
}

// The map is written once per move, before the entries go; a move that then cannot
// write the database puts the source's records back as they were.
TEST_F(SectionTest, MoveThatCannotWriteKeepsTheSourcesRecords) {
  const std::string content = "[Src]\na=1\nb=2\n";
  WriteFile(Db(), content);
  WriteFile(Map(), "[DefMap;Src]\na=" + Db() + "\nb=elsewhere.ini\n");
  cstest::HeldLock lock(WinFile(".QZFMRC15.INI.lock"));
  ASSERT_TRUE(lock.locked());  // a writer of the database, stuck
  cslib::port::SetProfileLockWaitForTesting(100);
  EXPECT_EQ(store().MoveSection("Src", "Dst"), CISErrFailed);
  cslib::port::SetProfileLockWaitForTesting(0);
  lock.Release();
  EXPECT_EQ(ReadFile(Db()), content);
  EXPECT_EQ(Mapped("Src", "a"), Db());
  EXPECT_EQ(Mapped("Src", "b"), "elsewhere.ini");
  EXPECT_EQ(Mapped("Dst", "a"), Db());  // records of where the keys would go may stay

  EXPECT_EQ(store().MoveSection("Src", "Dst"), CISOk);
  EXPECT_EQ(Value("Dst", "b"), "2");
  EXPECT_EQ(Mapped("Src", "b"), "<missing>");
  EXPECT_EQ(Mapped("Dst", "b"), Db());
}

// args: a Signal's token. Deletes [Gone], then moves [A] to [B] and back until killed.
CSTEST_CHILD_BODY(SectionMover) {
  CISErr r;
  CrossInstanceStore s(r, "Own", CISTypeMachine, "");
  cstest::Signal::Send(args.at(0));
  s.DeleteSection("Gone");
  for (;;) {
    s.MoveSection("A", "B");
    s.MoveSection("B", "A");
  }
}

// A process moving a section back and forth, or deleting another, is killed at a random
// instant, round after round: every entry is whole in the source or the target (or
// both), the deleted section is whole or gone, and both files still read.
TEST_F(SectionTest, SectionOperationsKilledAtAnyInstantLoseNothing) {
  cstest::ProgramWatchdog watchdog(240);
  const int rounds = cstest::RaceRounds(12);
  constexpr int kKeys = 60;
  std::string content = "[Keep]\nk=1\n[Gone]\n";
  for (int i = 0; i < 5; ++i) content += "g" + std::to_string(i) + "=gone\n";
  content += "[A]\n";
  for (int i = 0; i < kKeys; ++i)
    content += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  WriteFile(Db(), content);
  std::mt19937 random(12345);
  const std::vector<std::string> goneKeys = {"g0", "g1", "g2", "g3", "g4"};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(cslib::port::ProfileAddKeys(Db().c_str(), "Gone", goneKeys, "gone", ""));
    cstest::Signal started;
    cstest::Child mover("SectionMover", {started.Token()});
    ASSERT_TRUE(started.Receive());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    mover.Kill();
    mover.Wait();
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "key" + std::to_string(i), value = "value" + std::to_string(i);
      const std::string there = Value("A", key) == value ? "A" : "B";
      EXPECT_EQ(Value(there, key), value) << key;
    }
    const bool gone = Value("Gone", "g0") == "<missing>";
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Value("Gone", "g" + std::to_string(i)), gone ? "<missing>" : "gone");
    EXPECT_EQ(Value("Keep", "k"), "1");
    // The map reads whole: each record it holds names this database.
    for (const char* section : {"A", "B"})
      for (int i = 0; i < kKeys; ++i) {
        const std::string where = Mapped(section, "key" + std::to_string(i));
        if (where != "<missing>") {
          EXPECT_EQ(where, Db());
        }
      }
  }
}

TEST_F(SectionTest, MapSectionsAreNamedFromTheTrimmedName) {
  CISErr result;
  CrossInstanceStore tray(result, " Tray", CISTypeMachine, "");
  ASSERT_EQ(tray.StoreStr("k", "v"), CISOk);
  EXPECT_EQ(Mapped("Tray", "k"), Db());
  EXPECT_EQ(store().MoveSection(" Tray", "Tray2 "), CISOk);
  EXPECT_EQ(Mapped("Tray2", "k"), Db());
  EXPECT_EQ(store().DeleteSection(" Tray2"), CISOk);
  EXPECT_EQ(ReadFile(Map()), "");
}

constexpr int kRaceKeys = 40;

std::string RaceKey(const std::string& round, int i) {
  return "r" + round + "k" + std::to_string(i);
}

// args: the round, the file to make when done. Stores the round's keys into [Src]; the
// stores that failed are its result.
CSTEST_CHILD_BODY(SourceWriter) {
  CISErr r;
  CrossInstanceStore src(r, "Src", CISTypeMachine, "");
  int failed = 0;
  for (int i = 0; i < kRaceKeys; ++i) {
    const std::string key = RaceKey(args.at(0), i);
    if (src.StoreStr(key.c_str(), key.c_str()) != CISOk) ++failed;
  }
  WriteFile(args.at(1), "");
  return failed;
}

// args: the file the writer makes when done. Moves [Src] to [Dst] until then; the
// moves made (at most 200) are its result.
CSTEST_CHILD_BODY(RacingMover) {
  CISErr r;
  CrossInstanceStore s(r, "Own", CISTypeMachine, "");
  int made = 0;
  for (int i = 0; i < 100000 && !cstest::FileExists(args.at(0)); ++i)
    if (s.MoveSection("Src", "Dst") == CISOk && made < 200) ++made;
  return made;
}

// Another process keeps storing new keys into the source while this one moves it,
// round after round: every key a store reported stored ends in the target (or, before
// the last move, in the source), none anywhere else.
TEST_F(SectionTest, MoveRacingWritersLosesNothing) {
  cstest::ProgramWatchdog watchdog(240);
  const int rounds = cstest::RaceRounds(10);
  long lost = 0, moves = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = std::to_string(round);
    const std::string done = WinFile("done" + name);
    cstest::Child writer("SourceWriter", {name, done});
    cstest::Child mover("RacingMover", {done});
    ASSERT_EQ(writer.Wait(), 0);
    moves += mover.Wait();
    store().MoveSection("Src", "Dst");
    for (int i = 0; i < kRaceKeys; ++i) {
      const std::string key = RaceKey(name, i);
      if (Value("Dst", key) != key) ++lost;
    }
  }
  EXPECT_EQ(lost, 0) << "values lost in " << rounds << " rounds of " << kRaceKeys;
  std::printf("move race: %d rounds of %d keys, %ld moves meanwhile, %ld lost\n", rounds, kRaceKeys,
              moves, lost);
}

}  // namespace
