// The INI reading rules and the byte-preserving edits, on text in memory.
#include "port/common/ini.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "port/native_text.h"
#include "support/allocfail.h"
#include "support/testenv.h"

namespace {

using namespace cslib::port::ini;

// The value a profile read of doc gives, or "<missing>".
std::string Read(const Document& doc, const char* section, const char* key) {
  // A section that is not found skips the key search entirely, so a missing section and a missing
  // key both come back as "<missing>".
  const std::optional<Section> s = doc.FindSection(section);
  const std::optional<Entry> e = s ? doc.FindEntry(*s, key) : std::nullopt;
  return e ? std::string(e->value) : "<missing>";
}
// The same from a document of its own.
std::string Read(const std::string& text, const char* section, const char* key) {
  // The temporary document lives until the end of this full expression, and the inner Read builds
  // its std::string from the value before returning, so the result refers to nothing in the
  // discarded document.
  return Read(Document(text), section, key);
}

// Every name gets its own trailing "|", so an empty list gives "" while a list holding one empty
// name gives "|"; {"One", "two"} gives "One|two|".
std::string Joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) out.append(n).append("|");
  return out;
}

// The cases fix the reading rules: case is folded for ASCII letters only, names are trimmed on
// both sides but inner blanks must match, one matching outer quote pair is removed, there are no
// inline comments, the first of duplicate sections and keys wins, and CR, LF and CRLF each end a
// line.
TEST(IniRead, TrickyInputs) {
  struct Case {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"section name case", "[Sec]\nk=v\n", "sEC", "k", "v"},
      {"key case", "[s]\nKey=v\n", "s", "kEY", "v"},
      {"non-ASCII letters keep their case", "[s]\n\xE9=v\n", "s", "\xC9", "<missing>"},
      {"blanks around names in the file", "[  a b  ]\n\t key \t=v\n", "a b", "key", "v"},
      {"blanks around the caller's names", "[a b]\nkey=v\n", "  a b ", " key\t", "v"},
      {"inner blanks must match", "[a  b]\nk=v\n", "a b", "k", "<missing>"},
      {"value trimmed", "[s]\nk=  \t v w \t \n", "s", "k", "v w"},
      {"no inline comments", "[s]\nk=b ; c\n", "s", "k", "b ; c"},
      {"quotes removed", "[s]\nk=\"  a b  \"\n", "s", "k", "  a b  "},
      {"single quotes removed", "[s]\nk='x'\n", "s", "k", "x"},
      {"only the outer pair", "[s]\nk=\"a\" b \"c\"\n", "s", "k", "a\" b \"c"},
      {"empty quotes", "[s]\nk=\"\"\n", "s", "k", ""},
      {"lone quote stays", "[s]\nk=\"abc\n", "s", "k", "\"abc"},
      {"mismatched quotes stay", "[s]\nk=\"a b'\n", "s", "k", "\"a b'"},
      {"one quote character stays", "[s]\nk=\"\n", "s", "k", "\""},
      {"value ends at a zero byte", std::string("[s]\nk=ab\0cd\n", 12), "s", "k", "ab"},
      {"empty value is an entry", "[s]\nk=\n", "s", "k", ""},
      {"everything after the first =", "[s]\nk=a=b\n", "s", "k", "a=b"},
      {"a name with = names no key", "[s]\nk=a=b\n", "s", "k=a", "<missing>"},
      {"blanks before the = are not the key's", "[s]\nk \t=v\n", "s", "k", "v"},
      {"a longer key is another key", "[s]\nkey=v\n", "s", "k", "<missing>"},
      {"header to the last ]", "[a]b]\nk=v\n", "a]b", "k", "v"},
      {"text after the header", "[s] junk\nk=v\n", "s", "k", "v"},
      {"[ line without ] belongs to the section before", "[s]\n[t\nk=v\n", "s", "k", "v"},
      {"line without = is no entry", "[s]\nk\n", "s", "k", "<missing>"},
      {"comment is no entry", "[s]\n;k=v\n", "s", ";k", "<missing>"},
      {"# is an ordinary character", "[s]\n#k=v\n", "s", "#k", "v"},
      {"first section wins", "[s]\na=1\n[S]\na=2\nb=3\n", "s", "b", "<missing>"},
      {"first key wins", "[s]\nk=1\nK=2\n", "s", "k", "1"},
      {"lines before the first header", "k=v\n[s]\n", "", "k", "<missing>"},
      {"CRLF", "[s]\r\nk=v\r\n", "s", "k", "v"},
      {"CR alone", "[s]\rk=v\rj=w", "s", "j", "w"},
      {"mixed endings, no final newline", "[s]\r\nk=v\nj=w", "s", "j", "w"},
      {"CR alone after LF lines", "[t]\nk=v\n[s]\rk=v\rj=w\n", "s", "j", "w"},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"key in another section", "[s]\n[t]\nk=v\n", "s", "k", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Searched in order at first, by name tables once looked up often: the same answer.
    const Document doc(c.text);
    for (int lookup = 0; lookup < 20; ++lookup)
      EXPECT_EQ(Read(doc, c.section, c.key), c.expected) << "look-up " << lookup;
  }
}

