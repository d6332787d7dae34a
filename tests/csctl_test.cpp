// csctl run as a real process, in a fresh Windows directory each: every sub-command's
// main path, its failures (exit status and the one-line message), and --json output
// parsed back.
#include <cslib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "port/common/ini.h"
#include "port/native_text.h"
#include "port/profile.h"
#include "port/registry.h"
#ifndef _WIN32
#include "support/cupsd.h"
#endif
#include "support/testenv.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using Json = nlohmann::json;
namespace port = cslib::port;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  Json json() const { return Json::parse(out); }
};

// Runs csctl with args; its output goes through files, so nothing can block on a pipe.
#ifdef _WIN32
// The arguments are quoted for the C run time's splitting; the text-mode line ends of
// the standard streams are read back as the plain ends the POSIX build writes.
std::string QuotedArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string PlainLineEnds(std::string text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

Result RunCsctl(const std::vector<std::string>& args) {
  cstest::TempDir io;
  const std::string outPath = io.File("out");
  const std::string errPath = io.File("err");
  std::string command = QuotedArgument(CSCTL_PATH);
  for (const std::string& a : args) command += " " + QuotedArgument(a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  Result run;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << CSCTL_PATH << ": " << GetLastError();
    return run;
  }
  CloseHandle(info.hThread);
  // The watchdog: a csctl that hangs is ended and counted as failed.
  DWORD code = 255;
  if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 255);
    WaitForSingleObject(info.hProcess, INFINITE);
    ADD_FAILURE() << "csctl did not end within a minute";
  } else if (!GetExitCodeProcess(info.hProcess, &code)) {
    code = 255;
  }
  CloseHandle(info.hProcess);
  run.status = static_cast<int>(code);
  run.out = PlainLineEnds(cstest::ReadFile(outPath));
  run.err = PlainLineEnds(cstest::ReadFile(errPath));
  return run;
}
#else
// Runs a program (argument 0 is its path) the way Csctl runs csctl.
Result Run(std::vector<std::string> all) {
  cstest::TempDir io;
  const std::string outPath = io.File("out");
  const std::string errPath = io.File("err");
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  Result run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << all[0];
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = cstest::ReadFile(outPath);
  run.err = cstest::ReadFile(errPath);
  return run;
}

Result RunCsctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{CSCTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return Run(std::move(all));
}

// csctl with every file it writes held to `blocks` blocks of 512 bytes: a write past
// that fails as a full disk does (the signal such a write raises is ignored), which
// even root cannot get round.
Result RunCsctlWithFileLimit(int blocks, const std::vector<std::string>& args) {
  std::vector<std::string> all{
      "/bin/sh", "-c",
      "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"", CSCTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return Run(std::move(all));
}
#endif

// ---- The JSON page: docs/csctl.md's tables of each command's keys and types.

struct PageKey {
  std::vector<std::string> types;  // "string", "number", "boolean", "null", "array", "object"
  bool always = false;
};
// Per command (the heading's name in backquotes), its keys by path: "a.b", "a[].b",
// "a[]" for the elements of a, "*" for a name that comes from the data.
using JsonPage = std::map<std::string, std::map<std::string, PageKey>>;

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

JsonPage ReadJsonPage() {
  JsonPage page;
  std::istringstream in(cstest::ReadFile(CSCTL_JSON_PAGE));
  std::string line;
  std::string command;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      const std::size_t open = line.find('`');
      const std::size_t close = open == std::string::npos ? open : line.find('`', open + 1);
      command = close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
      continue;
    }
    if (command.empty() || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) cells.push_back(Trimmed(cell));
    if (cells.size() < 3) continue;
    PageKey key;
    std::string types = cells[1];
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t next = types.find(" or ", at);
      key.types.push_back(types.substr(at, next == std::string::npos ? next : next - at));
      at = next == std::string::npos ? next : next + 4;
    }
    key.always = cells[2].rfind("always", 0) == 0;
    page[command][cells[0].substr(1, cells[0].size() - 2)] = key;
  }
  return page;
}

const JsonPage& Page() {
  static const JsonPage page = ReadJsonPage();
  return page;
}

std::string JsonType(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  return v.is_array() ? "array" : "object";
}

// The page's name of a command line: its command words, "printer list --driver" for the
// filtered list.
std::string PageCommand(const std::vector<std::string>& args) {
  static const std::set<std::string> withValue{"--db",      "--file",   "--spooler",
                                               "--port",    "--driver", "--model",
                                               "--section", "-o",       "--output"};
  std::vector<std::string> words;
  bool driver = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--driver") driver = true;
    if (withValue.count(args[i])) {
      ++i;
      continue;
    }
    if (args[i].rfind("-", 0) != 0) words.push_back(args[i]);
  }
  if (words.empty()) return "";
  std::string command = words[0];
  if (words[0] != "sysinfo" && words.size() > 1) command += " " + words[1];
  return command + (driver ? " --driver" : "");
}

// Checks one value at path of the page's keys of a command: documented, of a documented
// type, and (for an object) holding every key the page says is always there.
void CheckValue(const std::map<std::string, PageKey>& keys, const std::string& path, const Json& v,
                const std::string& where, std::set<std::string>* seen) {
  // An array's objects are told by their keys ("a[].b"), not by a line of their own.
  const bool element = path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0;
  if (!path.empty() && !(element && v.is_object() && !keys.count(path))) {
    const auto found = keys.find(path);
    if (found == keys.end()) {
      ADD_FAILURE() << where << ": `" << path << "` is not on the JSON page";
      return;
    }
    const std::vector<std::string>& types = found->second.types;
    EXPECT_NE(std::find(types.begin(), types.end(), JsonType(v)), types.end())
        << where << ": `" << path << "` is " << JsonType(v) << " (" << v.dump() << ")";
    if (seen) seen->insert(path);
  }
  const std::string prefix = path.empty() ? "" : path + ".";
  if (v.is_array()) {
    for (const Json& item : v) CheckValue(keys, path + "[]", item, where, seen);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [name, member] : v.items()) {
    const std::string literal = prefix + name;
    CheckValue(keys, keys.count(literal) ? literal : prefix + "*", member, where, seen);
  }
  for (const auto& [key, info] : keys) {
    if (!info.always || key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string name = key.substr(prefix.size());
    if (name.find_first_of(".[*") != std::string::npos) continue;
    EXPECT_TRUE(v.contains(name)) << where << ": `" << key << "` (always) is missing";
  }
}

// Every --json document is checked against the page: the command's table, or the
// failure table for a failure or refusal in the common shape.
void CheckAgainstPage(const std::vector<std::string>& args, const Result& r,
                      std::set<std::string>* seen = nullptr) {
  if (std::find(args.begin(), args.end(), "--json") == args.end() || r.out.empty()) return;
  const Json doc = Json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) return;  // output other than a document: the test at hand says
  const bool failure = r.status != 0 && doc.contains("error") && doc["error"].is_string();
  const std::string command = failure ? "failure" : PageCommand(args);
  const auto keys = Page().find(command);
  if (keys == Page().end()) {
    ADD_FAILURE() << "`" << command << "` has no table on the JSON page";
    return;
  }
  const std::string where = command + " (" + r.out.substr(0, 200) + ")";
  std::set<std::string> found;
  CheckValue(keys->second, "", doc, where, &found);
  if (seen)
    for (const std::string& key : found) seen->insert(command + ": " + key);
}

Result Csctl(const std::vector<std::string>& args) {
  Result r = RunCsctl(args);
  CheckAgainstPage(args, r);
  return r;
}

#ifndef _WIN32
Result CsctlWithFileLimit(int blocks, const std::vector<std::string>& args) {
  Result r = RunCsctlWithFileLimit(blocks, args);
  CheckAgainstPage(args, r);
  return r;
}
#endif

// A failure: the given status, nothing on standard output, one line on standard error
// that holds `holds`.
void ExpectFailure(const Result& r, int status, const std::string& holds) {
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(holds), std::string::npos) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.rfind("csctl: ", 0), 0u) << r.err;
}

