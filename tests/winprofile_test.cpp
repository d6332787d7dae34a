// The INI engine beside the system's own profile functions: each case of the table puts
// one file in two places, makes the same call through the engine and through
// GetPrivateProfileStringA / WritePrivateProfileStringA, and compares the answers (a
// read's length and text, a write's result and the file's bytes after it). A case may
// differ only when the porting guide lists it under "The INI engine beside kernel32",
// and every case listed there must still differ. On Windows the system answers live
// (and CSLIB_RECORD_WINDOWS_ANSWERS=<file> records them); elsewhere the answers
// recorded under Wine stand in, so both builds hold the engine to the same table.
#include "port/profile.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

using cstest::FileExists;
using cstest::ReadFile;
using cstest::WideFile;
using cstest::WriteFile;

constexpr const char* kAnswers = CSLIB_TEST_SOURCE_DIR "/windows_profile_answers.txt";
constexpr const char* kGuide = CSLIB_TEST_SOURCE_DIR "/../docs/porting.md";

// Printable and on one line: `\` and every byte outside 0x20..0x7E escaped.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u > 0x7E) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* kNone = "\x01none";  // a null argument

const char* Arg(const std::string& s) {
  return s == kNone ? nullptr : s.c_str();
}

struct Case {
  const char* id;
  std::string file;  // the file before the call; kNone: no file
  bool write;
  std::string section, key, text;  // text: the default of a read, the value of a write
  int size = 64;
};