// The index (sections, and keys within each section, first one wins, case ignored)
// agrees with reading the file top to bottom, on files with many repeated names.
TEST(IniRead, LookupsAgreeWithALinearScan) {
  // The fixed seed makes every round's text the same on each run, so a failure reported with its
  // round number and text can be replayed.
  std::mt19937 random(7);
  // The names include case twins ("a"/"A", "cc"/"Cc"), a padded " a " that trims to "a", and an
  // empty name, so duplicates after folding and trimming are common; "" yields "[]" headers and
  // "=n" lines.
  const char* names[] = {"a", "A", " a ", "b", "B", "cc", "Cc", "d", "", "e"};
  for (int round = 0; round < 30; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 300);
    for (int i = 0; i < lines; ++i) {
      const char* name = names[random() % 10];
      // Choice 0 writes a header, 1 a comment, and 2 to 4 an entry, so about three lines in five
      // are entries; each value is the line index, which makes it clear which line answered.
      switch (random() % 5) {
        case 0:
          text += std::string("[") + name + "]\n";
          break;
        case 1:
          text += "; note\n";
          break;
        default:
          text += std::string(name) + "=" + std::to_string(i) + "\n";
      }
    }
    // The first section of each name, then the first entry of each key in it.
    auto linear = [&](const std::string& section, const std::string& key) -> std::string {
      // found_section records that the first matching section was entered, so the next header of
      // any name ends the search and later sections of the same name are never consulted.
      bool in = false, found_section = false;
      std::size_t at = 0;
      while (at < text.size()) {
        // Every generated line ends in '\n', so find never returns npos here. No line is ever
        // empty either ("[", ";" or "=" is always present), which keeps line[0] in range.
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line[0] == '[') {
          if (found_section) return "<missing>";
          in = NameEqual{}(Trim(std::string_view(line).substr(1, line.size() - 2)), Trim(section));
          found_section = in;
          continue;
        }
        // A comment line "; note" holds no '=' and is skipped. An empty trimmed key never matches,
        // and the raw text after the first '=' is returned, which fits values that are bare
        // digits.
        const std::size_t eq = line.find('=');
        if (in && eq != std::string::npos && !Trim(key).empty() &&
            NameEqual{}(Trim(std::string_view(line).substr(0, eq)), Trim(key)))
          return line.substr(eq + 1);
      }
      // Running off the end of the text gives "<missing>" whether or not a matching section was
      // entered.
      return "<missing>";
    };
    // A document searches in order for its first look-ups and by its name tables after:
    // a fresh document for each look-up, and one that answers them all, agree.
    const Document shared(text);
    for (const char* section : names)
      for (const char* key : names) {
        // Read(text, ...) builds a fresh document for every call, so it only ever takes a first
        // look-up; the shared document gets 100 look-ups per round (10 sections by 10 keys).
        ASSERT_EQ(Read(text, section, key), linear(section, key))
            << "round " << round << " [" << section << "] " << key << "\n" << text;
        ASSERT_EQ(Read(shared, section, key), linear(section, key))
            << "round " << round << " [" << section << "] " << key << " (indexed)\n" << text;
      }
  }
}