void ExpectOk(const Result& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A path as the library composes it: joined with '\\' on Windows.
std::string Native(std::string path) {
#ifdef _WIN32
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

class CsctlTest : public cstest::WinDirTest {};

// On Windows csctl works on the system registry, which the registry sandbox a test sets
// up in its own process does not reach: tests that need an empty registry run on Linux.
#ifdef _WIN32
#define SKIP_WITHOUT_REGISTRY_SANDBOX() \
  GTEST_SKIP() << "csctl.exe uses the real registry, outside the test's sandbox"
#else
#define SKIP_WITHOUT_REGISTRY_SANDBOX() (void)0
#endif

TEST_F(CsctlTest, StoresTypedValuesAsTheStoreKeepsThemAndReadsThemBack) {
  struct Case {
    std::vector<std::string> set;  // after "store set Common <key>"
    std::string getFlag;
    std::string stored;  // the text in the database file
    Json value;
  };
  const std::vector<Case> cases{
      {{"Front desk"}, "", "Front desk", "Front desk"},
      {{"--dword", "0x12345678"}, "--dword", "78563412", 0x12345678},
      {{"--dword", "4294967295"}, "--dword", "ffffffff", 4294967295u},
      {{"--word", "0x1234"}, "--word", "3412", 0x1234},
      {{"--byte", "200"}, "--byte", "c8", 200},
      {{"--bytes", "00 AB:ff"}, "--bytes", "00abff", "00abff"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "K" + std::to_string(n++);
    std::vector<std::string> set{"--json", "store", "set", "Common", key};
    set.insert(set.end(), c.set.begin(), c.set.end());
    const Result s = Csctl(set);
    ExpectOk(s);
    EXPECT_EQ(s.json()["stored"], c.stored);
    EXPECT_NE(cstest::ReadFile(WinFile("QZFMRC15.INI"))
                  .find(cstest::NewFileText(key + "=" + c.stored + "\n")),
              std::string::npos);

    std::vector<std::string> get{"store", "get", "Common", key, "--json"};
    if (!c.getFlag.empty()) get.push_back(c.getFlag);
    const Result g = Csctl(get);
    ExpectOk(g);
    EXPECT_EQ(g.json()["value"], c.value) << key;
  }
  // For people: the value alone.
  const Result text = Csctl({"store", "get", "Common", "K0"});
  ExpectOk(text);
  EXPECT_EQ(text.out, "Front desk\n");
}

TEST_F(CsctlTest, ReadsTextWrittenByOthersTheWayTheStoreDecodesIt) {
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Common]\nW=5\nLong=123456\nBytes=AB CD;x\n");
  const Result w = Csctl({"--json", "store", "get", "Common", "W", "--word"});
  ExpectOk(w);
  EXPECT_EQ(w.json()["value"], 0x0050);
  const Result b = Csctl({"--json", "store", "get", "Common", "Bytes", "--bytes"});
  ExpectOk(b);
  EXPECT_EQ(b.json()["value"], "abcd");
  // Three bytes of text read as a word: the store's word (its first two bytes), and the
  // cut said on standard error and in the exit status.
  const Result cut = Csctl({"--json", "store", "get", "Common", "Long", "--word"});
  EXPECT_EQ(cut.status, 3) << cut.err;
  EXPECT_EQ(cut.json()["value"], 0x3412);
  EXPECT_EQ(cut.json()["cut"], true);
  EXPECT_NE(cut.err.find("holds 3 bytes; a word takes the first 2"), std::string::npos) << cut.err;
}

TEST_F(CsctlTest, TypedReadsGiveWhatTheStoresTypedCallsGive) {
  cstest::WriteFile(WinFile("QZFMRC15.INI"),
                    "[Common]\nDpi=58 02 00 00 ; 600 dpi\nTray=03;upper\nZero=00000000\n"
                    "Noted=; nothing but a comment\n");
  struct Case {
    const char* key;
    const char* flag;
    Json value;
  };
  const std::vector<Case> cases{
      {"Dpi", "--dword", 600}, {"Tray", "--byte", 3},  {"Tray", "--dword", 3},
      {"Zero", "--dword", 0},  {"Noted", "--word", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.flag);
    const Result r = Csctl({"--json", "store", "get", "Common", c.key, c.flag});
    ExpectOk(r);
    EXPECT_EQ(r.json()["value"], c.value);
    EXPECT_FALSE(r.json().contains("cut"));
  }
  // A stored 0 is a value; a missing entry is not.
  ExpectFailure(Csctl({"store", "get", "Common", "Gone", "--dword"}), 1, "-702 CISErrNotFound");
}

TEST_F(CsctlTest, MissingKeysAndRefusedInputFailWithTheCodeAndItsName) {
  ExpectFailure(Csctl({"store", "get", "Common", "Nothing"}), 1, "-702 CISErrNotFound");
  ExpectFailure(Csctl({"store", "get", "Common", "Nothing", "--dword"}), 1, "-702 CISErrNotFound");
  // A key holding a line break still gives a one-line message.
  ExpectFailure(Csctl({"store", "get", "Common", "a\nb"}), 1, "-702 CISErrNotFound");
  ExpectFailure(Csctl({"store", "set", "Common", "a=b", "v"}), 1, "-700 CISErrFailed");
  ExpectFailure(Csctl({"store", "set", std::string(194, 's'), "k", "v"}), 1, "-700 CISErrFailed");
  ExpectFailure(Csctl({"store", "keys", "Nowhere"}), 1, "-702 CISErrNotFound");
  ExpectFailure(Csctl({"store", "move-section", "Nowhere", "Else"}), 1, "-700 CISErrFailed");
  // A refused section name must not send the value to "Common" instead.
  EXPECT_EQ(cstest::ReadFile(WinFile("QZFMRC15.INI")).find("k=v"), std::string::npos);
}

TEST_F(CsctlTest, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::vector<std::string>> cases{
      {"nosuch"},
      {"store"},
      {"store", "get", "Common"},
      {"store", "set", "Common", "K", "--dword", "12x"},
      {"store", "set", "Common", "K", "--dword", "0x100000000"},
      {"store", "set", "Common", "K", "--word", "65536"},
      {"store", "set", "Common", "K", "--byte", "-1"},
      {"store", "set", "Common", "K", "--bytes", "abc"},
      {"store", "set", "Common", "K", "--bytes", "a b"},
      {"store", "set", "Common", "K", "text", "--dword", "1"},
      {"store", "set", "Common", "K"},
      {"store", "get", "Common", "K", "--dword", "--word"},
      {"store", "--db", "nowhere", "get", "Common", "K"},
      {"store", "--db", "winini", "--file", "x.ini", "get", "Common", "K"},
      {"reg", "get", "HKEY_NOWHERE\\Software", "v"},
      {"reg", "get", "HKLM", "v"},
      {"reg", "get", "HKLM\\Software\\\\X", "v"},
      {"reg", "set", "HKLM\\Software\\X", "v", "--dword", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    ExpectFailure(Csctl(args), 2, "");
  }
  EXPECT_FALSE(cstest::FileExists(WinFile("QZFMRC15.INI")));
}

TEST_F(CsctlTest, AnEmptyFileOrSectionIsACommandLineErrorNotAnAbsentOne) {
  const std::string machine = "[Common]\nX=1\n";
  const std::string map = "[DefMap;Common]\nX=/old/QZFMRC15.INI\n";
  cstest::WriteFile(WinFile("QZFMRC15.INI"), machine);
  cstest::WriteFile(WinFile("QZFCSS15.INI"), map);
  const std::vector<std::vector<std::string>> cases{
      {"store", "--file", "", "delete-section", "Common"},
      {"store", "--file", "", "delete", "Common", "X"},
      {"store", "--file", "", "set", "Common", "X", "2"},
      {"store", "--db", "file", "--file", "", "get", "Common", "X"},
      {"map", "clear", "--file", ""},
      {"map", "clear", "--all", "--section", ""},
      {"map", "check", "--section", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    ExpectFailure(Csctl(args), 2, "must not be empty");
  }
  EXPECT_EQ(cstest::ReadFile(WinFile("QZFMRC15.INI")), machine);
  EXPECT_EQ(cstest::ReadFile(WinFile("QZFCSS15.INI")), map);
}

TEST_F(CsctlTest, HelpIsThereForEverySubCommand) {
  for (const char* sub : {"store", "map", "printer", "reg", "sysinfo"}) {
    const Result r = Csctl({sub, "--help"});
    ExpectOk(r);
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << sub;
  }
  const Result r = Csctl({"store", "set", "--help"});
  ExpectOk(r);
  EXPECT_NE(r.out.find("--dword"), std::string::npos);
  const Result top = Csctl({"--help"});
  ExpectOk(top);
  EXPECT_NE(top.out.find("3 done, but a value or list shown was cut"), std::string::npos);
}

TEST_F(CsctlTest, ValuesComeWholeUpToTheLongestReadAndACutIsSaid) {
  // RetrieveSizeStr stops counting at 65407; one RetrieveStr gives 65534 characters.
  const std::vector<std::size_t> lengths{65406, 65407, 65408, 65534, 65535, 70000};
  std::string text = "[Common]\n";
  for (std::size_t n : lengths) text += "V" + std::to_string(n) + "=" + std::string(n, 'v') + "\n";
  cstest::WriteFile(WinFile("QZFMRC15.INI"), text);

  const Result keys = Csctl({"--json", "store", "keys", "Common", "--values"});
  EXPECT_EQ(keys.status, 3) << keys.err;
  const Json listed = keys.json()["keys"];
  ASSERT_EQ(listed.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t n = lengths[i];
    SCOPED_TRACE(n);
    const bool cut = n > 65534;
    EXPECT_EQ(listed[i]["value"].get<std::string>().size(), cut ? 65534 : n);
    EXPECT_EQ(listed[i].contains("cut"), cut);
    const std::string named = "store keys [Common] V" + std::to_string(n) + ": the value is longer";
    EXPECT_EQ(keys.err.find(named) != std::string::npos, cut) << keys.err;

    const Result get = Csctl({"store", "get", "Common", "V" + std::to_string(n)});
    EXPECT_EQ(get.status, cut ? 3 : 0) << get.err;
    EXPECT_EQ(get.out, std::string(cut ? 65534 : n, 'v') + "\n");
    EXPECT_EQ(get.err.empty(), !cut) << get.err;
  }
}

TEST_F(CsctlTest, ListsDeletesAndMovesSections) {
  ExpectOk(Csctl({"store", "set", "Tray", "Paper", "A4"}));
  ExpectOk(Csctl({"store", "set", "Tray", "Count", "--dword", "2"}));
  ExpectOk(Csctl({"store", "set", "Other", "X", "1"}));

  const Result keys = Csctl({"--json", "store", "keys", "tray", "--values"});
  ExpectOk(keys);
  EXPECT_EQ(keys.json()["keys"], Json::parse(R"([{"key":"Paper","value":"A4"},
                                                   {"key":"Count","value":"02000000"}])"));

  ExpectOk(Csctl({"store", "delete", "Tray", "Paper"}));
  ExpectOk(Csctl({"store", "move-section", "Tray", "Moved"}));
  const Result sections = Csctl({"--json", "store", "sections"});
  ExpectOk(sections);
  EXPECT_EQ(sections.json()["sections"], Json::parse(R"(["Other","Moved"])"));
  const Result count = Csctl({"--json", "store", "get", "Moved", "Count", "--dword"});
  ExpectOk(count);
  EXPECT_EQ(count.json()["value"], 2);

  ExpectOk(Csctl({"store", "delete-section", "Other"}));
  const Result after = Csctl({"store", "sections"});
  ExpectOk(after);
  EXPECT_EQ(after.out, "Moved\n");
  // The section map follows: the moved keys are recorded under their new section only.
  const std::string map = cstest::ReadFile(WinFile("QZFCSS15.INI"));
  EXPECT_EQ(map.find("[DefMap;Tray]"), std::string::npos) << map;
  EXPECT_EQ(map.find("[DefMap;Other]"), std::string::npos) << map;
  EXPECT_NE(map.find("[DefMap;Moved]"), std::string::npos) << map;
}

TEST_F(CsctlTest, ChoosesTheDatabaseByType) {
  ExpectOk(Csctl({"store", "--db", "winini", "set", "Common", "W", "1"}));
  EXPECT_NE(cstest::ReadFile(WinFile("WIN.INI")).find("W=1"), std::string::npos);
  cstest::TempDir elsewhere;
  const std::string named = elsewhere.File("named.ini");
  ExpectOk(Csctl({"store", "--file", named, "set", "Common", "N", "2"}));
  EXPECT_NE(cstest::ReadFile(named).find("N=2"), std::string::npos);
  const Result got = Csctl({"--json", "store", "--file", named, "get", "Common", "N"});
  ExpectOk(got);
  EXPECT_EQ(got.json()["database"], named);
  {
    // On the NT family a named file lives in the Windows directory, under its own name.
    cstest::ScopedEnv nt("CSLIB_OS_FAMILY", "winnt");
    ExpectOk(Csctl({"store", "--file", named, "set", "Common", "N", "3"}));
    EXPECT_NE(cstest::ReadFile(WinFile("named.ini")).find("N=3"), std::string::npos);
  }
  const Result listed = Csctl({"--json", "map", "list"});
  ExpectOk(listed);
  std::vector<std::string> databases;
  const Json entries = listed.json()["entries"];
  for (const Json& e : entries) databases.push_back(e["database"]);
  EXPECT_EQ(databases, (std::vector<std::string>{"WIN.INI", named}));
}

// csctl lists sections, keys and values with the library's own reading of the file, so
// bytes that readers tend to take differently come out as the store sees them: a NUL
// ends a value but not its line, a lone CR ends a line, blanks and one pair of quotes
// go, the first of two like-named sections or keys wins, empty names name nothing.
TEST_F(CsctlTest, ListsAFileWithOddBytesAsTheLibraryReadsIt) {
  using namespace std::string_literals;
  const std::string odd =
      "[One]\r\n"
      "plain = 1 \r\n"
      "cut=2\0after\r\n"
      "ke\0y=3\n"
      "lone=4\rnext=5\n"
      "PLAIN=dup\n"
      "=nokey\n"
      "quoted = ' q ' \n"
      "no equals sign\n"
      "[Se\0c]\n"
      "s=6\n"
      "[ one ]\n"
      "hidden=7\n"
      "[]\n"
      "e=8\n"
      "  [Two]  \n"
      "\0t = 9\n"
      "u = \"9\"\n"s;
  const std::string file = WinFile("QZFMRC15.INI");
  cstest::WriteFile(file, odd);
  const cslib::port::ProfileView library(file.c_str());
  ASSERT_TRUE(library.ok());

  // csctl lists the sections a store can reach: of two like-named ones, the first.
  const Result sections = Csctl({"--json", "store", "sections"});
  ExpectOk(sections);
  std::vector<std::string> expected;
  for (std::string_view name : library.SectionNames()) {
    bool reached = true;
    for (const std::string& before : expected)
      reached = reached && !cslib::port::ini::NameEqual{}(before, name);
    if (reached) expected.emplace_back(name);
  }
  EXPECT_EQ(sections.json()["sections"].get<std::vector<std::string>>(), expected);

  for (const char* section : {"One", "Two"}) {
    const Result keys = Csctl({"--json", "store", "keys", section});
    ExpectOk(keys);
    std::vector<std::string> listed;
    const Json doc = keys.json();
    for (const Json& k : doc["keys"]) listed.push_back(k["key"]);
    const std::vector<std::string_view> names = library.KeyNames(section);
    EXPECT_EQ(listed, std::vector<std::string>(names.begin(), names.end())) << section;
    for (const std::string& key : listed) {
      if (key.find('\0') != std::string::npos) continue;  // no command line can name it
      const Result got = Csctl({"--json", "store", "get", "--no-record", section, key});
      ExpectOk(got);
      EXPECT_EQ(got.json()["value"], std::string(library.Value(section, key))) << key;
    }
  }
  // What the rules above give, spelt out once.
  EXPECT_EQ(expected, (std::vector<std::string>{"One", std::string("Se\0c", 4), "Two"}));
  EXPECT_EQ(library.KeyNames("One"),
            (std::vector<std::string_view>{"plain", "cut", std::string_view("ke\0y", 4), "lone",
                                           "next", "PLAIN", "quoted"}));
  EXPECT_EQ(library.Value("One", "PLAIN"), "1");
  EXPECT_EQ(library.Value("One", "cut"), "2");
  EXPECT_EQ(library.Value("One", "quoted"), " q ");
  EXPECT_EQ(library.KeyNames("Two"),
            (std::vector<std::string_view>{std::string_view("\0t", 2), "u"}));
}

// --no-record reads the value from the database's text: the section map stays as it
// was, byte for byte, where a plain read records the key.
TEST_F(CsctlTest, AGetWithoutRecordLeavesTheSectionMapAsItWas) {
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Common]\nPaper = \"A4 \"\nEmpty=\n");
  const std::string mapFile = WinFile("QZFCSS15.INI");
  const std::string map = "; kept as it is\r\n[DefMap;Other]\r\nX=elsewhere\r\n";
  cstest::WriteFile(mapFile, map);

  const Result got = Csctl({"--json", "store", "get", "--no-record", "Common", "paper"});
  ExpectOk(got);
  EXPECT_EQ(got.json()["value"], "A4 ");
  ExpectFailure(Csctl({"store", "get", "--no-record", "Common", "Empty"}), 1, "CISErrNotFound");
  ExpectFailure(Csctl({"store", "get", "--no-record", "Common", "Absent"}), 1, "CISErrNotFound");
  ExpectFailure(Csctl({"store", "get", "--no-record", "--dword", "Common", "Paper"}), 2,
                "--no-record");
  EXPECT_EQ(cstest::ReadFile(mapFile), map);

  const Result recorded = Csctl({"store", "get", "Common", "Paper"});
  ExpectOk(recorded);
  EXPECT_EQ(recorded.out, "A4 \n");
  EXPECT_NE(cstest::ReadFile(mapFile), map);
}

TEST_F(CsctlTest, MapCheckReportsStaleRecordsAndClearRemovesOnlyThose) {
  ExpectOk(Csctl({"store", "set", "Common", "Fresh", "1"}));
  ExpectOk(Csctl({"store", "--db", "winini", "set", "Common", "Win", "1"}));
  const std::string map = cstest::ReadFile(WinFile("QZFCSS15.INI"));
  const std::string old = "/old/install/QZFMRC15.INI";
  // Records left by an install in another Windows directory, in a section of their own,
  // next to a current one, and a location entry pointing elsewhere.
  cstest::WriteFile(WinFile("QZFCSS15.INI"),
                    map + "[DefMap;Gone]\nA=" + old + "\nB=" + old +
                        "\n[DefMap;Mixed]\nNow=" + Native(WinDir() + "/QZFMRC15.INI") +
                        "\nThen=" + old + "\n[Mixed]\nPinned=" + old + "\n");

  // Mismatches found: status 1, the report printed whole, one line on standard error.
  const Result check = Csctl({"--json", "map", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "csctl: map check: 4 key(s) recorded for another database\n");
  std::vector<std::string> stale;
  const Json mismatches = check.json()["mismatches"];
  for (const Json& m : mismatches) {
    stale.push_back(m["section"].get<std::string>() + "/" + m["key"].get<std::string>());
    EXPECT_EQ(m["database"], old);
    EXPECT_EQ(m["current"], Native(WinDir() + "/QZFMRC15.INI"));
  }
  EXPECT_EQ(stale, (std::vector<std::string>{"Gone/A", "Gone/B", "Mixed/Then", "Mixed/Pinned"}));
  const Result forPeople = Csctl({"map", "check"});
  EXPECT_EQ(forPeople.status, 1);
  EXPECT_NE(forPeople.out.find("recorded: " + old), std::string::npos) << forPeople.out;

  // Compared with a WIN.INI store, the machine database's keys are the odd ones.
  const Result asWin = Csctl({"--json", "map", "check", "--db", "winini", "--section", "Common"});
  EXPECT_EQ(asWin.status, 1);
  ASSERT_EQ(asWin.json()["mismatches"].size(), 1u);
  EXPECT_EQ(asWin.json()["mismatches"][0]["key"], "Fresh");

  const Result clear = Csctl({"--json", "map", "clear"});
  ExpectOk(clear);
  EXPECT_EQ(clear.json()["cleared"].size(), 3u);
  EXPECT_EQ(clear.json()["kept_location_entries"][0]["key"], "Pinned");
  const std::string after = cstest::ReadFile(WinFile("QZFCSS15.INI"));
  EXPECT_EQ(after.find("[DefMap;Gone]"), std::string::npos) << after;
  EXPECT_EQ(after.find("Then="), std::string::npos) << after;
  for (const char* kept : {"Fresh=", "Win=WIN.INI", "Now=", "Pinned="})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;

  const Result again = Csctl({"--json", "map", "check"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.json()["mismatches"].size(), 1u);  // the location entry stays

  // Only the current records left: status 0.
  cstest::WriteFile(WinFile("QZFCSS15.INI"), map);
  for (const bool json : {true, false}) {
    const Result clean = json ? Csctl({"--json", "map", "check"}) : Csctl({"map", "check"});
    ExpectOk(clean);
    if (json) {
      EXPECT_TRUE(clean.json()["mismatches"].empty());
    }
  }
}

// With --json a failure is one document on standard output beside the line on standard
// error, whatever command failed and whether the library gave a code.
TEST_F(CsctlTest, JsonFailuresAreOneDocumentOnStandardOutput) {
  cstest::WriteFile(WinFile("bad.ini"), "[Common]\nno equals sign here\n");
  struct Case {
    std::vector<std::string> args;
    Json code;
    Json name;
  };
  const std::vector<Case> cases{
      {{"store", "get", "Common", "Missing"}, -702, "CISErrNotFound"},
      {{"store", "set", "Common", "a=b", "v"}, -700, "CISErrFailed"},
      {{"reg", "get", "HKLM\\Software\\Nowhere", "X"}, -722, "CISRegErrNotFound"},
      {{"store", "import", WinFile("bad.ini")}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Csctl(args);
    EXPECT_EQ(r.status, 1);
    const Result plain = Csctl(c.args);
    ExpectFailure(plain, 1, "");
    EXPECT_EQ(r.err, plain.err);  // the same line on standard error
    const Json doc = r.json();
    EXPECT_EQ(doc.size(), 3u) << r.out;
    EXPECT_EQ(doc["error"],
              plain.err.substr(7, plain.err.find(c.code.is_null() ? "\n" : ": -") - 7));
    EXPECT_EQ(doc["code"], c.code);
    EXPECT_EQ(doc["name"], c.name);
  }
}

// Decimal text over a value stored as hex bytes is written as asked, with a warning:
// the typed calls would read it as hex ("600" as 96).
TEST_F(CsctlTest, StoreSetWarnsWhenDecimalTextReplacesHexBytes) {
  struct Case {
    const char* old;  // the value before, as the file holds it ("" for none)
    const char* text;
    bool warns;
  };
  const std::vector<Case> cases{
      {"58020000", "600", true},   {"58020000", "1200", true},
      {"c8", "-10", true},         {"58020000", "12345678", false},
      {"58020000", "Auto", false}, {"Auto", "600", false},
      {"", "600", false},          {"5802zz00", "600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old) + " -> " + c.text);
    cstest::WriteFile(WinFile("QZFMRC15.INI"),
                      *c.old ? std::string("[Common]\nK=") + c.old + "\n" : "");
    const Result r = Csctl({"--json", "store", "set", "Common", "K", c.text});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["stored"], c.text);
    EXPECT_EQ(r.json().contains("warning"), c.warns);
    EXPECT_EQ(r.err.rfind("csctl: warning: store set [Common] K: ", 0) == 0, c.warns) << r.err;
    // A file with lines keeps its LF; an empty one takes the system's line end.
    const std::string line = std::string("K=") + c.text + "\n";
    EXPECT_NE(
        cstest::ReadFile(WinFile("QZFMRC15.INI")).find(*c.old ? line : cstest::NewFileText(line)),
        std::string::npos);
  }
}

TEST_F(CsctlTest, MapClearToldEveryRemovalBeforeItStopped) {
  // [DefMap;Gone] goes whole; the long-named section keeps a current record, so its
  // stale one would go key by key, which a store cannot do for so long a name.
  const std::string longName = "Z" + std::string(190, 'z');
  const std::string map = "[DefMap;Gone]\nA=/old/QZFMRC15.INI\nB=/old/QZFMRC15.INI\n[DefMap;" +
                          longName + "]\nNow=" + Native(WinDir() + "/QZFMRC15.INI") +
                          "\nThen=/old/QZFMRC15.INI\n";

  cstest::WriteFile(WinFile("QZFCSS15.INI"), map);
  const Result text = Csctl({"map", "clear"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "cleared [Gone] A\ncleared [Gone] B\n");
  EXPECT_NE(text.err.find("too long a name"), std::string::npos) << text.err;
  EXPECT_EQ(cstest::ReadFile(WinFile("QZFCSS15.INI")).find("[DefMap;Gone]"), std::string::npos);

  cstest::WriteFile(WinFile("QZFCSS15.INI"), map);
  const Result json = Csctl({"--json", "map", "clear"});
  EXPECT_EQ(json.status, 1);
  const Json doc = json.json();  // one document, whatever happened
  ASSERT_EQ(doc["cleared"].size(), 2u);
  EXPECT_EQ(doc["cleared"][1]["key"], "B");
  EXPECT_EQ(doc["error"]["code"], -700);
  EXPECT_NE(doc["error"]["message"].get<std::string>().find("too long a name"), std::string::npos);
}

TEST_F(CsctlTest, DescribesAPrinterFromTheSpoolerAndWinIni) {
  cstest::WriteFile(WinFile("WIN.INI"),
                    "[devices]\nFront Desk=QZDRV,LPT1:\nPool=QZDRV,LPT1:,LPT2:\n");
  cstest::WriteFile(WinFile("SPOOLER.INI"), "[Front Desk]\nPrinter Model Name=Model 500\n");

  const Result desk = Csctl({"--json", "printer", "show", "Front Desk"});
  ExpectOk(desk);
  const Json d = desk.json();
  EXPECT_EQ(d["name"], "Front Desk");
  EXPECT_EQ(d["real_name"], "Model 500");
  EXPECT_EQ(d["store_name"], "LPT1,Model 500");
  EXPECT_EQ(d["output_port"], "LPT1");
  EXPECT_EQ(d["ports"], Json::parse(R"(["LPT1"])"));
  EXPECT_EQ(d["pooled"], false);
  EXPECT_EQ(d["networked"], false);
  EXPECT_EQ(d["print_to_file"], false);

  const Result pool = Csctl({"--json", "printer", "show", "Pool"});
  ExpectOk(pool);
  EXPECT_EQ(pool.json()["ports"], Json::parse(R"(["LPT1","LPT2"])"));
  EXPECT_EQ(pool.json()["pooled"], true);

  const Result given = Csctl({"--json", "printer", "show", "Front Desk", "--port", "\\\\srv\\q"});
  ExpectOk(given);
  EXPECT_EQ(given.json()["networked"], true);
  const Result file = Csctl({"printer", "show", "Front Desk", "--port", "FILE:"});
  ExpectOk(file);
  EXPECT_NE(file.out.find("Print to file:  yes"), std::string::npos) << file.out;

  ExpectFailure(Csctl({"printer", "show", "Ghost"}), 1, "-742 PerPrinterErrNotFound");
  ExpectFailure(Csctl({"printer", "show", "", "--port", "LPT1"}), 1, "-740 PerPrinterErrFailed");
  // Describing writes nothing.
  EXPECT_FALSE(cstest::FileExists(WinFile("QZFCSS15.INI")));
}

TEST_F(CsctlTest, ListsTheInstalledPrintersOfADriverAndModel) {
  cstest::WriteFile(WinFile("WIN.INI"),
                    "[devices]\nFront Desk=QZDRV,LPT1:\nBack=QZDRV,LPT2:,LPT3:\n"
                    "Other=ELSE,LPT1:\nModel 500=QZDRV,COM1:\n");
  cstest::WriteFile(WinFile("SPOOLER.INI"),
                    "[Front Desk]\nPrinter Model Name=Model 500\n"
                    "[Back]\nPrinter Model Name=Model 500\n"
                    "[Other]\nPrinter Model Name=Model 500\n");
  const Result r =
      Csctl({"--json", "printer", "list", "--driver", "QZDRV", "--model", "Model 500"});
  ExpectOk(r);
  EXPECT_EQ(r.json()["printers"], Json::parse(R"([{"name":"Front Desk","ports":"LPT1"},
                                                   {"name":"Back","ports":"LPT2:,LPT3"},
                                                   {"name":"Model 500","ports":"COM1"}])"));
  const Result none = Csctl({"--json", "printer", "list", "--driver", "QZDRV", "--model", "X"});
  ExpectOk(none);
  EXPECT_TRUE(none.json()["printers"].empty());
  ExpectFailure(Csctl({"printer", "list", "--driver", "QZDRV"}), 2, "--model");
}

TEST_F(CsctlTest, ListsEveryPrinterWithoutADriver) {
  // Blanks around the comma belong to the driver and the port (the port makes the store
  // name): the spaced line is not of driver QZDRV.
  cstest::WriteFile(WinFile("WIN.INI"),
                    "[devices]\nFront Desk=QZDRV,LPT1:\nBare=,COM1\nSpaced = QZDRV , LPT4: \n");
  cstest::WriteFile(WinFile("SPOOLER.INI"),
                    "[Front Desk]\nPrinter Model Name=Model 500\n"
                    "[Spaced]\nPrinter Model Name=Model 500\n");
  const Result r = Csctl({"--json", "printer", "list"});
  ExpectOk(r);
  EXPECT_EQ(r.json()["spooler"], "ini");
  EXPECT_EQ(r.json()["printers"], Json::parse(R"([
      {"name":"Front Desk","driver":"QZDRV","ports":"LPT1","model":"Model 500"},
      {"name":"Bare","driver":"","ports":"COM1","model":"Bare"},
      {"name":"Spaced","driver":"QZDRV ","ports":" LPT4","model":"Model 500"}])"));
  for (const std::string driver : {"QZDRV", "QZDRV "}) {
    const Result some =
        Csctl({"--json", "printer", "list", "--driver", driver, "--model", "Model 500"});
    ExpectOk(some);
    EXPECT_EQ(some.json()["printers"].size(), 1u) << some.out;
    EXPECT_EQ(some.json()["printers"][0]["name"], driver == "QZDRV" ? "Front Desk" : "Spaced");
  }
  const Result show = Csctl({"--json", "printer", "show", "Spaced"});
  ExpectOk(show);
  EXPECT_EQ(show.json()["store_name"], " LPT4,Model 500");
  ExpectFailure(Csctl({"printer", "list", "--spooler", "lpr"}), 1, "unknown spooler");
}

// The same commands on the queues of a private CUPS scheduler.
TEST_F(CsctlTest, ListsAndDescribesCupsQueues) {
#ifdef _WIN32
  GTEST_SKIP() << "a CUPS scheduler is a Linux matter";
#else
  cstest::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  ASSERT_EQ(cupsd.Lpadmin({"-p", "qz_usb", "-v", "usb://Quartz/M500?serial=7", "-E", "-P",
                           cupsd.WritePpd("m500", "QZDRV.PPD", "Quartz Model 500")}),
            0)
      << cupsd.Log();
  ASSERT_EQ(cupsd.Lpadmin({"-p", "net", "-v", "ipp://127.0.0.1:8631/ipp/print", "-E"}), 0);

  const Result all = Csctl({"--json", "printer", "list", "--spooler", "cups"});
  ExpectOk(all);
  EXPECT_EQ(all.json()["spooler"], "cups");
  EXPECT_EQ(all.json()["printers"], Json::parse(R"([
      {"name":"net","driver":"","ports":"ipp://127.0.0.1:8631/ipp/print",
       "model":"Local Raw Printer"},
      {"name":"qz_usb","driver":"QZDRV","ports":"usb://Quartz/M500?serial=7",
       "model":"Quartz Model 500"}])"));

  cstest::ScopedEnv spooler("CSLIB_SPOOLER", "cups");
  const Result some =
      Csctl({"--json", "printer", "list", "--driver", "QZDRV", "--model", "Quartz Model 500"});
  ExpectOk(some);
  EXPECT_EQ(some.json()["printers"],
            Json::parse(R"([{"name":"qz_usb","ports":"usb://Quartz/M500?serial=7"}])"));
  const Result show = Csctl({"--json", "printer", "show", "QZ_USB"});
  ExpectOk(show);
  EXPECT_EQ(show.json()["port_from"], "CUPS");
  EXPECT_EQ(show.json()["store_name"], "usb://Quartz/M500?serial=7,Quartz Model 500");
  EXPECT_EQ(show.json()["networked"], false);
  const Result net = Csctl({"--json", "printer", "show", "net"});
  ExpectOk(net);
  EXPECT_EQ(net.json()["networked"], true);
  EXPECT_EQ(Csctl({"--json", "sysinfo"}).json()["spooler"], "cups");

  cupsd.Stop();
  ExpectFailure(Csctl({"printer", "list"}), 1, "the CUPS queues cannot be read");
  ExpectFailure(Csctl({"printer", "show", "qz_usb"}), 1, "the CUPS queues cannot be read");
  EXPECT_FALSE(cstest::FileExists(WinFile("QZFCSS15.INI")));
#endif
}

TEST_F(CsctlTest, ListsEveryPrinterPastTheEnumerationsFullList) {
  // 300 printers of the driver, every tenth of another model, one of another driver:
  // 270 to list, more than the 255 the library's list holds. The last is named once
  // more in another case: still one printer. A line without its comma is a printer of
  // the whole list but never of a driver's, however long the list.
  std::string win = "[devices]\nElse=ELSE,LPT1:\nBare=QZDRV\n";
  std::string spooler = "[Bare]\nPrinter Model Name=M\n";
  std::vector<std::string> expected;
  std::vector<std::string> every{"Else", "Bare"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "P" + std::to_string(i);
    win += name + "=QZDRV,LPT" + std::to_string(i) + ":\n";
    spooler += "[" + name + "]\nPrinter Model Name=" + (i % 10 ? "M" : "Other") + "\n";
    if (i % 10) expected.push_back(name);
    every.push_back(name);
  }
  win += "p299=QZDRV,LPT999:\n";
  cstest::WriteFile(WinFile("WIN.INI"), win);
  cstest::WriteFile(WinFile("SPOOLER.INI"), spooler + "[Else]\nPrinter Model Name=M\n");

  const Result r = Csctl({"--json", "printer", "list", "--driver", "QZDRV", "--model", "M"});
  ExpectOk(r);
  const Json doc = r.json();
  std::vector<std::string> names;
  for (const Json& p : doc["printers"]) names.push_back(p["name"]);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(doc["printers"].back()["ports"], "LPT299");
  EXPECT_FALSE(doc.contains("cut"));

  // Without a filter: every printer, with its driver and model.
  const Result all = Csctl({"--json", "printer", "list"});
  ExpectOk(all);
  const Json allDoc = all.json();
  names.clear();
  for (const Json& p : allDoc["printers"]) names.push_back(p["name"]);
  EXPECT_EQ(names, every);
  EXPECT_EQ(allDoc["printers"].back(),
            Json::parse(R"({"name":"P299","driver":"QZDRV","ports":"LPT299","model":"M"})"));
  EXPECT_FALSE(allDoc.contains("cut"));
  EXPECT_FALSE(cstest::FileExists(WinFile("QZFCSS15.INI")));
}

TEST_F(CsctlTest, RegistryValuesOfEachTypeKeysAndDeletion) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  const std::string key = "HKLM\\Software\\Maker\\Settings";
  struct Case {
    std::string name;
    std::vector<std::string> set;
    std::string type;
    Json value;
  };
  const std::vector<Case> cases{
      {"Mode", {"fast"}, "REG_SZ", "fast"},
      {"", {"unnamed"}, "REG_SZ", "unnamed"},
      {"Count", {"--dword", "0x10"}, "REG_DWORD", 16},
      {"Blob", {"--binary", "00abff"}, "REG_BINARY", "00abff"},
      {"Trays", {"--multi", "Upper", "--multi", "Lower"}, "REG_MULTI_SZ", {"Upper", "Lower"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> set{"reg", "set", key, c.name};
    set.insert(set.end(), c.set.begin(), c.set.end());
    ExpectOk(Csctl(set));
    const Result got = Csctl({"--json", "reg", "get", key, c.name});
    ExpectOk(got);
    EXPECT_EQ(got.json()["type"], c.type) << c.name;
    EXPECT_EQ(got.json()["value"], c.value) << c.name;
  }
  ExpectOk(Csctl({"reg", "set", "HKEY_LOCAL_MACHINE\\Software\\Maker\\Other", "x", "1"}));
  const Result list = Csctl({"--json", "reg", "list", "HKLM\\Software\\Maker"});
  ExpectOk(list);
  EXPECT_EQ(list.json()["subkeys"], Json::parse(R"(["Other","Settings"])"));

  ExpectOk(Csctl({"reg", "delete", key, "Mode"}));
  ExpectFailure(Csctl({"reg", "get", key, "Mode"}), 1, "-722 CISRegErrNotFound");
  ExpectFailure(Csctl({"reg", "get", "HKLM\\Software\\Nowhere"}), 1, "-722 CISRegErrNotFound");
  // Deleting from a key that is not there reports it rather than creating the key.
  ExpectFailure(Csctl({"reg", "delete", "HKLM\\Software\\Nowhere", "v"}), 1, "CISRegErrNotFound");
  const Result still = Csctl({"reg", "list", "HKLM\\Software"});
  ExpectOk(still);
  EXPECT_EQ(still.out, "Maker\n");

  ExpectFailure(Csctl({"reg", "delete-key", "HKLM\\Software\\Maker"}), 1, "-720 CISRegErrFailed");
  ExpectOk(Csctl({"reg", "delete-key", "HKLM\\Software\\Maker\\Other"}));
  const Result left = Csctl({"reg", "list", "HKLM\\Software\\Maker"});
  ExpectOk(left);
  EXPECT_EQ(left.out, "Settings\n");
}

#ifdef _WIN32
// On Windows the registry commands work on the system registry: values of each type,
// keys listed and deleted, below a key of this test's own that it removes again; an
// export is refused, saying why.
TEST_F(CsctlTest, RegistryCommandsWorkOnTheSystemRegistry) {
  const std::string base = "HKCU\\Software\\" + cstest::UniqueName("cslib-csctl");
  const std::string key = base + "\\Settings";
  ExpectOk(Csctl({"reg", "set", key, "Mode", "fast"}));
  ExpectOk(Csctl({"reg", "set", key, "Count", "--dword", "0x10"}));
  ExpectOk(Csctl({"reg", "set", key, "Trays", "--multi", "Upper", "--multi", "Lower"}));
  ExpectOk(Csctl({"reg", "set", "HKEY_CURRENT_USER\\" + base.substr(5) + "\\Other", "x", "1"}));
  const Result mode = Csctl({"--json", "reg", "get", key, "Mode"});
  ExpectOk(mode);
  EXPECT_EQ(mode.json()["type"], "REG_SZ");
  EXPECT_EQ(mode.json()["value"], "fast");
  const Result count = Csctl({"--json", "reg", "get", key, "Count"});
  ExpectOk(count);
  EXPECT_EQ(count.json()["value"], 16);
  const Result trays = Csctl({"--json", "reg", "get", key, "Trays"});
  ExpectOk(trays);
  EXPECT_EQ(trays.json()["value"], Json::parse(R"(["Upper","Lower"])"));
  const Result list = Csctl({"--json", "reg", "list", base});
  ExpectOk(list);
  EXPECT_EQ(list.json()["subkeys"], Json::parse(R"(["Other","Settings"])"));

  ExpectOk(Csctl({"reg", "delete", key, "Mode"}));
  ExpectFailure(Csctl({"reg", "get", key, "Mode"}), 1, "-722 CISRegErrNotFound");
  ExpectFailure(Csctl({"reg", "export", base}), 1, "not on Windows");
  ExpectFailure(Csctl({"reg", "delete-key", base}), 1, "CISRegErr");
  for (const std::string& gone : {key, base + "\\Other", base})
    ExpectOk(Csctl({"reg", "delete-key", gone}));
  ExpectFailure(Csctl({"reg", "list", base}), 1, "CISRegErrNotFound");
}
#endif

TEST_F(CsctlTest, ASubkeyListCutAt255IsSaidInTheExitStatus) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  // The subkeys are made through the library here: 256 runs of csctl would be slow.
  // A key is made under an existing parent only, so "Software" comes first.
  for (int i = -1; i < 256; ++i) {
    CISStringList keys;
    ASSERT_EQ(keys.Add("Software"), CISStrOk);
    if (i >= 0) {
      ASSERT_EQ(keys.Add(("K" + std::to_string(1000 + i)).c_str()), CISStrOk);
    }
    CISRegErr r = CISRegOk;
    CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
    ASSERT_EQ(reg.Store(nullptr, CISsamNormal), CISRegOk) << i;
  }
  const Result r = Csctl({"--json", "reg", "list", "HKLM\\Software"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.json()["subkeys"].size(), 255u);
  EXPECT_EQ(r.json()["cut"], true);
  EXPECT_NE(r.err.find("only the first 255 subkeys"), std::string::npos) << r.err;
}

TEST_F(CsctlTest, SystemInformationFollowsTheFamilyAndTheWindowsDirectory) {
  const Result plain = Csctl({"--json", "sysinfo"});
  ExpectOk(plain);
  Json j = plain.json();
  EXPECT_EQ(j["os_family"], "unknown");
  EXPECT_EQ(j["spooler"], "ini");
  EXPECT_EQ(j["windows_directory"], WinDir());
  EXPECT_EQ(j["driver_directory"], Native(WinDir() + "/system32"));
  EXPECT_TRUE(j["processor"].is_string());
  EXPECT_TRUE(j["floating_point"].is_boolean());

  cstest::ScopedEnv nt("CSLIB_OS_FAMILY", "winnt");
  const Result onNt = Csctl({"--json", "sysinfo"});
  ExpectOk(onNt);
  j = onNt.json();
  EXPECT_EQ(j["os_family"], "winnt");
  EXPECT_EQ(j["windows_directory"], WinDir());
  EXPECT_EQ(j["driver_directory"], Native(WinDir() + "/system32/spool/drivers/w32x86/2"));
}

TEST_F(CsctlTest, JsonCarriesTextThatIsNotUtf8) {
  // A value in the system's 8-bit code page still gives valid JSON (bytes as Latin-1).
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Common]\nName=Caf\xE9\n");
  const Result r = Csctl({"--json", "store", "get", "Common", "Name"});
  ExpectOk(r);
  EXPECT_EQ(r.json()["value"], "Caf\xC3\xA9");
}

}  // namespace

TEST_F(CsctlTest, PrintsItsVersion) {
  const Result r = Csctl({"--version"});
  ExpectOk(r);
  EXPECT_EQ(r.out, "csctl " CSCTL_EXPECTED_VERSION "\n");
}

// Text that the profile functions read with blanks, quotes, bytes outside UTF-8, a
// like-named second key (never read) and a hex value.
constexpr char kSettings[] =
    "[Common]\nName=Front desk\nPad=\"  two blanks  \"\nQuoted=\"\"x\"\"\nBin=78563412\n"
    "Latin=caf\xE9\nDup=first\ndup=second\n[Tray Map]\nUpper=1\n";

TEST_F(CsctlTest, AStoreExportImportedIntoAnEmptyDirectoryReproducesEveryEntry) {
  cstest::WriteFile(WinFile("QZFMRC15.INI"), kSettings);
  for (const bool json : {true, false}) {
    cstest::TempDir files;
    const std::string exported = files.File("settings");
    std::vector<std::string> exportArgs{"store", "export", "-o", exported};
    if (json) exportArgs.insert(exportArgs.begin(), "--json");
    ExpectOk(Csctl(exportArgs));
    const std::string first = cstest::ReadFile(exported);
    if (json) {
      const Json doc = Json::parse(first);
      EXPECT_EQ(doc["sections"]["Common"]["Pad"], "  two blanks  ");
      EXPECT_EQ(doc["sections"]["Common"]["Quoted"], "\"x\"");
      EXPECT_EQ(doc["sections"]["Common"]["Latin"], Json::parse(R"({"hex": "636166e9"})"));
      EXPECT_EQ(doc["sections"]["Common"]["Dup"], "first");
      EXPECT_EQ(doc["sections"]["Common"].size(), 6u);
    }

    cstest::TempDir other;
    cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
    const Result imported = Csctl({"store", "import", exported});
    ExpectOk(imported);
    EXPECT_EQ(imported.out,
              "add [Common] Name = Front desk\n"
              "add [Common] Pad =   two blanks  \n"
              "add [Common] Quoted = \"x\"\n"
              "add [Common] Bin = 78563412\n"
              "add [Common] Latin = caf\xE9\n"
              "add [Common] Dup = first\n"
              "add [Tray Map] Upper = 1\n"
              "added 7, changed 0, unchanged 0\n");
    const Result pad = Csctl({"store", "get", "Common", "Pad"});
    ExpectOk(pad);
    EXPECT_EQ(pad.out, "  two blanks  \n");
    const Result latin = Csctl({"store", "get", "Common", "Latin"});
    EXPECT_EQ(latin.out, "caf\xE9\n");

    const std::string again = other.File("again");
    exportArgs[exportArgs.size() - 1] = again;
    ExpectOk(Csctl(exportArgs));
    if (json) {
      EXPECT_EQ(Json::parse(cstest::ReadFile(again))["sections"], Json::parse(first)["sections"]);
    } else {
      EXPECT_EQ(cstest::ReadFile(again), first);
    }
    // Importing what is there already changes nothing.
    const Result twice = Csctl({"--json", "store", "import", exported});
    ExpectOk(twice);
    EXPECT_EQ(twice.json()["unchanged"], 7);
    EXPECT_EQ(twice.json()["changes"], Json::array());
  }
}

// The profile functions take one pair of single quotes off a value as they take double
// ones: an imported value wrapped in either reads back as given, and the dry run
// compares what the store will read.
TEST_F(CsctlTest, AnImportedValueInQuotesReadsBackAsGiven) {
  cstest::TempDir files;
  const std::string in = files.File("quotes.json");
  cstest::WriteFile(in, R"({"sections": {"Common": {"S": "'x'", "D": "\"y\"", "M": "'z\""}}})");
  for (const bool dryRun : {true, false}) {
    std::vector<std::string> args{"--json", "store", "import", in};
    if (dryRun) args.push_back("--dry-run");
    const Result r = Csctl(args);
    ExpectOk(r);
    std::vector<std::string> now;
    const Json doc = r.json();
    for (const Json& c : doc["changes"]) now.push_back(c["new"]);
    EXPECT_EQ(now, (std::vector<std::string>{"'x'", "\"y\"", "'z\""}));
  }
  for (const auto& [key, value] : {std::pair{"S", "'x'\n"}, {"D", "\"y\"\n"}, {"M", "'z\"\n"}}) {
    const Result got = Csctl({"store", "get", "Common", key});
    ExpectOk(got);
    EXPECT_EQ(got.out, value) << key;
  }
}

// A database or an import file that Windows programs keep in UTF-16LE is read as text,
// and the database is written back in UTF-16LE.
TEST_F(CsctlTest, WideFilesAreExportedAndImportedAsText) {
  const auto wide = [](std::u16string_view units) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t u : units)
      bytes.append({static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)});
    return bytes;
  };
  std::string cafe;
  ASSERT_TRUE(cslib::port::WideToNative(u"caf\u00e9", &cafe));
  const std::string db = WinFile("QZFMRC15.INI");
  cstest::WriteFile(db, wide(u"[Common]\r\nName=caf\u00e9\r\n"));
  const Result out = Csctl({"store", "export"});
  ExpectOk(out);
  EXPECT_EQ(out.out, "[Common]\nName=" + cafe + "\n\n");

  cstest::TempDir files;
  const std::string in = files.File("in.ini");
  cstest::WriteFile(in, wide(u"[Common]\r\nName=caf\u00e9\r\nB=2\r\n"));
  const Result imported = Csctl({"store", "import", in});
  ExpectOk(imported);
  EXPECT_EQ(imported.out, "add [Common] B = 2\nadded 1, changed 0, unchanged 1\n");
  EXPECT_EQ(cstest::ReadFile(db), wide(u"[Common]\r\nName=caf\u00e9\r\nB=2\r\n"));

  // An import file that does not convert exactly (a lone surrogate) writes nothing.
  const std::string lone = files.File("lone.ini");
  cstest::WriteFile(lone, wide(u"[Common]\r\nC=\xD800x\r\n"));
  ExpectFailure(Csctl({"store", "import", lone}), 1, "");
  EXPECT_EQ(cstest::ReadFile(db), wide(u"[Common]\r\nName=caf\u00e9\r\nB=2\r\n"));
}

TEST_F(CsctlTest, ExportsChosenSectionsAndRefusesOnesNotThere) {
  cstest::WriteFile(WinFile("QZFMRC15.INI"), kSettings);
  const Result one = Csctl({"store", "export", "--section", "tray map"});
  ExpectOk(one);
  EXPECT_EQ(one.out, "[Tray Map]\nUpper=1\n\n");
  ExpectFailure(Csctl({"store", "export", "--section", "Nowhere"}), 1, "CISErrNotFound");
}

TEST_F(CsctlTest, AnImportDryRunShowsTheChangesAndWritesNothing) {
  const std::string db = WinFile("QZFMRC15.INI");
  cstest::WriteFile(db, "[Common]\nA=1\nB=2\n");
  cstest::TempDir files;
  const std::string in = files.File("in.ini");
  cstest::WriteFile(in, "; moved from the front desk\n[Common]\nA=1\nB=3\n\n[New]\nC=x\n");
  const Result dry = Csctl({"--json", "store", "import", "--dry-run", in});
  ExpectOk(dry);
  EXPECT_EQ(dry.json()["added"], 1);
  EXPECT_EQ(dry.json()["changed"], 1);
  EXPECT_EQ(dry.json()["unchanged"], 1);
  EXPECT_EQ(dry.json()["changes"], Json::parse(R"([
      {"section": "Common", "key": "B", "old": "2", "new": "3"},
      {"section": "New", "key": "C", "old": null, "new": "x"}])"));
  EXPECT_EQ(cstest::ReadFile(db), "[Common]\nA=1\nB=2\n");

  const Result real = Csctl({"store", "import", in});
  ExpectOk(real);
  EXPECT_EQ(real.out,
            "change [Common] B = 3 (was 2)\nadd [New] C = x\n"
            "added 1, changed 1, unchanged 1\n");
  EXPECT_EQ(Csctl({"store", "get", "New", "C"}).out, "x\n");
  EXPECT_EQ(Csctl({"store", "get", "Common", "B"}).out, "3\n");
}

TEST_F(CsctlTest, AnImportWithAFaultNamesItsLineAndWritesNothing) {
  const std::string db = WinFile("QZFMRC15.INI");
  cstest::WriteFile(db, "[Common]\nA=1\n");
  struct Case {
    std::string text;
    std::string holds;
  };
  const std::vector<Case> cases{
      {"[Common]\nA=2\ngarbage\n", ":3: neither a section"},
      {"A=2\n", ":1: an entry before the first section"},
      {"[Common]\nA=2\n[Open\n", ":3: a section line without ']'"},
      {"[Common]\nA=2\na=3\n", ":3: [Common] a is given twice (line 2)"},
      {"[Common]\nA=2\n[]\n", ":3: an empty name"},
      {"[" + std::string(194, 's') + "]\nA=2\n", ":1: a section name over 193"},
      {"[Common]\nA=2\n[Other]\n[x=1\n", ":4: a section line without ']'"},
      {R"({"sections": {"Common": {"A": "2", "B": 3}}})", "key \"B\": a value is a string"},
      {R"({"sections": {"Common": {"A": "2", "B=C": "3"}}})", "'=' in a key"},
      {R"({"sections": {"Common": {"A": "line\nbreak"}}})", "a line break"},
      {"{\n\"sections\": {\n\"Common\": {\"A\": \"2\",}}}", "line 3"},
      {R"({"sections": []})", "no \"sections\" object"},
      // What the store itself refuses is refused before the first write, not midway.
      {"[Common]\nA=2\n" + std::string(257, 'k') + "=3\n", ":3: a key over 256 characters"},
      {R"({"sections": {"Common": {"A": "2", ")" + std::string(257, 'k') + R"(": "3"}}})",
       "a key over 256 characters"},
      {R"({"sections": {"Common": {"A": "2", "B\u0000C": "3"}}})", "a NUL in a name"},
      {R"({"sections": {"Com\u0000mon": {"A": "2"}}})", "a NUL in a name"},
      // Names match as the store matches them: without regard to ASCII case, in JSON as
      // in INI text, and a member JSON names twice is no exception.
      {R"({"sections": {"Paper": {"Size": "1", "SIZE": "2"}, "PAPER": {"size": "3"}}})",
       "[Paper] SIZE is given twice"},
      {R"({"sections": {"Paper": {"Size": "1"}, " PAPER ": {"size": "3"}}})",
       "[PAPER] size is given twice"},
      {R"({"sections": {"Common": {"A": "2", "A": "3"}}})", "\"A\" is given twice"},
      {R"({"sections": {"Common": {"A": "2"}, "Common": {"B": "3"}}})",
       "\"Common\" is given twice"},
      {R"({"sections": {"Common": {"A": "2"}}, "sections": {}})", "\"sections\" is given twice"},
      {"{\"sections\": {\"\\u0000hex:4x\": {\"A\": \"2\"}}}", "not a name in hex"},
      {"{\"sections\": {\"Common\": {\"\\u0000hex:\": \"2\"}}}", "not a name in hex"},
      // Nesting this deep, followed by another member, used to overflow the stack.
      {R"({"x": )" + std::string(200000, '[') + std::string(200000, ']') +
           R"(, "sections": {"Common": {"A": "2"}}})",
       "nested over 64 deep"},
  };
  cstest::TempDir files;
  const std::string in = files.File("bad");
  for (const Case& c : cases) {
    cstest::WriteFile(in, c.text);
    // A dry run decides as the real import does.
    for (const bool dryRun : {true, false}) {
      std::vector<std::string> args{"store", "import", in};
      if (dryRun) args.push_back("--dry-run");
      const Result r = Csctl(args);
      ExpectFailure(r, 1, c.holds);
      EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
      EXPECT_EQ(cstest::ReadFile(db), "[Common]\nA=1\n") << c.text;
    }
  }
  ExpectFailure(Csctl({"store", "import", files.File("missing")}), 1, "cannot be opened");
#ifndef _WIN32
  // A device is no file to import: /dev/zero would be read until memory ran out.
  ExpectFailure(Csctl({"store", "import", "/dev/null"}), 1, "/dev/null is not a file");
#endif
}

// An export is a backup: it carries every entry the database holds, also those a store
// reads as missing (an empty value) or cannot address (a key over 256 characters, a
// section over 193), each with its value as the profile functions read it.
TEST_F(CsctlTest, AnExportCarriesEveryEntryTheFileHolds) {
  const std::string longKey(300, 'k');
  const std::string longSection(200, 's');
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Common]\nComment=\nName=x\nBlank=\"\"\n[Wide]\n" +
                                                 longKey + "=far\n[" + longSection +
                                                 "]\nKey=deep\n");
  const Result ini = Csctl({"store", "export"});
  ExpectOk(ini);
  EXPECT_EQ(ini.out, "[Common]\nComment=\nName=x\nBlank=\n\n[Wide]\n" + longKey + "=far\n\n[" +
                         longSection + "]\nKey=deep\n\n");
  const Result json = Csctl({"--json", "store", "export"});
  ExpectOk(json);
  EXPECT_EQ(json.json()["sections"], Json::parse(R"({"Common": {"Comment": "", "Name": "x",
      "Blank": ""}, "Wide": {")" + longKey + R"(": "far"}, ")" +
                                                 longSection + R"(": {"Key": "deep"}})"));

  cstest::TempDir files;
  const std::string all = files.File("all.ini");
  cstest::WriteFile(all, ini.out);
  const std::string common = files.File("common.ini");
  ExpectOk(Csctl({"store", "export", "--section", "Common", "-o", common}));

  cstest::TempDir other;
  cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
  // The store cannot write a key that long: the import says so and writes nothing.
  const Result refused = Csctl({"store", "import", all});
  ExpectFailure(refused, 1, ":7: a key over 256 characters");
  EXPECT_EQ(cstest::ReadFile(other.File("QZFMRC15.INI")), "");
  // Empty values come back as the empty entries they were.
  const Result imported = Csctl({"store", "import", common});
  ExpectOk(imported);
  EXPECT_EQ(imported.out,
            "add [Common] Comment = \nadd [Common] Name = x\nadd [Common] Blank = \n"
            "added 3, changed 0, unchanged 0\n");
  const Result again = Csctl({"store", "export"});
  ExpectOk(again);
  EXPECT_EQ(again.out, "[Common]\nComment=\nName=x\nBlank=\n\n");
}

