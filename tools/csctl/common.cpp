// csctl's helpers shared by the sub-commands: text for JSON, number and hex parsing,
// and what the library's internal part answers for the tool: the Windows directory,
// the files a store uses, and INI text read by the library's own document model.
#include <cslib.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "csctl.h"
#include "csxtor/src/cisfiles.h"
#include "port/common/ini.h"
#include "port/environment.h"
#include "port/profile.h"
#include "storeio.h"
#include "tools/bytes_text.h"

namespace csctl {
namespace {

// Set by ReportCut and never cleared; main reads it through AnythingCut to end with kExitCut
// instead of kExitOk.
bool g_cut = false;

// Both separator kinds on every platform, so Leaf also cuts a backslash path on Linux.
constexpr const char* kSeparators = "/\\";

}  // namespace

// Each CR or LF becomes one blank, so the length stays the same: "a\r\nb" becomes "a  b" with two
// blanks.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void ReportCut(const std::string& what) {
  std::cerr << "csctl: " << OneLine(what) << '\n';
  g_cut = true;
}

bool AnythingCut() {
  return g_cut;
}

// CLI11 takes a non-empty string from the validator as the error message, and the empty string as
// acceptance.
CLI::Option* NotEmpty(CLI::Option* option) {
  return option->check(CLI::Validator(
      [](std::string& value) { return value.empty() ? std::string("must not be empty") : ""; }, "",
      "NotEmpty"));
}

// Each byte that starts no valid UTF-8 sequence is written as the two-byte UTF-8 form of that
// Latin-1 code point. For example, a lone 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) =
// 0xA9. The output can grow to twice the input, so the reserve only covers text that is already
// valid.
std::string ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Sequence(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {
// Set by both JSON printers; main's PrintFailure checks it so that a command that already printed
// its document gets no second one.
bool jsonPrinted = false;
}  // namespace

void PrintJson(const Json& value) {
  std::cout << value.dump(2) << '\n';
  jsonPrinted = true;
}

void PrintJsonLine(const Json& value) {
  std::cout << value.dump() << '\n';
  jsonPrinted = true;
}

bool JsonPrinted() {
  return jsonPrinted;
}

void PrintResult(const Global& g, const Json& value, const std::string& text) {
  if (g.json)
    PrintJson(value);
  else
    std::cout << text << '\n';
}

// Overflow is checked before the multiply. For example, with max 255 and "256", value is 25 when
// '6' arrives, and 25 > (255-6)/10 = 24 throws. With "255", 25 > (255-5)/10 = 25 is false, so 255
// passes. "0x" alone is too short for the prefix test and fails on 'x'. Empty text, signs and
// blanks are refused.
unsigned long ParseNumber(const std::string& text, unsigned long max, const char* what) {
  std::string_view digits(text);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  unsigned long value = 0;
  bool any = false;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) throw UsageError(std::string(what) + ": '" + text + "' is not a number");
    if (value > (max - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base))
      throw UsageError(std::string(what) + ": " + text + " is more than " + std::to_string(max));
    value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    any = true;
  }
  if (!any) throw UsageError(std::string(what) + ": '" + text + "' is not a number");
  return value;
}

