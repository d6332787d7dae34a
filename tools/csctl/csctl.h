// csctl's shared pieces: how a sub-command reports a failure, prints for people or as
// JSON, names result codes, finds the Windows directory and reads INI text. Each
// sub-command lives in its own file and adds itself to the command line through
// its Add*Command function.
#ifndef CSLIB_TOOLS_CSCTL_H
#define CSLIB_TOOLS_CSCTL_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace csctl {

using Json = nlohmann::ordered_json;

// The longest section name a store binds to.
constexpr std::size_t kMaxStoreSection = 193;

// Exit statuses: done; failed; command line refused; done, but something shown was cut by
// a limit (each cut named on standard error).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCut = 3;

// Options every sub-command sees.
struct Global {
  bool json = false;
};

// A failed operation. main prints "csctl: <what>: <code> <name>" (or just "csctl:
// <what>" without a code) on standard error and exits with status 1.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what, long code = 0, bool hasCode = false)
      : std::runtime_error(what), code_(code), hasCode_(hasCode) {}
  static Failure Code(const std::string& what, long code) { return Failure(what, code, true); }
  long code() const { return code_; }
  bool hasCode() const { return hasCode_; }

 private:
  long code_;
  bool hasCode_;
};

// A command line the parser accepted but whose values make no sense (a bad number, an
// odd hex string): exits with status 2, like a parse error.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text with line breaks made blanks, so that a message stays one line whatever
// names it quotes.
std::string OneLine(std::string text);

// Says on standard error that what a command shows was cut by a limit (`what` tells
// which and how), and makes csctl exit with kExitCut once the command is done.
void ReportCut(const std::string& what);
// Whether ReportCut was called.
bool AnythingCut();

// Makes an option refuse the empty text as a command-line error: for options whose
// absence means something else (`--file ''` must not stand for no file).
CLI::Option* NotEmpty(CLI::Option* option);

// The name of a result code of the store, registry or printer families ("CISErrNotFound"),
// or "unknown" for a code none of them uses.
const char* CodeName(long code);

// Text from the library or a file is 8-bit in the system's code page; JSON wants UTF-8.
// Valid UTF-8 passes unchanged, any other byte is taken as Latin-1.
std::string ToUtf8(std::string_view text);

// Writes the result for a script: one JSON document on standard output.
void PrintJson(const Json& value);
// Writes one JSON document as one line, for commands that print a stream of them.
void PrintJsonLine(const Json& value);
// Whether a document went to standard output already: a command that fails after
// printing its own (map check, map clear) gets no second one.
bool JsonPrinted();
// Writes a command's one result: `value` as JSON with --json, else `text` as one line.
void PrintResult(const Global& g, const Json& value, const std::string& text);

// Parses a number for a typed value: decimal or 0x-prefixed hex, at most `max`.
unsigned long ParseNumber(const std::string& text, unsigned long max, const char* what);
// Parses a byte string given as hex digits (blanks, ':' and '-' between bytes allowed).
std::vector<unsigned char> ParseHex(const std::string& text);
// Lower-case hex of the bytes, two digits each.
std::string Hex(const unsigned char* data, std::size_t count);

// The driver directory the library reports.
std::string DriverDirectory();

// The Windows directory the library uses, ending in one separator.
std::string WindowsDirectoryPrefix();

// The database path (the store's record in the map file) of a store of type `type`
// built now with fileName: the library's own choice for the current OS family.
std::string DatabasePath(int type, const std::string& fileName);

// The section map's path, as every store uses it.
std::string MapFilePath();

// The last component of a path ('/' or '\\' separated).
std::string Leaf(const std::string& path);

// The path the library opens for a database path: "WIN.INI" stands for the file in the
// Windows directory.
std::string DatabaseFile(const std::string& databasePath);

// An INI file's text as the profile functions read it, parsed by the library's own
// document model: names match without regard to ASCII case, the first of two
// like-named sections or keys wins, comments and lines without '=' are no entries.
// Read-only: every write goes through the library.
class IniText {
 public:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;  // in file order, duplicates included
  };

  // A file's whole content; false when it cannot be read (a missing file reads as
  // empty and gives true).
  static bool ReadText(const std::string& path, std::string* text);
  // False when the file cannot be read (a missing file reads as empty and gives true).
  bool Load(const std::string& path);
  // Takes the file's content as given.
  void Parse(std::string text);
  const std::vector<Section>& sections() const { return sections_; }
  // The first section of that name, or null.
  const Section* Find(std::string_view name) const;
  // The value of the first entry of that key in the section, or null.
  static const std::string* Value(const Section& section, std::string_view key);

 private:
  std::vector<Section> sections_;
};

// The whole content of a file named on the command line ("-": standard input).
std::string ReadInputFile(const std::string& path, const std::string& what);
// Writes text to the file named (replacing it) or, for "" or "-", to standard output.
void WriteOutput(const std::string& path, const std::string& text, const std::string& what);

// A fault in a file being imported: main prints "csctl: <file>:<line>: <what>" and exits
// with status 1; nothing was written.
Failure ImportFault(const std::string& file, std::size_t line, const std::string& what);

// For commands that run until they are stopped: SIGINT and SIGTERM (Ctrl+C and Ctrl+Break
// on Windows) then make StopRequested() true and end a watch's wait early, and the
// command leaves with status 0. Throws Failure when a signal cannot be caught.
void CatchStopSignals();
bool StopRequested();
// How long one wait of a running command lasts before it looks at StopRequested() again:
// a signal that comes just before a wait begins is seen at most this late.
constexpr unsigned long kStopCheckMs = 500;
// Says on standard error that a watch is armed (what it watches, and the interval when
// the system's notification cannot serve it): from then on every change is reported.
void AnnounceWatch(const std::string& what, unsigned long intervalMs);

// ASCII-case-blind equality, as the profile functions compare names.
bool SameName(std::string_view a, std::string_view b);

void AddStoreCommand(CLI::App& app, Global& global);
void AddMapCommand(CLI::App& app, Global& global);
void AddPrinterCommand(CLI::App& app, Global& global);
void AddRegCommand(CLI::App& app, Global& global);
void AddSysinfoCommand(CLI::App& app, Global& global);

}  // namespace csctl

#endif  // CSLIB_TOOLS_CSCTL_H