// The longest value the store writes is longer than one of its reads returns: the export
// carries the file's whole text, and the import stores it back.
TEST_F(CsctlTest, TheLongestValueTheStoreTakesExportsAndImportsBack) {
  const std::string longest(65535, 'v');
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[Common]\nLong=" + longest + "\n");
  const Result ini = Csctl({"store", "export"});
  ExpectOk(ini);
  EXPECT_EQ(ini.out, "[Common]\nLong=" + longest + "\n\n");
  const Result json = Csctl({"--json", "store", "export"});
  ExpectOk(json);
  EXPECT_EQ(json.json()["sections"]["Common"]["Long"], longest);

  cstest::TempDir files;
  const std::string saved = files.File("saved.ini");
  cstest::WriteFile(saved, ini.out);
  cstest::TempDir other;
  cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
  ExpectOk(Csctl({"store", "import", saved}));
  const Result again = Csctl({"store", "export"});
  ExpectOk(again);
  EXPECT_EQ(again.out, ini.out);
}

// JSON text is UTF-8; a name that is not (here Latin-1) is given in hex, so that it
// stays apart from its UTF-8 look-alike and comes back byte for byte.
TEST_F(CsctlTest, NamesThatAreNotUtf8LeaveAndReturnByteForByte) {
  const std::string latin =
      "Gr\xF6\xDF"
      "e";
  const std::string utf8 =
      "Gr\xC3\xB6\xC3\x9F"
      "e";
  const std::string escaped("\0hex:4772f6df65", 15);
  cstest::WriteFile(WinFile("QZFMRC15.INI"), "[" + latin + "]\n" + latin + "=latin\n" + utf8 +
                                                 "=utf8\n[" + utf8 + "]\n" + latin + "=v\n");
  cstest::TempDir files;
  const std::string exported = files.File("settings.json");
  ExpectOk(Csctl({"--json", "store", "export", "-o", exported}));
  const Json sections = Json::parse(cstest::ReadFile(exported))["sections"];
  Json expected = Json::object();
  expected[escaped] = Json{{escaped, "latin"}, {utf8, "utf8"}};
  expected[utf8] = Json{{escaped, "v"}};
  EXPECT_EQ(sections, expected);
  const Result before = Csctl({"store", "export"});
  ExpectOk(before);

  cstest::TempDir other;
  cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
  const Result imported = Csctl({"store", "import", exported});
  ExpectOk(imported);
  EXPECT_EQ(imported.out.substr(imported.out.rfind("added")), "added 3, changed 0, unchanged 0\n");
  const Result after = Csctl({"store", "export"});
  ExpectOk(after);
  EXPECT_EQ(after.out, before.out);
}

