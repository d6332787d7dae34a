// csctl's store export and import: reading a database for export, the INI and JSON
// forms, and the import parser with the one check of names and values that a dry run
// and a real import share. Names are read and matched by the library's own INI document
// model, so an export lists exactly what the profile functions reach.
#include "storeio.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "csxtor/src/cislimits.h"
#include "port/common/ini.h"
#include "tools/bytes_text.h"

namespace csctl::storeio {
namespace {

namespace ini = cslib::port::ini;

// A member name that stands for a name given in hex: no name holds a zero byte.
constexpr std::string_view kHexName("\0hex:", 5);

std::string Where(const std::string& section, const std::string& key) {
  return "[" + section + "] " + key;
}

bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Hex digits as bytes; empty when they are not whole bytes and nothing else.
std::optional<std::string> DecodeHex(std::string_view text) {
  std::string bytes;
  if (csctl::DecodeHex(text, &bytes) != csctl::HexDecoded::kBytes) return std::nullopt;
  return bytes;
}

// Whether a store can be bound to the section and read the key: the limits the store's
// constructor and its reads apply, and names a C string can carry.
bool StoreReaches(std::string_view section, std::string_view key) {
  return section.size() <= static_cast<std::size_t>(cslib::cis::kMaxSectionName) &&
         key.size() <= static_cast<std::size_t>(cslib::cis::kMaxKey) && !HasNul(section) &&
         !HasNul(key);
}

std::string JsonName(const std::string& name) {
  if (IsUtf8(name) && !HasNul(name)) return name;
  return std::string(kHexName) + Hex(name);
}

// What the store refuses in a section name (trimmed), or empty when it takes it.
std::string SectionFault(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (HasNul(name)) return "a NUL in a name";
  if (HasLineBreak(name)) return "a line break in a name";
  if (name.size() > static_cast<std::size_t>(cslib::cis::kMaxSectionName))
    return "a section name over 193 characters";
  if (name.find(']') != std::string_view::npos) return "']' in a section name";
  if (!ini::IsWritableSection(name)) return "a section name the store cannot write";
  return {};
}

// What the store refuses in a key, or empty when it takes it. Blanks around a key would
// be lost when it is read back, and a key in quotes is refused with them.
std::string KeyFault(std::string_view key) {
  if (key.empty()) return "an empty name";
  if (HasNul(key)) return "a NUL in a name";
  if (HasLineBreak(key)) return "a line break in a name";
  if (key.find('=') != std::string_view::npos) return "'=' in a key";
  if (key.front() == '[' || key.front() == ';') return "a key starting with '[' or ';'";
  if (key.size() > static_cast<std::size_t>(cslib::cis::kMaxKey))
    return "a key over 256 characters";
  if (ini::Trim(key) != key || key.front() == '"') return "blanks or quotes around a key";
  if (!ini::IsWritableKey(key)) return "a key the store cannot write";
  return {};
}

// Collects the entries of an import, checking each as it comes: the one check both
// forms, a dry run and a real import go through.
class Checker {
 public:
  [[noreturn]] static void Fail(std::size_t line, const std::string& where,
                                const std::string& what) {
    if (line > 0) throw ImportError(line, what);
    throw ImportError(0, where + ": " + what);
  }

  static void CheckSection(std::string_view name, std::size_t line, const std::string& where) {
    if (std::string f = SectionFault(name); !f.empty()) Fail(line, where, f);
  }

  void Add(ImportEntry e) {
    if (std::string f = KeyFault(e.key); !f.empty()) Fail(e.line, e.where, f);
    if (HasNul(e.stored)) Fail(e.line, e.where, "a NUL in the value of " + e.key);
    if (HasLineBreak(e.stored)) Fail(e.line, e.where, "a line break in the value of " + e.key);
    if (!ini::IsWritableValue(e.stored))
      Fail(e.line, e.where, "a value of " + e.key + " the store cannot write");
    // Section names are matched trimmed and keys never have blanks around them, so a
    // line break (which no name holds) keeps the two apart.
    const auto [at, fresh] = seen_.emplace(e.section + '\n' + e.key, entries_.size());
    if (!fresh) {
      const ImportEntry& first = entries_[at->second];
      Fail(e.line, e.where, Where(e.section, e.key) + " is given twice (" + first.where + ")");
    }
    entries_.push_back(std::move(e));
  }