// Lines longer than a search window and files with one kind of line break only: every
// line still ends at its own break, for the parse, the names and the section listings.
TEST(IniRead, LongLinesWithEachLineBreak) {
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    // The lengths sit on either side of 64 and 128, and 70000 lies far beyond them, so a line ends
    // both inside and across any fixed-size search.
    for (const std::size_t length : {63u, 64u, 65u, 129u, 70000u}) {
      const std::string name(length, 'S'), key(length, 'k'), value(length, 'v');
      // Nothing follows "c=3", so the last line ends at the end of the text rather than at a
      // break.
      const std::string text = "[" + name + "]" + eol + key + "=" + value + eol + "b=2" + eol +
                               "[t]" + eol + "c=3";
      // An LF ending starts with '\n'; otherwise a second character means CRLF and none means CR
      // alone.
      SCOPED_TRACE(::testing::Message() << "line end " << (eol[0] == '\n' ? "LF" : eol[1] ? "CRLF" : "CR")
                                        << ", " << length << " bytes");
      const Document doc(text);
      for (int lookup = 0; lookup < 12; ++lookup) {
        // The section is asked for in lowercase 's' against a header of 'S', and "B" against
        // "b=2", so even very long names must match without regard to case.
        ASSERT_EQ(Read(doc, std::string(length, 's').c_str(), key.c_str()), value) << lookup;
        ASSERT_EQ(Read(doc, name.c_str(), "B"), "2") << lookup;
        ASSERT_EQ(Read(doc, "t", "c"), "3") << lookup;
      }
      // Section names come back as written in the file, in uppercase, not as they were looked up.
      EXPECT_EQ(Joined(SectionNames(doc)), name + "|t|");
      // A section's lines are listed verbatim, without the header, and stop at the next header.
      const std::vector<std::string> listed = SectionLines(doc, name);
      EXPECT_EQ(listed, (std::vector<std::string>{key + "=" + value, "b=2"}));
    }
  }
}

// A document looked up often while memory for its name tables is short keeps answering
// (searching in order), and builds the tables once memory is back. Nothing is allocated
// while the limit holds: the answers are compared as views.
TEST(IniRead, LookupsWhileMemoryIsShort) {
  // Sections that differ only in case ("[A]" and "[a]", "[B]" and "[b]") and the padded key " x
  // \t" ahead of a plain "x" mean that only the first-wins rule gives the expected answers.
  const std::string text = "[A]\nk=1\n[a]\nk=2\n[B]\n x \t= 3\nx=4\n[b]\nx=5\n";
  struct Query {
    const char* section;
    const char* key;
    const char* expected;  // null: missing
  };
  // "a"/"K" must answer 1 from [A], the first of its name, and " b "/"X" must answer 3 from the
  // padded key in [B]; "y" and section "c" do not exist.
  const Query queries[] = {{"a", "K", "1"}, {" b ", "X", "3"}, {"b", "y", nullptr}, {"c", "k", nullptr}};
  // The document is looked up twenty times (five rounds of four queries) while the limit holds;
  // each FindEntry still runs after a wrong answer, but the result stays false.
  auto all_right = [&](const Document& doc) {
    bool right = true;
    for (int round = 0; round < 5; ++round)
      for (const Query& q : queries) {
        const std::optional<Entry> e = doc.FindEntry(q.section, q.key);
        right = right && (q.expected ? e && e->value == q.expected : !e);
      }
    return right;
  };
  // None of the tables, or the section table only, can be had.
  for (const long allowed : {0L, 1L}) {
    const Document doc(text);
    cstest::FailAllocationsAfter(allowed);
    // The answers and the refused count are captured before the limit is lifted, so the EXPECT
    // lines below, which may allocate for their messages, run with normal allocation.
    const bool short_of_memory = all_right(doc);
    const long refused = cstest::RefusedAllocations();
    cstest::AllowAllocations();
    EXPECT_TRUE(short_of_memory) << allowed;
    EXPECT_GT(refused, 0) << allowed;  // the tables were asked for, and refused
    // The same document must keep answering correctly once memory is back.
    EXPECT_TRUE(all_right(doc)) << allowed;
  }
}

TEST(IniRead, KeyAndSectionLists) {
  // "top=1" comes before any header and so belongs to no section; ";c=2" is a comment and
  // "noentry" has no '='; "[ONE]" is a second section that also matches "one".
  Document doc("top=1\n[One]\nb=1\n;c=2\nnoentry\na=2\nB=3\n[two]\n[ONE]\nz=1\n");
  // Only the first section named "one" is listed, so z=1 from [ONE] is absent; keys keep their
  // spelling and file order.
  EXPECT_EQ(Joined(KeyNames(doc, "one")), "b|a|B|");  // duplicates listed, comments not
  EXPECT_EQ(Joined(KeyNames(doc, "two")), "");
  // Every header is listed in file order, including names that are duplicates when case is
  // ignored.
  EXPECT_EQ(Joined(SectionNames(doc)), "One|two|ONE|");
}