#ifndef _WIN32
// A write that fails once the import has begun (here the disk is full for the second
// entry) leaves the first written: what was written is said, and only that.
TEST_F(CsctlTest, AnImportThatFailsMidwaySaysExactlyWhatItWrote) {
  const std::string db = WinFile("QZFMRC15.INI");
  cstest::TempDir files;
  const std::string in = files.File("in.ini");
  cstest::WriteFile(in, "[Common]\nA=1\nB=" + std::string(8192, 'b') + "\nC=3\n");

  const Result text = CsctlWithFileLimit(8, {"store", "import", in});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text.out, "add [Common] A = 1\n");
  EXPECT_NE(text.err.find("[Common] B"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("1 of 3"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("CISErrFailed"), std::string::npos) << text.err;
  EXPECT_EQ(cstest::ReadFile(db), "[Common]\nA=1\n");

  cstest::WriteFile(in, "[Common]\nA=1\nD=4\nB=" + std::string(8192, 'b') + "\n");
  const Result json = CsctlWithFileLimit(8, {"--json", "store", "import", in});
  EXPECT_EQ(json.status, 1) << json.err;
  const Json doc = json.json();
  EXPECT_EQ(doc["changes"], Json::parse(R"([{"section": "Common", "key": "D", "old": null,
      "new": "4"}])"));
  EXPECT_EQ(doc["added"], 1);
  EXPECT_EQ(doc["unchanged"], 1);
  EXPECT_EQ(doc["error"]["code"], -700);
  EXPECT_EQ(doc["error"]["name"], "CISErrFailed");
  EXPECT_EQ(cstest::ReadFile(db), "[Common]\nA=1\nD=4\n");
}