  std::vector<ImportEntry> Take() { return std::move(entries_); }

 private:
  std::vector<ImportEntry> entries_;
  std::unordered_map<std::string, std::size_t, ini::NameHash, ini::NameEqual> seen_;
};

// INI text as the export writes it: sections, key=value lines, ';' comments, blank lines.
// Sections and entries are the library's document model's, so an import takes each
// value exactly as a store would read it from such a file; what the model passes over
// without a word (a line that is none of those, an entry before the first section, a
// header without its ']' at the end) is refused here with its line number.
std::vector<ImportEntry> ParseIni(const std::string& text) {
  const ini::Document doc(text);
  // Stand-ins for what did not convert would be stored as if they were the file's text.
  if (doc.wide() && !doc.exact())
    throw ImportError(0, "UTF-16 text that does not convert exactly (an odd byte, a lone "
                         "surrogate or a character this system's encoding lacks)");
  const std::string_view all(doc.content());
  // Where each line starts, with the model's line breaks (CR LF, a lone CR, LF).
  std::vector<std::size_t> starts{doc.body_begin()};
  for (std::size_t i = doc.body_begin(); i < all.size(); ++i) {
    if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
    if (all[i] == '\r' || all[i] == '\n') starts.push_back(i + 1);
  }
  // The model's headers and entries, by the offset of their line.
  std::map<std::size_t, std::size_t> headers, entries;
  for (std::size_t i = 0; i < doc.section_count(); ++i) {
    const ini::Section section = doc.section(i);
    if (i > 0) headers[section.begin] = i;
    for (std::size_t e = section.first_entry; e < section.end_entry; ++e)
      entries[doc.entry(e).line_begin] = e;
  }
  Checker checker;
  std::string section;
  bool inSection = false;
  for (std::size_t number = 1; number <= starts.size(); ++number) {
    const std::size_t begin = starts[number - 1];
    if (begin >= all.size()) break;
    const std::size_t end = all.find_first_of("\r\n", begin);
    const std::string_view line = ini::Trim(all.substr(begin, end - begin));
    if (line.empty() || line.front() == ';') continue;
    const std::string where = "line " + std::to_string(number);
    if (line.front() == '[') {
      const auto header = headers.find(begin);
      if (header == headers.end() || line.back() != ']')
        Checker::Fail(number, where, "a section line without ']'");
      section = std::string(doc.section(header->second).name);
      Checker::CheckSection(section, number, where);
      inSection = true;
      continue;
    }
    const auto entry = entries.find(begin);
    if (entry == entries.end())
      Checker::Fail(number, where, "neither a section, an entry (key=value) nor a comment");
    if (!inSection) Checker::Fail(number, where, "an entry before the first section");
    const ini::Entry e = doc.entry(entry->second);
    checker.Add({section, std::string(e.key),
                 std::string(all.substr(e.raw_begin, e.raw_end - e.raw_begin)), number, where});
  }
  return checker.Take();
}

// An export nests four deep; anything far deeper is no export. The parser copies a
// member's whole tree recursively when its object grows, so a document nested deep
// enough (a few hundred kilobytes of brackets) would overflow the stack: it is refused
// while it is read.
constexpr std::size_t kMaxNesting = 64;

// The JSON parser keeps the last of two like-named members; this watch refuses a name
// given twice in the members an import reads: the document's, "sections" and each
// section's. It also refuses nesting deeper than kMaxNesting.
class DuplicateWatch {
 public:
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (frames_.size() >= kMaxNesting)
          Checker::Fail(0, "the document",
                        "objects and arrays nested over " + std::to_string(kMaxNesting) + " deep");
        frames_.push_back({Level(event == Json::parse_event_t::object_start), {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!frames_.empty()) Key(frames_.back(), parsed.get<std::string>());
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  struct Frame {
    int level;  // 0 the document, 1 "sections", 2 a section, -1 anything else
    std::vector<std::string> names;
    std::string last;
  };

  int Level(bool object) const {
    if (!object) return -1;
    if (frames_.empty()) return 0;
    const Frame& parent = frames_.back();
    if (parent.level == 0 && parent.last == "sections") return 1;
    if (parent.level == 1) return 2;
    return -1;
  }

  void Key(Frame& frame, const std::string& name) {
    if (frame.level >= 0) {
      if (std::find(frame.names.begin(), frame.names.end(), name) != frame.names.end()) {
        const std::string quoted = Json(name).dump();
        if (frame.level == 0) Checker::Fail(0, "the document", quoted + " is given twice");
        if (frame.level == 1)
          Checker::Fail(0, "\"sections\"", "section " + quoted + " is given twice");
        Checker::Fail(0, "section " + Json(frames_[frames_.size() - 2].last).dump(),
                      "key " + quoted + " is given twice");
      }
      frame.names.push_back(name);
    }
    frame.last = name;
  }

  std::vector<Frame> frames_;
};

// A member name as the name it stands for: itself, or the bytes of a "\u0000hex:" one.
std::string NameOf(const std::string& member, const std::string& where) {
  if (member.compare(0, kHexName.size(), kHexName) != 0) {
    if (HasNul(member)) Checker::Fail(0, where, "a NUL in a name");
    return member;
  }
  std::optional<std::string> bytes = DecodeHex(std::string_view(member).substr(kHexName.size()));
  if (!bytes) Checker::Fail(0, where, "not a name in hex after \"\\u0000hex:\"");
  return std::move(*bytes);
}

// JSON as the export writes it: {"sections": {"NAME": {"KEY": "VALUE" or {"hex": ".."}}}}.
std::vector<ImportEntry> ParseJson(const std::string& text) {
  Json doc;
  try {
    DuplicateWatch watch;
    doc = Json::parse(text, std::ref(watch));
  } catch (const Json::parse_error& e) {
    // nlohmann names the line and column in its message.
    throw ImportError(0, e.what());
  }
  if (!doc.is_object() || !doc.contains("sections") || !doc["sections"].is_object())
    Checker::Fail(0, "the document", "no \"sections\" object");
  Checker checker;
  for (const auto& [member, keys] : doc["sections"].items()) {
    const std::string where = "section " + Json(member).dump();
    const std::string section(ini::Trim(NameOf(member, where)));
    Checker::CheckSection(section, 0, where);
    if (!keys.is_object()) Checker::Fail(0, where, "not an object of keys");
    for (const auto& [keyMember, value] : keys.items()) {
      const std::string at = where + " key " + Json(keyMember).dump();
      std::string key = NameOf(keyMember, at);
      std::string read;
      if (value.is_string()) {
        read = value.get<std::string>();
      } else if (value.is_object() && value.size() == 1 && value.contains("hex") &&
                 value["hex"].is_string()) {
        std::optional<std::string> bytes = DecodeHex(value["hex"].get<std::string>());
        if (!bytes) Checker::Fail(0, at, "\"hex\" holds no hex digits");
        read = std::move(*bytes);
      } else {
        Checker::Fail(0, at, "a value is a string or {\"hex\": \"...\"}");
      }
      checker.Add({section, std::move(key), StoredForm(read), 0, at});
    }
  }
  return checker.Take();
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string ReadString(CrossInstanceStore& store, const std::string& key, CISErr* result,
                       bool* cut) {
  *cut = false;
  // RetrieveSizeStr stops counting at 65407, and the value may change between the two
  // calls: a spare byte in the buffer shows whether the value filled it.
  std::size_t size =
      std::min<std::size_t>(std::size_t{store.RetrieveSizeStr(key.c_str())} + 2, kLargestRead);
  for (;;) {
    std::string buffer(size, '\0');
    *result = store.RetrieveStr(key.c_str(), buffer.data(), static_cast<unsigned short>(size));
    if (*result != CISOk) return {};
    buffer.resize(buffer.find('\0'));
    if (buffer.size() < size - 1) return buffer;
    if (size == kLargestRead) {
      // The largest buffer filled: the value is whole only when it has exactly that many
      // characters. RetrieveSizeBytes counts further (half the length, rounded up).
      *cut = store.RetrieveSizeBytes(key.c_str()) > (kLargestRead - 1) / 2;
      return buffer;
    }
    size = kLargestRead;
  }
}

std::vector<ExportSection> ReadForExport(const std::string& text, const Database& db,
                                         const std::vector<std::string>& only) {
  const ini::Document doc(text);
  // Section 0 holds the lines before the first header, which no profile call reaches;
  // neither does a section without a name, nor the second of two like-named ones.
  const auto first = [&](std::size_t i) {
    const ini::Section s = doc.section(i);
    if (s.name.empty()) return false;
    const std::optional<ini::Section> found = doc.FindSection(s.name);
    return found && found->begin == s.begin;
  };
  std::vector<std::size_t> chosen;
  if (only.empty()) {
    for (std::size_t i = 1; i < doc.section_count(); ++i)
      if (first(i)) chosen.push_back(i);
  } else {
    for (const std::string& name : only) {
      std::optional<std::size_t> index;
      for (std::size_t i = 1; i < doc.section_count() && !index; ++i)
        if (first(i) && ini::NameEqual{}(doc.section(i).name, ini::Trim(name))) index = i;
      if (!index) throw StoreError("[" + name + "]: no such section", CISErrNotFound);
      if (std::find(chosen.begin(), chosen.end(), *index) == chosen.end()) chosen.push_back(*index);
    }
  }

  std::vector<ExportSection> result;
  for (const std::size_t i : chosen) {
    const ini::Section s = doc.section(i);
    ExportSection out{std::string(s.name), {}};
    std::optional<CrossInstanceStore> store;
    if (StoreReaches(out.name, "")) {
      CISErr r = CISOk;
      store.emplace(r, out.name.c_str(), db.type, db.fileName.c_str());
      if (r != CISOk) throw StoreError("[" + out.name + "]: the store cannot be set up", r);
    }
    for (std::size_t e = s.first_entry; e < s.end_entry; ++e) {
      const ini::Entry entry = doc.entry(e);
      if (entry.key.empty()) continue;
      const std::optional<ini::Entry> reached = doc.FindEntry(s, entry.key);
      if (!reached || reached->line_begin != entry.line_begin) continue;
      ExportEntry item{std::string(entry.key), std::string(entry.value)};
      if (store && StoreReaches(out.name, item.key)) {
        CISErr r = CISOk;
        bool cut = false;
        const std::string value = ReadString(*store, item.key, &r, &cut);
        if (r != CISOk && r != CISErrNotFound) throw StoreError(Where(out.name, item.key), r);
        // The store reads the text's own value (an empty one as missing; a value longer
        // than one read holds, as its first part) unless another writer changed the file
        // since it was read: values from two states of the file would make an export that
        // matches neither. The export carries the file's whole text, which an import
        // stores back.
        if (cut ? item.value.compare(0, value.size(), value) != 0 : value != item.value)
          throw DatabaseChanged(Where(out.name, item.key) + ": changed while it was read");
      }
      out.entries.push_back(std::move(item));
    }
    result.push_back(std::move(out));
  }
  return result;
}

std::string FormatIni(const std::vector<ExportSection>& sections) {
  std::string text;
  for (const ExportSection& s : sections) {
    text += "[" + s.name + "]\n";
    for (const ExportEntry& e : s.entries) text += e.key + "=" + StoredForm(e.value) + "\n";
    text += "\n";
  }
  return text;
}

Json FormatJson(const std::vector<ExportSection>& sections) {
  Json out = Json::object();
  for (const ExportSection& s : sections) {
    Json keys = Json::object();
    for (const ExportEntry& e : s.entries)
      keys[JsonName(e.key)] = IsUtf8(e.value) ? Json(e.value) : Json{{"hex", Hex(e.value)}};
    out[JsonName(s.name)] = std::move(keys);
  }
  return out;
}

std::vector<ImportEntry> ParseImport(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text.compare(first, 3, "\xEF\xBB\xBF") == 0)
    first = text.find_first_not_of(" \t\r\n", first + 3);
  const bool json = first != std::string::npos && text[first] == '{';
  return json ? ParseJson(text) : ParseIni(text);
}

std::string StoredForm(const std::string& value) {
  // The profile functions trim blanks around a value and take one pair of quotes,
  // double or single, off it.
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  const bool quote = !value.empty() && (ini::Trim(value).size() != value.size() || quoted);
  return quote ? '"' + value + '"' : value;
}

std::string ReadForm(std::string_view stored) {
  const ini::Document doc("[s]\nk=" + std::string(stored) + "\n");
  const std::optional<ini::Entry> entry = doc.FindEntry("s", "k");
  return entry ? std::string(entry->value) : std::string();
}

CISErr StoreEntry(const Database& db, const ImportEntry& entry) {
  CISErr result = CISOk;
  CrossInstanceStore store(result, entry.section.c_str(), db.type, db.fileName.c_str());
  if (result != CISOk) return result;
  return store.StoreStr(entry.key.c_str(), entry.stored.c_str());
}

}  // namespace csctl::storeio