// Only kBytes returns; every other DecodeHex outcome becomes a UsageError naming the --bytes
// option.
std::vector<unsigned char> ParseHex(const std::string& text) {
  std::string bytes;
  switch (DecodeHex(text, &bytes)) {
    case HexDecoded::kBytes:
      break;
    case HexDecoded::kNotHex:
      throw UsageError("--bytes: '" + text + "' is not a hex byte string");
    case HexDecoded::kOddDigits:
      throw UsageError("--bytes: '" + text + "' has an odd number of hex digits");
    case HexDecoded::kNoBytes:
      throw UsageError("--bytes: no bytes given");
  }
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::string Hex(const unsigned char* data, std::size_t count) {
  return storeio::Hex(std::string_view(reinterpret_cast<const char*>(data), count));
}

// The first call, with no buffer, is taken as the needed length; the second fills a buffer one
// larger for the terminator. The buffer is then cut to the length that call reports, and a zero
// from either call is a failure.
std::string DriverDirectory() {
  const unsigned short size = CSGetPrinterDriverDirectory(nullptr);
  if (size == 0) throw Failure("the driver directory cannot be had");
  std::string buffer(static_cast<std::size_t>(size) + 1, '\0');
  const unsigned short length = CSGetPrinterDriverDirectory(buffer.data());
  if (length == 0) throw Failure("the driver directory cannot be had");
  buffer.resize(length);
  return buffer;
}

// An empty directory gives just the separator.
std::string WindowsDirectoryPrefix() {
  std::string dir = cslib::port::WindowsDirectory();
  if (dir.empty() || !cslib::port::IsPathSeparator(dir.back())) dir += cslib::port::kPathSeparator;
  return dir;
}

std::string DatabasePath(int type, const std::string& fileName) {
  return cslib::cis::FilesOf(static_cast<CISType>(type), fileName.c_str(), CSGetOSVersion())
      .database;
}

// Uses the machine type and an empty name; the map path is taken from that store's file set.
std::string MapFilePath() {
  return cslib::cis::FilesOf(CISTypeMachine, "", CSGetOSVersion()).map;
}

// For example, "C:\\a/b.ini" gives "b.ini"; a path ending in a separator gives the empty string.
std::string Leaf(const std::string& path) {
  const std::size_t cut = path.find_last_of(kSeparators);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string DatabaseFile(const std::string& databasePath) {
  return cslib::port::ProfilePath(databasePath.c_str());
}

std::string ReadInputFile(const std::string& path, const std::string& what) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    // A device such as /dev/zero never ends and would be read until memory runs out;
    // a FIFO is taken like standard input, waiting for its writer as a shell pipe does.
    std::error_code ec;
    // A status error, such as for a missing path, is not raised here: the open below then fails
    // with "cannot be opened".
    const std::filesystem::file_type type = std::filesystem::status(path, ec).type();
    if (!ec &&
        (type == std::filesystem::file_type::character ||
         type == std::filesystem::file_type::block || type == std::filesystem::file_type::socket ||
         type == std::filesystem::file_type::directory))
      throw Failure(what + ": " + path + " is not a file");
    file.open(path, std::ios::binary);
    if (!file) throw Failure(what + ": " + path + " cannot be opened");
    in = &file;
  }
  // Reads to end of input; reaching the end is no fault, only a stream left bad is.
  std::string text{std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
  if (in->bad()) throw Failure(what + ": " + path + " cannot be read");
  return text;
}

void WriteOutput(const std::string& path, const std::string& text, const std::string& what) {
  if (path.empty() || path == "-") {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The flush makes a write error show in the stream state before the check below.
    std::cout.flush();
    if (!std::cout) throw Failure(what + ": standard output cannot be written");
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check lets a failure while flushing at close count; a failed open leaves
  // the stream failed, so it is caught here too.
  out.close();
  if (!out) throw Failure(what + ": " + path + " cannot be written");
}

// Built but not thrown: the caller throws it.
Failure ImportFault(const std::string& file, std::size_t line, const std::string& what) {
  return Failure(file + ":" + std::to_string(line) + ": " + what + " (nothing written)");
}

bool SameName(std::string_view a, std::string_view b) {
  return cslib::port::ini::NameEqual{}(a, b);
}

// The text is cleared first, so any false result and a missing file both leave it empty. An error
// while testing existence counts as unreadable.
bool IniText::ReadText(const std::string& path, std::string* text) {
  text->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that is not there holds nothing; one that is there but unreadable is a fault.
    std::error_code ec;
    return !std::filesystem::exists(path, ec) && !ec;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// sections_ is cleared before reading, so a failed load leaves no sections from an earlier one.
bool IniText::Load(const std::string& path) {
  sections_.clear();
  std::string text;
  if (!ReadText(path, &text)) return false;
  Parse(std::move(text));
  return true;
}

void IniText::Parse(std::string text) {
  namespace ini = cslib::port::ini;
  sections_.clear();
  const ini::Document doc(std::move(text));
  // Section 0 holds the lines before the first header, which no profile call reaches;
  // neither does a section without a name or an entry without a key.
  for (std::size_t i = 1; i < doc.section_count(); ++i) {
    const ini::Section s = doc.section(i);
    if (s.name.empty()) continue;
    Section section{std::string(s.name), {}};
    for (std::size_t e = s.first_entry; e < s.end_entry; ++e) {
      const ini::Entry entry = doc.entry(e);
      if (!entry.key.empty())
        section.entries.push_back(Entry{std::string(entry.key), std::string(entry.value)});
    }
    sections_.push_back(std::move(section));
  }
}

// Only the wanted name is trimmed; the first section matching without regard to ASCII case wins.
const IniText::Section* IniText::Find(std::string_view name) const {
  const std::string_view wanted = cslib::port::ini::Trim(name);
  for (const Section& s : sections_)
    if (SameName(s.name, wanted)) return &s;
  return nullptr;
}

const std::string* IniText::Value(const Section& section, std::string_view key) {
  const std::string_view wanted = cslib::port::ini::Trim(key);
  // A key that is blank after trimming never matches; Parse keeps no keyless entries anyway.
  if (wanted.empty()) return nullptr;
  for (const Entry& e : section.entries)
    if (SameName(e.key, wanted)) return &e.value;
  return nullptr;
}

}  // namespace csctl

namespace csctl {
namespace {

// volatile sig_atomic_t is the object type the C and C++ standards let a signal handler write.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void OnStopSignal(int) {
  stop_requested = 1;
}

}  // namespace

void CatchStopSignals() {
  // Each signal call stands before `&& caught`, so a failed earlier install does not skip the
  // later ones.
  bool caught = std::signal(SIGINT, OnStopSignal) != SIG_ERR;
  caught = std::signal(SIGTERM, OnStopSignal) != SIG_ERR && caught;
#ifdef SIGBREAK
  caught = std::signal(SIGBREAK, OnStopSignal) != SIG_ERR && caught;
#endif
  // A watch that could not end cleanly on an interrupt would not run at all.
  if (!caught) throw Failure("the interrupt and termination signals cannot be caught");
}

bool StopRequested() {
  return stop_requested != 0;
}

// An interval of zero means the system notification serves the watch, so no polling interval is
// shown. std::endl flushes, so the notice appears before the watch starts waiting.
void AnnounceWatch(const std::string& what, unsigned long intervalMs) {
  std::cerr << "csctl: watching " << OneLine(what);
  if (intervalMs) std::cerr << " (looking every " << intervalMs << " ms: no system notice here)";
  std::cerr << "; interrupt to stop" << std::endl;
}

}  // namespace csctl