TEST(IniRead, ListsAreCutAsWindowsCutsThem) {
  // Three 5-byte names, each with its zero, make 18 bytes; the closing extra zero makes 19.
  const std::vector<std::string_view> names{"name1", "name2", "name4"};  // 18 bytes
  struct Case {
    std::size_t size;
    std::size_t result;
    std::string bytes;
  } cases[] = {
      {20, 18, std::string("name1\0name2\0name4\0\0", 19)},
      {19, 17, std::string("name1\0name2\0name4\0\0", 19)},
      {16, 14, std::string("name1\0name2\0na\0\0", 16)},
      {2, 0, std::string("\0\0", 2)},
      {1, 0, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer is filled with 'x' so any byte left untouched shows. Index max(size,
    // bytes.size()) is the first byte the call must not write.
    std::string buffer(32, 'x');
    EXPECT_EQ(CopyList(names, buffer.data(), c.size), c.result);
    EXPECT_EQ(buffer.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(buffer[std::max(c.size, c.bytes.size())], 'x');  // nothing past the buffer
  }
}

TEST(IniRead, ValueCopyTruncates) {
  char buffer[8] = "xxxxxxx";
  // A size of 0 writes nothing, not even a terminator.
  EXPECT_EQ(CopyValue("abcdefghij", buffer, 0), 0u);
  EXPECT_EQ(buffer[0], 'x');
  // Size 5 holds four characters and the terminator; the count returned leaves the terminator out.
  EXPECT_EQ(CopyValue("abcdefghij", buffer, 5), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(CopyValue("ab", buffer, 5), 2u);
  EXPECT_STREQ(buffer, "ab");
}

enum Op { kSet, kDelKey, kDelSection };

TEST(IniEdit, ChangesOnlyWhatItAddresses) {
  const std::string nl(cslib::port::NewFileLineEnding());  // a file without line ends yet
  // Each case gives the whole file before and after. A replaced value keeps the key's spelling and
  // the blanks around it. A new key goes after the section's last non-blank line, so blank lines
  // before the next header stay below it. Inserted lines take the file's own line ending.
  struct Case {
    const char* what;
    std::string before;
    Op op;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  } cases[] = {
      {"replace keeps spelling and spacing", "; head\n[s]\n  Key = old  \nz=1\n", kSet, "S", "key",
       "new", "; head\n[s]\n  Key = new  \nz=1\n"},
      {"replace a quoted value", "[s]\nk=\"old\"\n", kSet, "s", "k", "new", "[s]\nk=new\n"},
      {"replace an empty value", "[s]\nk=\nj=2\n", kSet, "s", "k", "v", "[s]\nk=v\nj=2\n"},
      {"new key after the last non-blank line", "[a]\nx=1\n; note\n\n\n[b]\ny=2\n", kSet, "a", "n",
       "v", "[a]\nx=1\n; note\nn=v\n\n\n[b]\ny=2\n"},
      {"new key in a CRLF file", "[a]\r\nx=1\r\n\r\n[b]\r\n", kSet, "a", "n", "v",
       "[a]\r\nx=1\r\nn=v\r\n\r\n[b]\r\n"},
      {"new key in a CR file", "[a]\rx=1\r", kSet, "a", "n", "v", "[a]\rx=1\rn=v\r"},
      {"new key into a last line without newline", "[a]\r\nx=1", kSet, "a", "n", "v",
       "[a]\r\nx=1\r\nn=v\r\n"},
      {"new key into a header-only section", "[a]\n[b]\n", kSet, "a", "n", "v", "[a]\nn=v\n[b]\n"},
      {"new section at the end", "x=0\n[a]\nx=1\n\n", kSet, "b", "n", "v",
       "x=0\n[a]\nx=1\n\n[b]\nn=v\n"},
      {"new section, no final newline", "[a]\nx=1", kSet, " b ", " n ", "v",
       "[a]\nx=1\n[b]\nn=v\n"},
      {"new file", "", kSet, "a", "k", " v ", "[a]" + nl + "k= v " + nl},
      {"first of duplicate sections and keys", "[s]\nk=1\nk=2\n[S]\nk=3\n", kSet, "s", "K", "9",
       "[s]\nk=9\nk=2\n[S]\nk=3\n"},
      {"byte-order mark kept", "\xEF\xBB\xBFk=0\n[s]\n", kSet, "s", "k", "1",
       "\xEF\xBB\xBFk=0\n[s]\nk=1\n"},
      {"delete a key line", "[s]\r\na=1\r\nb=2\r\n", kDelKey, "s", "A", nullptr, "[s]\r\nb=2\r\n"},
      {"delete the last line without newline", "[s]\na=1\nb=2", kDelKey, "s", "b", nullptr,
       "[s]\na=1\n"},
      {"delete a section with its comments", "[a]\nx=1\n; c\n\n[b]\ny=2\n[c]\n", kDelSection, "B",
       nullptr, nullptr, "[a]\nx=1\n; c\n\n[c]\n"},
      {"delete the last section", "[a]\nx=1\n[b]\ny=2", kDelSection, "b", nullptr, nullptr,
       "[a]\nx=1\n"},
      {"first section right after a lone byte-order mark", "\xEF\xBB\xBF", kSet, "s", "k", "v",
       "\xEF\xBB\xBF[s]" + nl + "k=v" + nl},
      {"a value with blanks takes all after the =", "[s]\nk = x\n", kSet, "s", "k", " y ",
       "[s]\nk = y \n"},
      {"empty key line kept, the real key added", "[s]\n=note\n", kSet, "s", "k", "v",
       "[s]\n=note\nk=v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc(c.before);
    std::string out;
    Edit r = c.op == kSet      ? SetValue(doc, c.section, c.key, c.value, &out)
             : c.op == kDelKey ? DeleteKey(doc, c.section, c.key, &out)
                               : DeleteSection(doc, c.section, &out);
    // Because this ASSERT sits in the test body, the first case that does not report a change ends
    // the whole test.
    ASSERT_EQ(r, Edit::kChanged);
    EXPECT_EQ(out, c.after);
  }
}

TEST(IniEdit, WritesReadBackAndNoOpsChangeNothing) {
  Document doc("[s]\nk=v\n");
  std::string out = "untouched";
  // Edits that change nothing report kUnchanged and leave out exactly as it was.
  EXPECT_EQ(SetValue(doc, "s", "k", "v", &out), Edit::kUnchanged);
  EXPECT_EQ(DeleteKey(doc, "s", "missing", &out), Edit::kUnchanged);
  EXPECT_EQ(DeleteKey(doc, "missing", "k", &out), Edit::kUnchanged);
  EXPECT_EQ(DeleteSection(doc, "missing", &out), Edit::kUnchanged);
  EXPECT_EQ(out, "untouched");

  // AddValue leaves an existing non-empty value alone, even when the key is spelled in another
  // case.
  EXPECT_EQ(AddValue(doc, "s", "K", "other", &out), Edit::kUnchanged);  // first one stays
  EXPECT_EQ(out, "untouched");
  // An existing empty value, however, is filled in.
  ASSERT_EQ(AddValue(Document("[s]\nk=\n"), "s", "k", "v", &out), Edit::kChanged);
  EXPECT_EQ(out, "[s]\nk=v\n");

  // Written again, a value with blanks around it changes no byte.
  for (const char* text : {" x ", "\tx", "x  ", "\" q \""}) {
    SCOPED_TRACE(text);
    std::string once;
    ASSERT_EQ(SetValue(doc, "s", "k", text, &once), Edit::kChanged);
    // A read of " x " gives "x", trimmed, yet writing " x " again reports no change, so the no-op
    // test cannot rest on the value a read returns.
    EXPECT_EQ(SetValue(Document(once), "s", "k", text, &out), Edit::kUnchanged);
  }
  // An empty key name addresses no line, so lines like "=note" are never removed.
  const Document notes("[s]\n=first note\n  = second\nk=v\n");
  out = "untouched";
  EXPECT_EQ(DeleteKey(notes, "s", "", &out), Edit::kUnchanged);
  EXPECT_EQ(DeleteKey(notes, "s", "  ", &out), Edit::kUnchanged);
  EXPECT_FALSE(notes.FindEntry("s", ""));
  EXPECT_EQ(out, "untouched");

  // '=' and ';' inside a value are written as they are; a read splits only at the first '=' and
  // has no inline comments, so the value comes back intact and k is left alone.
  ASSERT_EQ(SetValue(doc, "s", "k2", "a=b;c", &out), Edit::kChanged);
  EXPECT_EQ(Read(out, "s", "k2"), "a=b;c");
  EXPECT_EQ(Read(out, "s", "k"), "v");
}

TEST(IniEdit, RefusesWhatWouldDamageTheFile) {
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"line feed in the value", "s", "k", "a\nb=c"},
      {"carriage return in the value", "s", "k", "a\rb"},
      {"line break in the key", "s", "k\nx", "v"},
      {"line break in the section", "s\n[t]", "k", "v"},
      {"key holding =", "s", "a=b", "v"},
      {"key starting with [", "s", " [k]", "v"},
      {"key starting with ;", "s", ";k", "v"},
      {"empty key", "s", "  ", "v"},
      {"section holding ]", "a]b", "k", "v"},
      {"empty section", " ", "k", "v"},
  };
  Document doc("[s]\nk=v\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "untouched";
    EXPECT_EQ(SetValue(doc, c.section, c.key, c.value, &out), Edit::kRefused);
    EXPECT_EQ(out, "untouched");
  }
}

TEST(IniEdit, SeveralKeysInOneEdit) {
  const Document doc("[s]\nA=1\nb=\n\n[t]\n");
  std::string out;
  // Without keeping, the pairs are applied in list order: first matches are replaced in place and
  // the rest are appended after the section's last non-blank line, so the repeated "A" becomes a
  // second A line that a read never reaches.
  ASSERT_EQ(SetValues(doc, "S", {{"a", "x"}, {"B", "y"}, {"c", "z"}, {"A", "w"}}, false, &out),
            Edit::kChanged);
  EXPECT_EQ(out, "[s]\nA=x\nb=y\nc=z\nA=w\n\n[t]\n");
  // Keeping values: a non-empty one stays, an empty one is filled, a key named twice once.
  ASSERT_EQ(SetValues(doc, "s", {{"a", "x"}, {"b", "y"}, {"c", "z"}, {"C", "w"}}, true, &out),
            Edit::kChanged);
  EXPECT_EQ(out, "[s]\nA=1\nb=y\nc=z\n\n[t]\n");
  // A section that does not exist yet is appended at the end of the file, after "[t]".
  ASSERT_EQ(SetValues(doc, "new", {{"k", "v"}}, false, &out), Edit::kChanged);
  EXPECT_EQ(out, "[s]\nA=1\nb=\n\n[t]\n[new]\nk=v\n");
  out = "untouched";
  EXPECT_EQ(SetValues(doc, "s", {{"A", "1"}}, false, &out), Edit::kUnchanged);
  // One bad pair refuses the whole edit, even though {"k", "v"} is valid on its own, and out stays
  // untouched.
  EXPECT_EQ(SetValues(doc, "s", {{"k", "v"}, {"[bad", "v"}}, false, &out), Edit::kRefused);
  EXPECT_EQ(out, "untouched");
}

TEST(IniEdit, MoveSectionCarriesEveryEntry) {
  const struct {
    const char* what;
    std::string before;
    const char *source, *target;
    Edit result;
    std::string after;
    std::string keys;
  } cases[] = {
      {"into a new section, quotes and spacing of values kept",
       "[a]\nk = \" v \" \n;c\ne=\n=note\n[b]\n", "A", "t", Edit::kChanged, "[b]\n[t]\nk=\" v \"\n",
       "k|"},
      {"into an existing one, duplicates after", "[t]\nk=old\n\n[s]\nk=1\nK=2\n", "s", "t",
       Edit::kChanged, "[t]\nk=1\nK=2\n\n", "k|K|"},
      {"the last section, no final newline", "[t]\nx=1\n[s]\nk=v", "s", "t", Edit::kChanged,
       "[t]\nx=1\nk=v\n", "k|"},
      {"missing source", "[t]\n", "s", "t", Edit::kUnchanged, "", ""},
      {"only empty entries", "[s]\nk=\n", "s", "t", Edit::kUnchanged, "", ""},
      {"the same section", "[s]\nk=v\n", "s", " S ", Edit::kUnchanged, "", ""},
      {"a key that cannot be written", "[s]\nk=v\n[x=1\n", "s", "t", Edit::kRefused, "", ""},
      {"a target that cannot be written", "[s]\nk=v\n", "s", "a]b", Edit::kRefused, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "untouched";
    Moved moved;
    ASSERT_EQ(MoveSection(Document(c.before), c.source, c.target, &out, &moved), c.result);
    // out is written only when the move reports a change.
    EXPECT_EQ(out, c.result == Edit::kChanged ? c.after : "untouched");
    std::string keys;
    for (const std::string& k : moved.keys) keys += k + "|";
    EXPECT_EQ(keys, c.keys);
  }
}

// UTF-16LE bytes of ASCII text, with or without the byte-order mark.
std::string Utf16(std::string_view ascii, bool mark = true) {
  std::string bytes = mark ? "\xFF\xFE" : "";
  // Each ASCII byte is followed by a zero byte, which is correct for UTF-16LE only when the input
  // is ASCII.
  for (const char c : ascii) bytes.append({c, '\0'});
  return bytes;
}

// A file in UTF-16LE with its mark is taken as text; anything else stays bytes. Only a
// text that stands for every byte exactly can be written back.
TEST(IniWide, FilesWithTheMarkAreText) {
  const struct {
    const char* what;
    std::string bytes;
    bool wide, exact;
    std::string text;
  } cases[] = {
      {"entries", Utf16("[s]\r\nk = \"v\"\r\n"), true, true, "[s]\r\nk = \"v\"\r\n"},
      {"mark alone", Utf16(""), true, true, ""},
      // Stand-ins where it is not exact: read, never written back.
      {"odd byte", Utf16("[s]\nk=v") + "!", true, false, ""},
      {"lone surrogate", Utf16("[s]\nk=") + std::string("\x00\xD8", 2) + Utf16("v", false), true,
       false, ""},
      {"zero unit", Utf16("[s]\nk=a") + std::string(2, '\0') + Utf16("b", false), true, true,
       std::string("[s]\nk=a\0b", 9)},
      {"big-endian mark", "\xFE\xFF" + Utf16("[s]", false), false, true,
       "\xFE\xFF" + Utf16("[s]", false)},
      {"half a mark", "\xFF", false, true, "\xFF"},
      {"UTF-8 mark", "\xEF\xBB\xBF[s]\nk=v\n", false, true, "\xEF\xBB\xBF[s]\nk=v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Document doc(c.bytes);
    EXPECT_EQ(doc.wide(), c.wide);
    EXPECT_EQ(doc.exact(), c.exact);
    if (c.exact) {
      EXPECT_EQ(doc.content(), c.text);
    }
    std::string back = doc.content();
    // A text that is not exact cannot be turned back into file bytes, and FileBytes says so by
    // returning false.
    EXPECT_EQ(FileBytes(doc, &back), c.exact);
    if (c.exact) {
      EXPECT_EQ(back, c.bytes);
    }
  }
  // A document that is not exact can still be read.
  EXPECT_EQ(Read(Utf16("[s]\nk=v") + "!", "s", "k"), "v");
  const Document wide(Utf16("[s]\r\nk=v\r\n"));
  EXPECT_EQ(Read(Utf16("[s]\r\nk = \"v\"\r\n"), "s", "k"), "v");
  // A zero unit ends the value, just as a zero byte does in narrow text.
  EXPECT_EQ(Read(Utf16("[s]\nk=a") + std::string(2, '\0') + Utf16("b", false), "s", "k"), "a");
  std::string out;
  ASSERT_EQ(SetValue(wide, "s", "j", "w", &out), Edit::kChanged);
  ASSERT_TRUE(FileBytes(wide, &out));
  // The edit takes the file's CRLF ending, and the bytes are encoded back into UTF-16LE with the
  // mark.
  EXPECT_EQ(out, Utf16("[s]\r\nk=v\r\nj=w\r\n"));
}

// New lines take the file's own ending; a file without one takes this system's.
TEST(IniWide, LineEndOfNewLines) {
  const std::string native(cslib::port::NewFileLineEnding());
  const struct {
    std::string content, eol;
  } cases[] = {{"", native},          {"[s]", native},      {"[s]\nk=v\n", "\n"},
               {"[s]\r\n", "\r\n"},   {"[s]\rk=v\r", "\r"}, {Utf16("[s]\r\n"), "\r\n"},
               {Utf16("[s]"), native}};
  // The ending comes from the file's text; an empty file, or a single line with no break, takes
  // the system's ending.
  for (const auto& c : cases) EXPECT_EQ(Document(c.content).LineEnding(), c.eol) << c.content;
  std::string out;
  ASSERT_EQ(SetValue(Document(""), "s", "k", "v", &out), Edit::kChanged);
  EXPECT_EQ(out, "[s]" + native + "k=v" + native);
}

}  // namespace