// The store writes a value before it records the key in the section map, and fails the
// call when the map cannot be written (here its name is taken by a directory): the value
// written is told as written.
TEST_F(CsctlTest, AnImportFailedAfterItsValueLandedTellsThatValueAsWritten) {
  const std::string db = WinFile("QZFMRC15.INI");
  cstest::WriteFile(db, "[Common]\nA=0\n");
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::create_directory(WinFile("QZFCSS15.INI"), ec)) << ec.message();
  cstest::TempDir files;
  const std::string in = files.File("in.ini");
  cstest::WriteFile(in, "[Common]\nA=1\nB=2\n");

  const Result text = Csctl({"store", "import", in});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text.out, "change [Common] A = 1 (was 0)\n");
  EXPECT_NE(text.err.find("stopped after writing 1 of 2 changes"), std::string::npos) << text.err;
  EXPECT_EQ(cstest::ReadFile(db), "[Common]\nA=1\n");

  cstest::WriteFile(db, "[Common]\nA=0\n");
  const Result json = Csctl({"--json", "store", "import", in});
  EXPECT_EQ(json.status, 1) << json.err;
  const Json doc = json.json();
  EXPECT_EQ(doc["changes"], Json::parse(R"([{"section": "Common", "key": "A", "old": "0",
      "new": "1"}])"));
  EXPECT_EQ(doc["changed"], 1);
  EXPECT_EQ(doc["added"], 0);
}