std::vector<Case> Cases() {
  const std::string crlf = "[s]\r\nk=v\r\n";
  const std::string longValue(300, 'v'), longKey256(256, 'K'), longKey300(300, 'K');
  const std::string N = kNone;
  std::vector<Case> c = {
      // Names: case, blanks around and inside.
      {"read-plain", crlf, false, "s", "k", "def"},
      {"read-name-case", "[Sec]\r\nKey=v\r\n", false, "sEC", "kEY", "def"},
      {"read-blanks-around-names", "[  s  ]\r\n  k  =v\r\n", false, " s ", " k ", "def"},
      {"read-inner-blanks", "[a  b]\r\nk=v\r\n", false, "a b", "k", "def"},
      {"read-tab-around-name", "[\ts\t]\r\n\tk\t=v\r\n", false, "s", "k", "def"},
      // Values: blanks, quotes, comments.
      {"read-value-blanks", "[s]\r\nk=   v w  \r\n", false, "s", "k", "def"},
      {"read-value-tabs", "[s]\r\nk=\tv\t\r\n", false, "s", "k", "def"},
      {"read-quoted", "[s]\r\nk=\"  a b  \"\r\n", false, "s", "k", "def"},
      {"read-single-quoted", "[s]\r\nk='x y'\r\n", false, "s", "k", "def"},
      {"read-mismatched-quotes", "[s]\r\nk=\"a b'\r\n", false, "s", "k", "def"},
      {"read-lone-quote", "[s]\r\nk=\"\r\n", false, "s", "k", "def"},
      {"read-empty-quotes", "[s]\r\nk=\"\"\r\n", false, "s", "k", "def"},
      {"read-inner-quotes", "[s]\r\nk=\"a\" b \"c\"\r\n", false, "s", "k", "def"},
      {"read-no-inline-comment", "[s]\r\nk=b ; c\r\n", false, "s", "k", "def"},
      {"read-comment-line", "[s]\r\n;k=v\r\n", false, "s", ";k", "def"},
      {"read-hash-is-text", "[s]\r\n#k=v\r\n", false, "s", "#k", "def"},
      {"read-zero-byte-ends-value", std::string("[s]\r\nk=ab\0cd\r\n", 14), false, "s", "k", "def"},
      {"read-empty-value", "[s]\r\nk=\r\n", false, "s", "k", "def"},
      {"read-second-equals", "[s]\r\nk=a=b\r\n", false, "s", "k", "def"},
      // Duplicates and structure.
      {"read-duplicate-key", "[s]\r\nk=1\r\nk=2\r\n", false, "s", "k", "def"},
      {"read-duplicate-section", "[s]\r\nk=1\r\n[S]\r\nj=2\r\n", false, "s", "j", "def"},
      {"list-duplicate-keys", "[s]\r\nk=1\r\nK=2\r\nj=3\r\n", false, "s", N, "def"},
      {"list-sections", "[a]\r\nx=1\r\n[b]\r\n; c\r\n[c]\r\n", false, N, N, "def"},
      {"list-keys-cut", "[s]\r\nname1=1\r\nname2=2\r\nname4=4\r\n", false, "s", N, "def", 16},
      {"list-keys-empty-section", "[s]\r\n[t]\r\nk=v\r\n", false, "s", N, "def"},
      {"read-header-junk", "[s] junk\r\nk=v\r\n", false, "s", "k", "def"},
      {"read-bracket-in-name", "[a]b]\r\nk=v\r\n", false, "a]b", "k", "def"},
      {"read-unclosed-header", "[s]\r\nk=1\r\n[t\r\nj=2\r\n", false, "s", "j", "def"},
      {"read-before-first-header", "k=v\r\n[s]\r\n", false, "", "k", "def"},
      {"read-empty-key-name", "[s]\r\n=v\r\n", false, "s", "", "def"},
      {"read-bare-key-before-entry", "[s]\r\nk\r\nk=v\r\n", false, "s", "k", "def"},
      {"list-bare-key", "[s]\r\nk\r\nj=v\r\n", false, "s", N, "def"},
      // Missing things and defaults.
      {"read-missing-file", N, false, "s", "k", "def"},
      {"read-missing-section", crlf, false, "t", "k", "def"},
      {"read-missing-key", crlf, false, "s", "j", "def"},
      {"read-default-trailing-blanks", crlf, false, "s", "j", "def  "},
      {"read-default-leading-blanks", crlf, false, "s", "j", "  def"},
      {"read-default-quoted", crlf, false, "s", "j", "\"def\""},
      {"read-default-single-quoted", crlf, false, "s", "j", "'def'"},
      {"read-default-quoted-blanks", crlf, false, "s", "j", "\" def \"  "},
      {"read-default-lone-quote", crlf, false, "s", "j", "\"def"},
      {"read-default-null", crlf, false, "s", "j", N},
      {"read-default-cut", crlf, false, "s", "j", "0123456789", 5},
      {"list-sections-missing-file", N, false, N, N, "def"},
      // Sizes, long lines and keys.
      {"read-value-cut", "[s]\r\nk=" + longValue + "\r\n", false, "s", "k", "def"},
      {"read-long-line", "[s]\r\nk=" + longValue + "\r\n", false, "s", "k", "def", 1024},
      {"read-key-256", "[s]\r\n" + longKey256 + "=v\r\n", false, "s", longKey256, "def"},
      {"read-key-300", "[s]\r\n" + longKey300 + "=v\r\n", false, "s", longKey300, "def"},
      {"read-size-1", crlf, false, "s", "k", "def", 1},
      // Line ends and byte order marks.
      {"read-lf", "[s]\nk=v\n", false, "s", "k", "def"},
      {"read-cr", "[s]\rj=1\rk=v\r", false, "s", "k", "def"},
      {"read-mixed-ends", "[s]\r\nj=1\nk=v\r", false, "s", "k", "def"},
      {"read-no-final-end", "[s]\r\nk=v", false, "s", "k", "def"},
      {"read-utf8-mark", "\xEF\xBB\xBF[s]\r\nk=v\r\n", false, "s", "k", "def"},
      {"read-utf16-mark", WideFile(u"[s]\r\nk=v\r\n"), false, "s", "k", "def"},
      {"list-utf16-mark", WideFile(u"[s]\r\nk=v\r\n[t]\r\n"), false, N, N, "def"},
      // Writes.
      {"write-new-file", N, true, "s", "k", "v"},
      {"write-new-key-crlf", crlf, true, "s", "j", "w"},
      {"write-new-key-lf", "[s]\nk=v\n", true, "s", "j", "w"},
      {"write-existing-key", crlf, true, "s", "k", "w"},
      {"write-existing-key-case", "[S]\r\nKey=v\r\n", true, "s", "key", "w"},
      {"write-new-section", crlf, true, "t", "k", "v"},
      {"write-new-section-no-final-end", "[s]\r\nk=v", true, "t", "k", "v"},
      {"write-empty-value", crlf, true, "s", "k", ""},
      {"write-blanks-in-value", crlf, true, "s", "k", "  a b  "},
      {"write-quoted-value", crlf, true, "s", "k", "\"q\""},
      {"write-duplicate-key", "[s]\r\nk=1\r\nk=2\r\n", true, "s", "k", "3"},
      {"write-unchanged", crlf, true, "s", "k", "v"},
      {"write-delete-key", "[s]\r\nj=1\r\nk=v\r\n", true, "s", "k", N},
      {"write-delete-section", "[s]\r\nk=v\r\n[t]\r\nj=1\r\n", true, "s", N, N},
      {"write-delete-in-missing-file", N, true, "s", "k", N},
      {"write-utf16-file", WideFile(u"[s]\r\nk=v\r\n"), true, "s", "j", "w"},
      {"write-key-300", crlf, true, "s", longKey300, "v"},
  };
  return c;
}