// Another program rewrites the database (a new file moved over it) while it is exported:
// each export holds one state of the file, never values of two, or fails saying so.
TEST_F(CsctlTest, AnExportOfADatabaseRewrittenMeanwhileHoldsOneStateOfIt) {
  const std::string db = WinFile("QZFMRC15.INI");
  std::string one = "[S]\n", two = "[S]\n";
  for (int i = 0; i < 300; ++i) {
    one += "k" + std::to_string(i) + "=one\n";
    if (i % 2 == 0) two += "k" + std::to_string(i) + "=two\n";
  }
  std::vector<std::string> states;
  for (const std::string* text : {&one, &two}) {
    cstest::WriteFile(db, *text);
    const Result r = Csctl({"store", "export"});
    ExpectOk(r);
    states.push_back(r.out);
  }

  const std::string next = db + ".next";
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(120);  // ends a writer this test could not stop
    for (bool first = true;; first = !first) {
      std::ofstream(next, std::ios::binary) << (first ? one : two);
      std::rename(next.c_str(), db.c_str());
    }
  }
  for (int i = 0; i < 10; ++i) {
    const Result r = Csctl({"store", "export"});
    if (r.status == 0)
      EXPECT_TRUE(r.out == states[0] || r.out == states[1]) << r.out;
    else
      ExpectFailure(r, 1, "the database kept changing while it was read");
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
}
#endif

// A version 5.00 registration file's text: UTF-16 with a byte order mark, as Windows
// writes it; these tests hold only ASCII, so every second byte is 0.
std::string FromUtf16File(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return "(no UTF-16 mark)";
  std::string text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
  return text;
}

void SetRegistryOfEveryType() {
  const std::string key = "HKLM\\Software\\Maker\\Settings";
  ExpectOk(Csctl({"reg", "set", key, "Mode", "fast \"q\" c:\\x"}));
  ExpectOk(Csctl({"reg", "set", key, "", "unnamed"}));
  ExpectOk(Csctl({"reg", "set", key, "Count", "--dword", "0x10"}));
  ExpectOk(Csctl({"reg", "set", key, "Blob", "--binary", std::string(30, 'a') + "00ff"}));
  ExpectOk(Csctl({"reg", "set", key, "Trays", "--multi", "Upper", "--multi", "Lower"}));
  ExpectOk(Csctl({"reg", "set", "HKLM\\Software\\Maker\\Settings\\Deep", "x", "1"}));
  ExpectOk(Csctl({"reg", "set", "HKLM\\Software\\Other", "y", "2"}));
}

constexpr char kRegedit4[] =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Maker]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Settings]\r\n"
    "@=\"unnamed\"\r\n"
    "\"Blob\"=hex:aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,00,ff\r\n"
    "\"Count\"=dword:00000010\r\n"
    "\"Mode\"=\"fast \\\"q\\\" c:\\\\x\"\r\n"
    "\"Trays\"=hex(7):55,70,70,65,72,00,4c,6f,77,65,72,00,00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Settings\\Deep]\r\n"
    "\"x\"=\"1\"\r\n\r\n";

TEST_F(CsctlTest, RegistryExportsInBothFormatsAndImportsIntoAnEmptyDirectory) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  SetRegistryOfEveryType();
  cstest::TempDir files;
  const std::string v4 = files.File("v4.reg");
  const std::string v5 = files.File("v5.reg");
  ExpectOk(Csctl({"reg", "export", "HKLM\\software\\maker", "--regedit4", "-o", v4}));
  EXPECT_EQ(cstest::ReadFile(v4), kRegedit4);
  ExpectOk(Csctl({"reg", "export", "HKLM\\Software\\Maker", "-o", v5}));
  const std::string text5 = FromUtf16File(cstest::ReadFile(v5));
  EXPECT_EQ(text5.rfind("Windows Registry Editor Version 5.00\r\n\r\n", 0), 0u) << text5;
  // Version 5.00 keeps multi-strings as UTF-16; long hex lines go on after '\'.
  EXPECT_NE(text5.find("\"Trays\"=hex(7):55,00,70,00,70,00,65,00,72,00,00,00,4c,00,6f,00,77,"
                       "00,65,00,72,\\\r\n  00,00,00,00,00\r\n"),
            std::string::npos)
      << text5;

  for (const std::string& file : {v4, v5}) {
    cstest::TempDir other;
    cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
    ExpectOk(Csctl({"reg", "import", file}));
    const Result back = Csctl({"reg", "export", "HKLM\\Software\\Maker", "--regedit4"});
    ExpectOk(back);
    EXPECT_EQ(back.out, kRegedit4) << file;
    const Result multi =
        Csctl({"--json", "reg", "get", "HKLM\\Software\\Maker\\Settings", "Trays"});
    EXPECT_EQ(multi.json()["value"], Json::parse(R"(["Upper", "Lower"])"));
  }
}

TEST_F(CsctlTest, RegistryImportDeletesValuesAndWholeKeys) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  SetRegistryOfEveryType();
  cstest::TempDir files;
  const std::string in = files.File("changes.reg");
  cstest::WriteFile(in,
                    "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Maker]\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"y\"=-\n\"z\"=hex:01,\\\n  02\n"
                    "; a comment\n[-HKEY_LOCAL_MACHINE\\Software\\Never]\n");
  const Result dry = Csctl({"reg", "import", "--dry-run", in});
  ExpectOk(dry);
  EXPECT_EQ(dry.out,
            "would delete key HKEY_LOCAL_MACHINE\\Software\\Maker\n"
            "would create key HKEY_LOCAL_MACHINE\\Software\\Other (there)\n"
            "would delete HKEY_LOCAL_MACHINE\\Software\\Other y\n"
            "would set HKEY_LOCAL_MACHINE\\Software\\Other z (REG_BINARY)\n"
            "would delete key HKEY_LOCAL_MACHINE\\Software\\Never (not there)\n");
  EXPECT_EQ(Csctl({"reg", "list", "HKLM\\Software"}).out, "Maker\nOther\n");

  ExpectOk(Csctl({"reg", "import", in}));
  EXPECT_EQ(Csctl({"reg", "list", "HKLM\\Software"}).out, "Other\n");
  const Result other = Csctl({"reg", "export", "HKLM\\Software\\Other", "--regedit4"});
  EXPECT_EQ(other.out,
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
            "\"z\"=hex:01,02\r\n\r\n");
}

TEST_F(CsctlTest, ARegistrationFileWithAFaultNamesItsLineAndWritesNothing) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  struct Case {
    std::string text;
    std::string holds;
  };
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n";
  std::string bytes65536 = "00";
  for (int i = 1; i < 65536; ++i) bytes65536 += ",00";
  const std::vector<Case> cases{
      {"REGEDIT5\n[HKEY_CURRENT_USER\\A]\n", ":1: not a registration file"},
      {"", ":1: an empty file"},
      {head + "\"v\"=\"1\"\r\n\"w\"=hex(2):41,00,00,00\r\n", ":5: value type 2 cannot be kept"},
      {head + "\"v\"=\"open\r\n", ":4: a string value not closed"},
      {head + "\"v\"=dword:123456789\r\n", ":4: dword: takes 1 to 8 hex digits"},
      {head + "\"v\"=hex:1,zz\r\n", ":4: hex data is two-digit hex bytes"},
      {head + "\"v\"=hex(4):01,02\r\n", ":4: a REG_DWORD holds 4 bytes"},
      {head + "[HKEY_CURRENT_CONFIG\\B]\r\n", ":4: 'HKEY_CURRENT_CONFIG' is not a root"},
      {head + "[-HKEY_CURRENT_USER\\B]\r\n\"v\"=\"1\"\r\n",
       ":5: a value under a key being deleted"},
      {"REGEDIT4\n\"v\"=\"1\"\n", ":2: a value before the first key"},
      {head + "v=1\r\n", ":4: neither a key"},
      {head + "[HKEY_CURRENT_USER\\A\\\\B]\r\n",
       ":4: 'HKEY_CURRENT_USER\\A\\\\B' holds an empty key name"},
      // A NUL would cut the name the store is given: another value or key than the
      // file names would be written.
      {head + "\"a\\0b\"=\"x\"\r\n", ":4: a NUL in a value name"},
      {head + "\"\\0\"=\"dflt\"\r\n", ":4: a NUL in a value name"},
      {head + std::string("\"a\0b\"=\"x\"\r\n", 11), ":4: a NUL in a value name"},
      {head + std::string("[HKEY_CURRENT_USER\\A\0B]\r\n", 25), ":4: a NUL in a key name"},
      // Past what the store takes, found before the first write.
      {head + "\"v\"=\"1\"\r\n\"" + std::string(16384, 'n') + "\"=\"x\"\r\n",
       ":5: a value name over 16383 characters"},
      {head + "\"v\"=hex:" + bytes65536 + "\r\n", ":4: a value over 65535 bytes"},
      {head + "\"v\"=\"" + std::string(65536, 's') + "\"\r\n",
       ":4: a string value over 65535 characters"},
  };
  cstest::TempDir files;
  const std::string in = files.File("bad.reg");
  for (const Case& c : cases) {
    cstest::WriteFile(in, c.text);
    // A dry run decides as the import does.
    for (const bool dry : {true, false}) {
      const Result r =
          dry ? Csctl({"reg", "import", "--dry-run", in}) : Csctl({"reg", "import", in});
      ExpectFailure(r, 1, c.holds);
      EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    }
    ExpectFailure(Csctl({"reg", "list", "HKCU\\A"}), 1, "CISRegErrNotFound");
  }
}

// Each type at the most the store takes and reads back (a 65,535-byte typed value, a
// string of 65,535 characters) exports, imports into an empty directory and reads back
// whole; a value another program made larger is refused by the export, saying which,
// rather than written into a file no import can restore.
TEST_F(CsctlTest, RegistryValuesAtTheStoresLimitsExportAndImportBack) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  CISStringList keys;
  ASSERT_EQ(keys.Add("Big"), CISStrOk);
  CISRegErr r = CISRegOk;
  CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
  ASSERT_EQ(r, CISRegOk);
  std::string binary(65535, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  std::string multi(65535, 'm');
  multi[100] = multi[65533] = multi[65534] = '\0';
  const std::string text(65535, 't');
  ASSERT_EQ(reg.Store("bin", binary.data(), 65535, "REG_BINARY", CISsamNormal), CISRegOk);
  ASSERT_EQ(reg.Store("multi", multi.data(), 65535, "REG_MULTI_SZ", CISsamNormal), CISRegOk);
  ASSERT_EQ(reg.Store("text", text.c_str(), CISsamNormal), CISRegOk);
  const Result got = Csctl({"--json", "reg", "get", "HKLM\\Big", "text"});
  ExpectOk(got);
  EXPECT_EQ(got.json()["value"], text);

  cstest::TempDir files;
  for (const bool regedit4 : {true, false}) {
    const std::string file = files.File(regedit4 ? "v4.reg" : "v5.reg");
    std::vector<std::string> args{"reg", "export", "HKLM\\Big", "-o", file};
    if (regedit4) args.push_back("--regedit4");
    ExpectOk(Csctl(args));
    cstest::TempDir other;
    cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
    ExpectOk(Csctl({"reg", "import", file}));
    CISReg back(&r, "HKEY_LOCAL_MACHINE", &keys);
    ASSERT_EQ(r, CISRegOk);
    std::string bytes(65535, '\0');
    unsigned short length = 0;
    EXPECT_EQ(back.Retrieve("bin", bytes.data(), 65535, &length, "REG_BINARY", nullptr, 0),
              CISRegOk);
    EXPECT_TRUE(length == 65535 && bytes == binary) << file;
    EXPECT_EQ(back.Retrieve("multi", bytes.data(), 65535, &length, "REG_MULTI_SZ", nullptr, 0),
              CISRegOk);
    EXPECT_TRUE(length == 65535 && bytes == multi) << file;
    std::string read(65536, '\0');
    EXPECT_EQ(back.Retrieve("text", read.data(), 65535, nullptr), CISRegOk);
    EXPECT_EQ(read.c_str(), text) << file;
  }

  port::RegHandle key = nullptr;
  ASSERT_EQ(port::OpenRegistryKey(port::RootHandle(port::kRegLocalMachine), "Big", &key),
            port::kRegSuccess);
  const std::string larger(65536, 'b');
  EXPECT_EQ(port::SetRegistryValue(key, "larger", port::kRegBinary, larger.data(), 65536),
            port::kRegSuccess);
  port::CloseRegistryKey(key);
  const std::string refused = files.File("refused.reg");
  ExpectFailure(Csctl({"reg", "export", "HKLM\\Big", "-o", refused}), 1,
                "[HKEY_LOCAL_MACHINE\\Big] larger holds a value over 65535 bytes");
  EXPECT_FALSE(cstest::FileExists(refused));
  // Version 5.00 takes 8-bit text that is not UTF-8 as Latin-1, two bytes a character
  // as UTF-8: a key name of 200 such bytes would come back too long.
  const std::string wide = "HKLM\\Wide\\" + std::string(200, '\xff');
  ExpectOk(Csctl({"reg", "set", wide, "v", "1"}));
  ExpectFailure(Csctl({"reg", "export", "HKLM\\Wide"}), 1,
                "a key name over 255 characters as UTF-8, more than an import can store back");
  ExpectOk(Csctl({"reg", "export", "HKLM\\Wide", "--regedit4"}));
  // A string longer than any read returns is not stored either.
  const Result set = Csctl({"reg", "set", "HKLM\\Big", "long", std::string(65536, 'l')});
  EXPECT_EQ(set.status, 2) << set.err;
  EXPECT_NE(set.err.find("over 65535 characters"), std::string::npos) << set.err;
}

// Values other programs wrote that the import refuses (a type CISReg cannot store, a
// REG_DWORD not of 4 bytes, a NUL inside a string) fail the export, naming them, in both
// formats: a file holding one would restore nothing at all.
TEST_F(CsctlTest, AnExportRefusesValuesAnImportWouldRefuse) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  struct Case {
    unsigned long type;
    std::string bytes;
    std::string holds;
  };
  const std::vector<Case> cases{
      {2, std::string("%A%\0", 4), "x holds a value of type 2, which an import cannot"},
      {11, std::string(8, '\1'), "x holds a value of type 11"},
      {port::kRegDword, "\1\2\3", "x holds a REG_DWORD of 3 bytes"},
      {port::kRegSz, std::string("a\0b\0", 4), "x holds a NUL inside a string"},
  };
  cstest::TempDir files;
  const std::string file = files.File("out.reg");
  for (const Case& c : cases) {
    port::RegHandle key = nullptr;
    ASSERT_EQ(
        port::CreateRegistryKey(port::RootHandle(port::kRegLocalMachine), "Odd", &key, nullptr),
        port::kRegSuccess);
    EXPECT_EQ(port::SetRegistryValue(key, "x", c.type, c.bytes.data(), c.bytes.size()),
              port::kRegSuccess);
    port::CloseRegistryKey(key);
    for (const bool regedit4 : {true, false}) {
      std::vector<std::string> args{"reg", "export", "HKLM\\Odd", "-o", file};
      if (regedit4) args.push_back("--regedit4");
      ExpectFailure(Csctl(args), 1, "[HKEY_LOCAL_MACHINE\\Odd] " + c.holds);
      EXPECT_FALSE(cstest::FileExists(file)) << c.holds;
    }
  }
}

// A dry run shows what the import does when the file's own changes decide whether a key
// is there: a key deleted and set again, a key created and deleted again.
TEST_F(CsctlTest, ARegistryImportDryRunDecidesAsTheImport) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  ExpectOk(Csctl({"reg", "set", "HKLM\\A\\B", "v", "1"}));
  cstest::TempDir files;
  const std::string in = files.File("in.reg");
  cstest::WriteFile(in,
                    "REGEDIT4\n[-HKLM\\A]\n[HKLM\\a\\b]\n\"w\"=\"2\"\n"
                    "[HKLM\\C\\D]\n[-HKLM\\c]\n[HKLM\\C]\n");
  const Result dry = Csctl({"reg", "import", "--dry-run", in});
  ExpectOk(dry);
  const Result real = Csctl({"reg", "import", in});
  ExpectOk(real);
  EXPECT_EQ(real.out,
            "delete key HKLM\\A\n"
            "create key HKLM\\a\\b\n"
            "set HKLM\\a\\b w (REG_SZ)\n"
            "create key HKLM\\C\\D\n"
            "delete key HKLM\\c\n"
            "create key HKLM\\C\n");
  std::string would;
  for (std::size_t at = 0; at < real.out.size();) {
    const std::size_t end = real.out.find('\n', at) + 1;
    would += "would " + real.out.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(dry.out, would);
}

// Names holding line breaks (the import makes them from "\n" and "\r") are written with
// escapes that read back, in key lines and value names, in both formats.
TEST_F(CsctlTest, RegistryNamesWithLineBreaksExportAndImportBack) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  cstest::TempDir files;
  const std::string key = "HKLM\\Software\\Two\nLines\\Deep\r";
  ExpectOk(Csctl({"reg", "set", key, "a\nb", "1"}));
  ExpectOk(Csctl({"reg", "set", key, "c\rd\\\"e", "line\nbreak"}));
  ExpectOk(Csctl({"reg", "set", "HKLM\\Software\\Plain", "x", "y"}));
  const Result first = Csctl({"reg", "export", "HKLM\\Software", "--regedit4"});
  ExpectOk(first);
  // Ordinary names are written as the Windows tools write them.
  EXPECT_NE(first.out.find("[HKEY_LOCAL_MACHINE\\Software\\Plain]\r\n\"x\"=\"y\"\r\n"),
            std::string::npos)
      << first.out;
  for (const bool regedit4 : {true, false}) {
    const std::string file = files.File(regedit4 ? "v4.reg" : "v5.reg");
    std::vector<std::string> args{"reg", "export", "HKLM\\Software", "-o", file};
    if (regedit4) args.push_back("--regedit4");
    ExpectOk(Csctl(args));
    cstest::TempDir other;
    cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
    ExpectOk(Csctl({"reg", "import", file}));
    const Result again = Csctl({"reg", "export", "HKLM\\Software", "--regedit4"});
    ExpectOk(again);
    EXPECT_EQ(again.out, first.out) << file;
  }
}