class WindowsProfileTest : public cstest::WinDirTest {
 protected:
  // The answer of one implementation to one case, on its own copy of the file.
  std::string Answer(const Case& c, bool system, std::size_t n) {
    const std::string path = WinFile((system ? "win" : "lib") + std::to_string(n) + ".ini");
    if (c.file != kNone) WriteFile(path, c.file);
    std::string answer;
    if (c.write) {
      const bool ok = system ? SystemWrite(c, path)
                             : cslib::port::ProfileWriteString(Arg(c.section), Arg(c.key),
                                                               Arg(c.text), path.c_str());
      answer = std::string(ok ? "1" : "0") + ":" +
               (FileExists(path) ? Escaped(ReadFile(path)) : std::string("(no file)"));
    } else {
      std::string buffer(static_cast<std::size_t>(c.size) + 2, '#');
      const std::size_t got = system ? SystemRead(c, path, buffer.data())
                                     : cslib::port::ProfileGetString(
                                           Arg(c.section), Arg(c.key), Arg(c.text), buffer.data(),
                                           static_cast<std::size_t>(c.size), path.c_str());
      // The length, then what the buffer holds up to and with the two bytes past it.
      answer =
          std::to_string(got) + ":" + Escaped(buffer.substr(0, std::min(buffer.size(), got + 2)));
    }
    return answer;
  }

#ifdef _WIN32
  static bool SystemWrite(const Case& c, const std::string& path) {
    const bool ok =
        WritePrivateProfileStringA(Arg(c.section), Arg(c.key), Arg(c.text), path.c_str());
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
    return ok;
  }
  static std::size_t SystemRead(const Case& c, const std::string& path, char* buffer) {
    return GetPrivateProfileStringA(Arg(c.section), Arg(c.key), Arg(c.text), buffer,
                                    static_cast<DWORD>(c.size), path.c_str());
  }
#else
  static bool SystemWrite(const Case&, const std::string&) {
    return false;
  }
  static std::size_t SystemRead(const Case&, const std::string&, char*) {
    return 0;
  }
#endif
};

std::string HostPath(const char* path) {
#ifdef _WIN32
  // The source tree is a POSIX path; Wine shows the POSIX root as drive Z:.
  if (path[0] == '/') return std::string("Z:") + path;
#endif
  return path;
}

// The recorded system answers: one "id<TAB>answer" a line.
std::map<std::string, std::string> RecordedAnswers() {
  std::map<std::string, std::string> answers;
  std::ifstream in(HostPath(kAnswers), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) answers[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return answers;
}

// The case ids the guide lists as known differences on this system: the first `...` of
// each table row under the heading "## The INI engine beside kernel32", up to the next
// heading; a row whose first cell says "(Linux)" or "(Windows)" holds only there.
std::set<std::string> ListedDifferences() {
#ifdef _WIN32
  const std::string other = "(Linux)";
#else
  const std::string other = "(Windows)";
#endif
  std::set<std::string> ids;
  std::ifstream in(HostPath(kGuide), std::ios::binary);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line.rfind("## The INI engine beside kernel32", 0) == 0;
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    const std::size_t cell_end = line.find('|', 1);
    if (end == std::string::npos || cell_end == std::string::npos) continue;
    if (line.substr(end, cell_end - end).find(other) != std::string::npos) continue;
    ids.insert(line.substr(3, end - 3));
  }
  return ids;
}

TEST_F(WindowsProfileTest, DiffersFromTheSystemOnlyWhereTheGuideSays) {
  const std::vector<Case> cases = Cases();
  const std::set<std::string> listed = ListedDifferences();
  EXPECT_FALSE(listed.empty()) << "no differences read from " << kGuide;
  std::map<std::string, std::string> system;
#ifdef _WIN32
  for (std::size_t i = 0; i < cases.size(); ++i) system[cases[i].id] = Answer(cases[i], true, i);
  if (const char* record = std::getenv("CSLIB_RECORD_WINDOWS_ANSWERS")) {
    std::ofstream out(record, std::ios::binary);
    for (const Case& c : cases) out << c.id << '\t' << system[c.id] << '\n';
  }
  // The live answers must be the recorded ones, or the other builds test against a
  // table that no longer holds.
  EXPECT_EQ(system, RecordedAnswers());
#else
  system = RecordedAnswers();
#endif
  std::set<std::string> differing;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    ASSERT_EQ(system.count(c.id), 1u) << "no recorded system answer";
    const std::string ours = Answer(c, false, i);
    if (ours != system[c.id]) {
      differing.insert(c.id);
      EXPECT_EQ(listed.count(c.id), 1u)
          << "differs without a row in the guide\n  system: " << system[c.id]
          << "\n  engine: " << ours;
    }
  }
  for (const std::string& id : listed)
    EXPECT_EQ(differing.count(id), 1u) << id << " is listed in the guide but no longer differs";
}

}  // namespace