// A multi-string another program wrote without the NUL after its last string shows that
// string too; a list ends at its first empty string.
TEST_F(CsctlTest, RegistryMultiStringsShowEveryString) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  CISStringList keys;
  ASSERT_EQ(keys.Add("Multi"), CISStrOk);
  CISRegErr r = CISRegOk;
  CISReg reg(&r, "HKEY_LOCAL_MACHINE", &keys);
  ASSERT_EQ(r, CISRegOk);
  struct Case {
    std::string bytes;
    Json shown;
  };
  const std::vector<Case> cases{
      {std::string("a\0b\0\0", 5), {"a", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"solo", {"solo"}},
      {std::string("a\0\0b\0\0", 7), {"a"}},
      {"", Json::array()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "m" + std::to_string(i);
    ASSERT_EQ(
        reg.Store(name.c_str(), cases[i].bytes.data(),
                  static_cast<unsigned short>(cases[i].bytes.size()), "REG_MULTI_SZ", CISsamNormal),
        CISRegOk);
    const Result got = Csctl({"--json", "reg", "get", "HKLM\\Multi", name});
    ExpectOk(got);
    EXPECT_EQ(got.json()["type"], "REG_MULTI_SZ");
    EXPECT_EQ(got.json()["value"], cases[i].shown) << i;
  }
}

// A file checked whole can still fail in the store (here the second root's database
// cannot be opened): the failure names the change and says what was written before it.
TEST_F(CsctlTest, ARegistryImportFailingMidwaySaysWhatItWrote) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  const std::string blocked = port::RegistryFile(port::RootHandle(port::kRegCurrentUser));
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::create_directories(blocked, ec)) << blocked;
  cstest::TempDir files;
  const std::string in = files.File("in.reg");
  cstest::WriteFile(in,
                    "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"1\"\n; comment\n"
                    "[HKEY_CURRENT_USER\\Software\\B]\n\"y\"=\"2\"\n");
  const Result r = Csctl({"reg", "import", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "create key HKEY_LOCAL_MACHINE\\Software\\A\n"
            "set HKEY_LOCAL_MACHINE\\Software\\A x (REG_SZ)\n");
  EXPECT_NE(r.err.find(":5: create key HKEY_CURRENT_USER\\Software\\B failed; the 2 changes "
                       "of lines 2 to 3 were written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("nothing written"), std::string::npos) << r.err;

  ExpectOk(Csctl({"reg", "delete-key", "HKLM\\Software\\A"}));
  const Result json = Csctl({"--json", "reg", "import", in});
  EXPECT_EQ(json.status, 1);
  const Json doc = json.json();
  ASSERT_EQ(doc["changes"].size(), 2u) << json.out;
  EXPECT_EQ(doc["changes"][1]["name"], "x");
  EXPECT_EQ(doc["error"]["name"], "CISRegErrFailed");
  EXPECT_EQ(Csctl({"reg", "get", "HKLM\\Software\\A", "x"}).out, "1\n");
}

// Files move between this store and the Windows tools: what Wine's regedit imports and
// exports again comes back here with the same keys, values and types.
TEST_F(CsctlTest, RegistrationFilesRoundTripThroughWinesRegedit) {
  SKIP_WITHOUT_REGISTRY_SANDBOX();
  if (std::system("command -v wine >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Wine is not installed; the round trip through its regedit is not tried";
  SetRegistryOfEveryType();
  cstest::TempDir files;
  const std::string out = files.File("out.reg");
  const std::string back = files.File("back.reg");
  ExpectOk(Csctl({"reg", "export", "HKLM\\Software\\Maker", "-o", out}));
  const std::string wine = "WINEPREFIX=" + files.File("prefix") + " WINEDEBUG=-all wine regedit ";
  ASSERT_EQ(std::system((wine + "/S '" + out + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((wine + "/E '" + back +
                         "' 'HKEY_LOCAL_MACHINE\\Software\\Maker' "
                         "> /dev/null 2>&1")
                            .c_str()),
            0);
  cstest::TempDir other;
  cstest::ScopedEnv there("CSLIB_WINDIR", other.path().c_str());
  ExpectOk(Csctl({"reg", "import", back}));
  const Result again = Csctl({"reg", "export", "HKLM\\Software\\Maker", "--regedit4"});
  ExpectOk(again);
  EXPECT_EQ(again.out, kRegedit4);
}

namespace {

// The other direction of the JSON page: each key it lists is printed by some command
// line. The page's check of every --json document (in Csctl) covers what is printed.
TEST_F(CsctlTest, EveryKeyOnTheJsonPageIsPrinted) {
#ifdef _WIN32
  GTEST_SKIP() << "the registry commands need the registry sandbox, and reg export is Linux's";
#else
  cstest::WriteFile(WinFile("WIN.INI"), "[devices]\nFront Desk=QZDRV,LPT1:\n");
  cstest::WriteFile(WinFile("SPOOLER.INI"), "[Front Desk]\nPrinter Model Name=Model 500\n");
  cstest::TempDir files;
  const std::string in = files.File("in.ini");
  cstest::WriteFile(in, "[Common]\nNew=1\nRes=2\n");
  const std::string reg = files.File("out.reg");
  const std::string key = "HKLM\\Software\\Maker";

  std::set<std::string> seen;
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Result r = RunCsctl(args);
    EXPECT_TRUE(r.status == 0 || r.status == 3 || !r.out.empty()) << args[1] << ": " << r.err;
    CheckAgainstPage(args, r, &seen);
  };
  run({"store", "get", "Common", "Missing"});
  run({"store", "get"});
  run({"store", "set", "Common", "Res", "--dword", "600"});
  run({"store", "set", "Common", "Res", "600"});
  run({"store", "set", "Common", "Bytes", "--bytes", "0011223344"});
  run({"store", "get", "Common", "Bytes", "--dword"});
  run({"store", "get", "Common", "Res"});
  const std::string db = WinFile("QZFMRC15.INI");
  cstest::WriteFile(db, cstest::ReadFile(db) + "[Other]\nEmpty=\nRaw=\xff\n");
  run({"store", "keys", "Other", "--values"});
  run({"store", "sections"});
  run({"store", "export"});
  run({"store", "import", in});
  run({"store", "move-section", "Other", "Moved"});
  run({"store", "delete", "Common", "New"});
  run({"store", "delete-section", "Moved"});

  const std::string map = WinFile("QZFCSS15.INI");
  cstest::WriteFile(map, cstest::ReadFile(map) + "[DefMap;Gone]\nA=/old/QZFMRC15.INI\n" +
                             "[Mixed]\nPinned=/old/QZFMRC15.INI\n");
  run({"map", "list"});
  run({"map", "check"});
  run({"map", "clear"});

  run({"printer", "show", "Front Desk"});
  run({"printer", "list"});
  run({"printer", "list", "--driver", "QZDRV", "--model", "Model 500"});

  run({"reg", "set", key, "Text", "x"});
  run({"reg", "set", key, "Count", "--dword", "7"});
  run({"reg", "set", key, "Trays", "--multi", "Upper", "--multi", "Lower"});
  run({"reg", "get", key, "Trays"});
  run({"reg", "list", "HKLM\\Software"});
  run({"reg", "export", key, "-o", reg});
  run({"reg", "import", reg, "--dry-run"});
  run({"reg", "delete", key, "Text"});
  run({"reg", "delete-key", key});

  run({"sysinfo"});

  // Printed only where a write fails part way or a limit is reached: the tests of those
  // cases check them against the page.
  const std::set<std::string> elsewhere{"store import: error",
                                        "store import: error.message",
                                        "store import: error.code",
                                        "store import: error.name",
                                        "map clear: error",
                                        "map clear: error.message",
                                        "map clear: error.code",
                                        "map clear: error.name",
                                        "reg import: error",
                                        "reg import: error.message",
                                        "reg import: error.code",
                                        "reg import: error.name",
                                        "reg list: cut",
                                        "store keys: keys[].cut",
                                        // Line by line, by the tests of the watches.
                                        "store watch: section", "store watch: key",
                                        "store watch: value", "reg watch: key",
                                        "reg watch: name", "reg watch: type",
                                        "reg watch: value", "reg watch: value[]",
                                        "reg watch: subkey", "reg watch: change"};
  for (const auto& [command, keys] : Page())
    for (const auto& [path, info] : keys) {
      const std::string name = command + ": " + path;
      EXPECT_TRUE(elsewhere.count(name) || seen.count(name)) << name << " was never printed";
    }
  EXPECT_FALSE(Page().empty());
#endif
}

TEST_F(CsctlTest, ARefusedCommandLineIsOneJsonDocumentToo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases{
      {{"--json"}, "subcommand"},                                       // no command
      {{"--json", "store", "get", "Common"}, "key"},                    // a missing argument
      {{"store", "get", "Common", "K", "--json", "--bogus"}, "bogus"},  // --json before the fault
      {{"store", "get", "--bogus", "Common", "K", "--json"}, "bogus"},  // --json after it
      {{"--json", "store", "set", "Common", "K"}, "exactly one"},       // refused by the command
      {{"--json", "store", "set", "Common", "K", "--dword", "x"}, "not a number"},
      // Words nobody took are named, not reported as a missing sub-command.
      {{"--json", "store", "bogus"}, "bogus"},
      {{"--json", "stor", "get"}, "stor"},
      {{"--json", "--bogus"}, "--bogus"},
  };
  for (const Case& c : cases) {
    const Result r = Csctl(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back() << r.err;
    const Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_NE(doc["error"].get<std::string>().find(c.says), std::string::npos) << doc.dump();
    EXPECT_TRUE(doc["code"].is_null());
    EXPECT_TRUE(doc["name"].is_null());
  }
  // Without --json, or with it only as a value after "--", nothing on standard output.
  EXPECT_EQ(Csctl({"store", "get", "Common"}).out, "");
  EXPECT_EQ(Csctl({"store", "get", "--", "--json"}).out, "");
}

}  // namespace
#ifndef _WIN32
// A running `csctl ... watch`: its standard output and error read through pipes.
class RunningWatch {
 public:
  // With `output`, standard output goes to that file instead of a pipe.
  explicit RunningWatch(std::vector<std::string> args, const char* output = nullptr)
      : args_(args) {
    args.insert(args.begin(), CSCTL_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output)
      posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~RunningWatch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  bool started() const { return pid_ > 0; }
  // Blocks until the line comes; the program watchdog bounds it.
  std::string OutLine() { return Line(out_); }
  std::string ErrLine() { return Line(err_); }
  // The next line as a JSON document, checked against the JSON page.
  Json JsonLine() {
    Result r;
    r.status = 0;
    r.out = OutLine();
    CheckAgainstPage(args_, r);
    return Json::parse(r.out, nullptr, false);
  }
  // Sends the signal and gives the exit status.
  int Stop(int signal) {
    kill(pid_, signal);
    return Wait();
  }
  // Waits for the end (the program watchdog bounds it) and gives the exit status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::string Line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Each change another program makes is one JSON document on one line, in the shapes
// scripts rely on, and an interrupt or a termination ends the watch with status 0.
TEST_F(CsctlTest, StoreWatchPrintsOneJsonLinePerChangeAndEndsCleanlyOnASignal) {
  cstest::ProgramWatchdog watchdog(120);
  RunningWatch watch({"--json", "store", "watch", "Live"});
  ASSERT_TRUE(watch.started());
  EXPECT_NE(watch.ErrLine().find("watching"), std::string::npos);
  ExpectOk(Csctl({"store", "set", "Live", "A", "1"}));
  EXPECT_EQ(watch.JsonLine(),
            Json::parse(R"({"section":"Live","key":"A","value":"1"})"));
  ExpectOk(Csctl({"store", "set", "Other", "A", "2"}));  // not the section watched
  ExpectOk(Csctl({"store", "delete", "Live", "A"}));
  EXPECT_EQ(watch.JsonLine(),
            Json::parse(R"({"section":"Live","key":"A","value":null})"));
  EXPECT_EQ(watch.Stop(SIGINT), 0);

  RunningWatch plain({"store", "watch"});
  ASSERT_TRUE(plain.started());
  EXPECT_NE(plain.ErrLine().find("watching"), std::string::npos);
  ExpectOk(Csctl({"store", "set", "Other", "A", "3"}));
  EXPECT_EQ(plain.OutLine(), "[Other] A = 3");
  ExpectOk(Csctl({"store", "delete", "Other", "A"}));
  EXPECT_EQ(plain.OutLine(), "[Other] A removed");
  EXPECT_EQ(plain.Stop(SIGTERM), 0);
}

// Output that cannot be written (a full disk here; a reader gone when SIGPIPE is ignored)
// ends the watch with a failure, never a silent watch that ends with status 0.
TEST_F(CsctlTest, AWatchWhoseOutputCannotBeWrittenFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  cstest::ProgramWatchdog watchdog(120);
  RunningWatch watch({"store", "watch", "Live"}, "/dev/full");
  ASSERT_TRUE(watch.started());
  EXPECT_NE(watch.ErrLine().find("watching"), std::string::npos);
  ExpectOk(Csctl({"store", "set", "Live", "A", "1"}));
  EXPECT_NE(watch.ErrLine().find("standard output cannot be written"), std::string::npos);
  EXPECT_EQ(watch.Wait(), 1);
}

TEST_F(CsctlTest, RegWatchPrintsValuesAndSubkeysAsJsonLines) {
  cstest::ProgramWatchdog watchdog(120);
  RunningWatch watch({"--json", "reg", "watch", "HKLM\\Software\\Maker", "--subtree"});
  ASSERT_TRUE(watch.started());
  EXPECT_NE(watch.ErrLine().find("watching"), std::string::npos);
  ExpectOk(Csctl({"reg", "set", "HKLM\\Software\\Maker\\Driver", "Name", "text"}));
  EXPECT_EQ(watch.JsonLine(),
            Json::parse(R"({"key":"HKLM\\Software\\Maker","name":null,"subkey":"Driver",
                            "type":null,"value":null,"change":"added"})"));
  EXPECT_EQ(watch.JsonLine(),
            Json::parse(R"({"key":"HKLM\\Software\\Maker\\Driver","name":"Name",
                            "type":"REG_SZ","value":"text"})"));
  ExpectOk(Csctl({"reg", "set", "HKLM\\Software\\Maker", "Count", "--dword", "7"}));
  EXPECT_EQ(watch.JsonLine(),
            Json::parse(R"({"key":"HKLM\\Software\\Maker","name":"Count","type":"REG_DWORD",
                            "value":7})"));
  ExpectOk(Csctl({"reg", "delete", "HKLM\\Software\\Maker", "Count"}));
  EXPECT_EQ(watch.JsonLine(),
            Json::parse(R"({"key":"HKLM\\Software\\Maker","name":"Count","type":null,
                            "value":null})"));
  EXPECT_EQ(watch.Stop(SIGTERM), 0);
}
#endif
