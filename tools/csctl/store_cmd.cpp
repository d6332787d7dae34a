// csctl store: read, change, export and import the cross-instance store's settings.
// Every value goes through the library's store, so hex text and the section map follow
// its rules; only the lists of sections and keys, a value read with --no-record and, for
// an import, the values it compares against are read from the database file's text, by
// the library's own document model.
#include <cslib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "csctl.h"
#include "port/common/ini.h"
#include "storeio.h"

namespace csctl {
namespace {

struct StoreOptions {
  std::string db = "machine";
  std::string file;
  std::string section;
  std::string key;
  std::string source;
  std::string target;
  std::optional<std::string> value;
  std::optional<std::string> dword;
  std::optional<std::string> word;
  std::optional<std::string> byte;
  std::optional<std::string> bytes;
  bool getDword = false;
  bool getWord = false;
  bool getByte = false;
  bool getBytes = false;
  bool noRecord = false;
  bool values = false;
  std::vector<std::string> sections;
  std::string output;
  std::string input;
  bool dryRun = false;
  std::optional<std::string> watchSection;
  std::optional<std::string> watchKey;
};

// Maps --db and --file to a database type, checking --file first. A non-empty --file always
// selects the named file and is accepted with "machine" (the default) or "file", so "--db user
// --file a.ini" is a usage error. An empty --file with "--db file" is also an error. CLI11 limits
// --db to four names, so any other value falls to the machine database.
CISType TypeOf(const StoreOptions& o) {
  if (!o.file.empty()) {
    if (o.db != "machine" && o.db != "file") throw UsageError("--file goes with --db file only");
    return CISTypeNamedFile;
  }
  if (o.db == "user") return CISTypeUser;
  if (o.db == "winini") return CISTypeWinIni;
  if (o.db == "file") throw UsageError("--db file needs --file PATH");
  return CISTypeMachine;
}

// A store bound to `section`. The library falls back to "Common" for a name it cannot
// bind; that fallback would make the tool touch a section the user did not name.
std::unique_ptr<CrossInstanceStore> OpenStore(const StoreOptions& o, const std::string& section,
                                              const std::string& what) {
  // The constructor reports failure only through `result`, so the store object exists even when it
  // must not be used.
  const CISType type = TypeOf(o);
  CISErr result = CISOk;
  auto store = std::make_unique<CrossInstanceStore>(result, section.c_str(), type, o.file.c_str());
  if (result != CISOk) {
    // The length test only picks the message after the store has already failed; the library alone
    // decides what it refuses.
    if (section.empty() || section.size() > kMaxStoreSection)
      throw Failure::Code(what + ": section name must have 1 to 193 characters", result);
    throw Failure::Code(what + ": the store cannot be set up", result);
  }
  return store;
}

// Formats the place of a value for messages, e.g. Where("Common", "Color") gives "[Common] Color".
std::string Where(const std::string& section, const std::string& key) {
  return "[" + section + "] " + key;
}

// The JSON every command starts from: the database path and its file, converted to UTF-8. Each
// command then adds its own fields.
Json Describe(const StoreOptions& o) {
  const std::string path = DatabasePath(TypeOf(o), o.file);
  return Json{{"database", ToUtf8(path)}, {"file", ToUtf8(DatabaseFile(path))}};
}

using storeio::ReadString;

// For example, shown 4 gives "...longer than the 4 characters shown, the most the store reads at
// once".
std::string CutNotice(const std::string& what, std::size_t shown) {
  return what + ": the value is longer than the " + std::to_string(shown) +
         " characters shown, the most the store reads at once";
}

// A byte, word or double word as the store's own typed call reads it, so csctl accepts
// every text the store accepts (separators, a comment after ';').
unsigned long ReadTyped(CrossInstanceStore& store, const std::string& key, unsigned short width,
                        const char* type, const std::string& what, bool* cut) {
  // The typed calls give 0 for a missing entry: the byte-string call tells it from a
  // stored 0, and how many bytes the text holds beyond the type's.
  const unsigned short room = std::max(store.RetrieveSizeBytes(key.c_str()), width);
  // At least `width` bytes, so the typed value always fits even when the size call reports less.
  std::vector<unsigned char> data(room, 0);
  unsigned short count = 0;
  const CISErr r = store.RetrieveGenericBytes(key.c_str(), data.data(), room, &count, nullptr);
  if (r != CISOk && r != CISErrTruncated) throw Failure::Code(what, r);
  unsigned long value = 0;
  // Only one of the three calls runs, chosen by width. Get passes only 1, 2 or 4, so `value` is
  // never left at 0 by a missing branch.
  if (width == 1) value = store.RetrieveOneByte(key.c_str());
  if (width == 2) value = store.RetrieveWord(key.c_str());
  if (width == 4) value = store.RetrieveDWord(key.c_str());
  *cut = count > width || r == CISErrTruncated;
  if (*cut)
    ReportCut(what + ": the stored text holds " + (r == CISErrTruncated ? "more than " : "") +
              std::to_string(count) + " bytes; a " + type + " takes the first " +
              std::to_string(width));
  return value;
}

// Declared here because ReadUnrecorded below uses it before its definition.
IniText LoadDatabase(const StoreOptions& o, const std::string& what);

// The value as a store reads it, taken from the database's text by the library's
// document model instead of through the store, whose read records the key in the
// section map.
std::string ReadUnrecorded(const StoreOptions& o, const std::string& what) {
  // Throws Failure if the database file cannot be read; nothing is recorded in the section map.
  const IniText ini = LoadDatabase(o, what);
  const IniText::Section* section = ini.Find(o.section);
  // A missing section or missing key both give null, so both end in CISErrNotFound below.
  const std::string* value = section ? IniText::Value(*section, o.key) : nullptr;
  // A store finds nothing in an empty entry either.
  if (!value || value->empty()) throw Failure::Code(what, CISErrNotFound);
  return *value;
}

// The store is set up even for --no-record, so a section name the library refuses fails here as it
// does for the other commands.
void Get(const Global& g, const StoreOptions& o) {
  if (o.noRecord && (o.getByte || o.getWord || o.getDword || o.getBytes))
    throw UsageError("store get: --no-record reads the value as text only");
  // Opened before any output is built; a refused section stops the command with nothing printed.
  auto store = OpenStore(o, o.section, "store get");
  const std::string what = "store get " + Where(o.section, o.key);
  Json out = Describe(o);
  out["section"] = ToUtf8(o.section);
  out["key"] = ToUtf8(o.key);
  if (o.noRecord) {
    const std::string value = ReadUnrecorded(o, what);
    out["type"] = "string";
    out["value"] = ToUtf8(value);
    PrintResult(g, out, value);
    return;
  }

  // Width 0 means a string or byte-string read. The CLI11 exclusions allow at most one typed flag,
  // so at most one of the next lines takes effect.
  unsigned short width = 0;
  const char* type = "string";
  if (o.getByte) width = 1, type = "byte";
  if (o.getWord) width = 2, type = "word";
  if (o.getDword) width = 4, type = "dword";
  if (o.getBytes) type = "bytes";
  out["type"] = type;
  bool cut = false;

  if (width > 0) {
    const unsigned long value = ReadTyped(*store, o.key, width, type, what, &cut);
    out["value"] = value;
    if (cut) out["cut"] = true;
    std::ostringstream text;
    // Decimal then hex, e.g. 600 prints "600 (0x258)".
    text << value << " (0x" << std::hex << value << ")";
    PrintResult(g, out, text.str());
    return;
  }

  if (!o.getBytes) {
    CISErr r = CISOk;
    // The storeio helper sets `r` and reports through `cut` whether the store's read limit was
    // reached.
    const std::string value = ReadString(*store, o.key, &r, &cut);
    if (r != CISOk) throw Failure::Code(what, r);
    out["value"] = ToUtf8(value);
    if (cut) {
      out["cut"] = true;
      // The notice gives the length actually returned as the number of characters shown.
      ReportCut(CutNotice(what, value.size()));
    }
    PrintResult(g, out, value);
    return;
  }

  // Room for every byte the text can hold, up to the 65535 a 16-bit size allows; 1 for a
  // missing entry lets the store report it itself.
  const unsigned short size = std::max<unsigned short>(store->RetrieveSizeBytes(o.key.c_str()), 1);
  std::vector<unsigned char> data(size, 0);
  unsigned short count = 0;
  const CISErr r = store->RetrieveGenericBytes(o.key.c_str(), data.data(), size, &count, nullptr);
  if (r != CISOk && r != CISErrTruncated) throw Failure::Code(what, r);
  // Only the `count` bytes the store filled are shown, not the whole buffer.
  const std::string hex = Hex(data.data(), count);
  out["value"] = hex;
  // Truncated still yields the bytes that fit, so they are printed along with the notice.
  if (r == CISErrTruncated) {
    out["cut"] = true;
    ReportCut(what + ": the stored text holds more than the " + std::to_string(count) +
              " bytes shown");
  }
  PrintResult(g, out, hex);
}

// True for an even number of hex digits, at least two. "00ab" passes; "0ab" and "" fail.
bool HexBytesText(std::string_view text) {
  return text.size() >= 2 && text.size() % 2 == 0 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// An optional single leading minus and then digits only: "-12" passes, while "-", "" and "0x10"
// fail.
bool DecimalText(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number typed as decimal text over a typed value would be read back by every typed
// call as hex bytes ("600" as 96): said on standard error, the write still done.
// Decimal text of the old value's even length may be hex meant as such and passes.
std::string TypedOverwriteWarning(const StoreOptions& o, const std::string& text) {
  // Only text that looks decimal can be mistaken for a number, so nothing else is checked.
  if (!DecimalText(text)) return "";
  IniText ini;
  // An unreadable file gives no warning, and the write still goes ahead.
  if (!ini.Load(DatabaseFile(DatabasePath(TypeOf(o), o.file)))) return "";
  const IniText::Section* section = ini.Find(o.section);
  const std::string* old = section ? IniText::Value(*section, o.key) : nullptr;
  // For example, old "00ab" and new "600": the new text is decimal, the old is hex bytes, and the
  // lengths 4 and 3 differ, so the warning is issued. The new text "1234" has the old length and
  // passes silently.
  if (!old || !HexBytesText(*old) || old->size() == text.size()) return "";
  return "store set " + Where(o.section, o.key) + ": replaced hex bytes " + *old +
         " (a typed value) by the text " + text +
         ", which typed reads take as hex bytes, not as a decimal number; "
         "--dword, --word or --byte store the number";
}

void Set(const Global& g, const StoreOptions& o) {
  // Each has_value() counts as 0 or 1, so the sum tells how many of the five forms were given.
  const int given = o.value.has_value() + o.dword.has_value() + o.word.has_value() +
                    o.byte.has_value() + o.bytes.has_value();
  // Zero forms or two or more are both rejected before the store is opened.
  if (given != 1)
    throw UsageError("store set: give exactly one of VALUE, --dword, --word, --byte, --bytes");
  auto store = OpenStore(o, o.section, "store set");
  const std::string what = "store set " + Where(o.section, o.key);
  Json out = Describe(o);
  out["section"] = ToUtf8(o.section);
  out["key"] = ToUtf8(o.key);

  CISErr r = CISOk;
  std::string stored;
  std::string warning;
  if (o.value) {
    out["type"] = "string";
    // Worked out before the write, because afterwards the file already holds the new text.
    warning = TypedOverwriteWarning(o, *o.value);
    r = store->StoreStr(o.key.c_str(), o.value->c_str());
    stored = *o.value;
  } else if (o.bytes) {
    out["type"] = "bytes";
    const std::vector<unsigned char> data = ParseHex(*o.bytes);
    // Keeps the size within what the unsigned short cast below can hold.
    if (data.size() > 32767) throw UsageError("--bytes: at most 32767 bytes");
    r = store->StoreGenericBytes(o.key.c_str(), data.data(),
                                 static_cast<unsigned short>(data.size()));
    stored = Hex(data.data(), data.size());
  } else if (o.dword) {
    out["type"] = "dword";
    unsigned long v = ParseNumber(*o.dword, 0xFFFFFFFFul, "--dword");
    r = store->StoreDWord(o.key.c_str(), v);
    // `stored` shows the bytes least significant first; 600 gives 0x58, 0x02, 0x00, 0x00.
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 24)};
    stored = Hex(le, 4);
  } else if (o.word) {
    out["type"] = "word";
    // ParseNumber is bounded by 0xFFFF, so the cast cannot drop bits; the byte case below is
    // bounded the same way by 0xFF.
    unsigned short v = static_cast<unsigned short>(ParseNumber(*o.word, 0xFFFF, "--word"));
    r = store->StoreWord(o.key.c_str(), v);
    const unsigned char le[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    stored = Hex(le, 2);
  } else {
    out["type"] = "byte";
    unsigned char v = static_cast<unsigned char>(ParseNumber(*o.byte, 0xFF, "--byte"));
    r = store->StoreOneByte(o.key.c_str(), v);
    stored = Hex(&v, 1);
  }
  // A failed write throws before anything is printed, the warning included.
  if (r != CISOk) throw Failure::Code(what, r);
  out["stored"] = ToUtf8(stored);
  if (!warning.empty()) {
    // The warning goes to standard error and is also kept in the JSON result.
    std::cerr << "csctl: warning: " << OneLine(warning) << '\n';
    out["warning"] = ToUtf8(warning);
  }
  PrintResult(g, out, Where(o.section, o.key) + " = " + stored);
}

void Delete(const Global& g, const StoreOptions& o) {
  auto store = OpenStore(o, o.section, "store delete");
  // Failure, e.g. a key that does not exist, is reported with its code and nothing is printed.
  const CISErr r = store->Delete(o.key.c_str());
  if (r != CISOk) throw Failure::Code("store delete " + Where(o.section, o.key), r);
  Json out = Describe(o);
  out["section"] = ToUtf8(o.section);
  out["deleted"] = ToUtf8(o.key);
  PrintResult(g, out, "deleted " + Where(o.section, o.key));
}

IniText LoadDatabase(const StoreOptions& o, const std::string& what) {
  // Resolves the same path that Describe reports, so messages and output name one file.
  const std::string file = DatabaseFile(DatabasePath(TypeOf(o), o.file));
  IniText ini;
  if (!ini.Load(file)) throw Failure(what + ": " + file + " cannot be read");
  return ini;
}

void Keys(const Global& g, const StoreOptions& o) {
  const std::string what = "store keys [" + o.section + "]";
  // Set up the store first: it refuses what the library refuses, as every command does.
  std::unique_ptr<CrossInstanceStore> store = OpenStore(o, o.section, what);
  const IniText ini = LoadDatabase(o, what);
  const IniText::Section* section = ini.Find(o.section);
  // A section with no entries is treated like a missing one.
  if (!section || section->entries.empty())
    throw Failure::Code(what + ": no such section or no entries", CISErrNotFound);

  Json out = Describe(o);
  // The name as the file's document model holds it, not as typed.
  out["section"] = ToUtf8(section->name);
  Json keys = Json::array();
  for (const IniText::Entry& e : section->entries) {
    Json item{{"key", ToUtf8(e.key)}};
    std::string value;
    if (o.values) {
      CISErr r = CISOk;
      bool cut = false;
      // With --values each value is read through the store, as the option's help says, unlike the
      // key list itself, which comes from the file's text.
      value = ReadString(*store, e.key, &r, &cut);
      // A failed read gives null in JSON, while the text line below shows an empty value.
      item["value"] = r == CISOk ? Json(ToUtf8(value)) : Json(nullptr);
      if (cut) {
        item["cut"] = true;
        ReportCut(CutNotice(what + " " + e.key, value.size()));
      }
    }
    // Text output is streamed key by key; JSON is printed once, after the loop.
    if (!g.json) std::cout << e.key << (o.values ? "=" + value : std::string()) << '\n';
    keys.push_back(std::move(item));
  }
  out["keys"] = std::move(keys);
  if (g.json) PrintJson(out);
}

void Sections(const Global& g, const StoreOptions& o) {
  // No store is set up here, so section names are not checked by the library.
  const IniText ini = LoadDatabase(o, "store sections");
  Json out = Describe(o);
  Json names = Json::array();
  for (const IniText::Section& s : ini.sections()) {
    // The profile functions never reach a second like-named section.
    if (ini.Find(s.name) != &s) continue;
    names.push_back(ToUtf8(s.name));
    if (!g.json) std::cout << s.name << '\n';
  }
  out["sections"] = std::move(names);
  if (g.json) PrintJson(out);
}

void MoveSection(const Global& g, const StoreOptions& o) {
  // The call names its own sections, so the store is bound to "Common" only to have one it can
  // bind.
  auto store = OpenStore(o, "Common", "store move-section");
  const CISErr r = store->MoveSection(o.source.c_str(), o.target.c_str());
  if (r != CISOk)
    throw Failure::Code("store move-section [" + o.source + "] to [" + o.target + "]", r);
  Json out = Describe(o);
  out["moved"] = ToUtf8(o.source);
  out["to"] = ToUtf8(o.target);
  PrintResult(g, out, "moved [" + o.source + "] to [" + o.target + "]");
}

void DeleteSection(const Global& g, const StoreOptions& o) {
  // As above, "Common" is only the bound section; the section to delete is passed to the call.
  auto store = OpenStore(o, "Common", "store delete-section");
  const CISErr r = store->DeleteSection(o.section.c_str());
  if (r != CISOk) throw Failure::Code("store delete-section [" + o.section + "]", r);
  Json out = Describe(o);
  out["deleted"] = ToUtf8(o.section);
  PrintResult(g, out, "deleted [" + o.section + "]");
}

// Bundles type and file for the storeio functions.
storeio::Database DatabaseOf(const StoreOptions& o) {
  return storeio::Database{TypeOf(o), o.file};
}

void Export(const Global& g, const StoreOptions& o) {
  const std::string what = "store export";
  Json out = Describe(o);
  const std::string file = DatabaseFile(DatabasePath(TypeOf(o), o.file));
  // A database another program changes while it is read is read again from the start, a
  // few times at most; an export holds one state of the file or fails.
  constexpr int kAttempts = 3;
  std::vector<storeio::ExportSection> sections;
  // Each try reads the whole text afresh. A StoreError ends the export at once, while a
  // DatabaseChanged retries until the third try fails.
  for (int attempt = 1;; ++attempt) {
    std::string text;
    // An unreadable file is not retried.
    if (!IniText::ReadText(file, &text)) throw Failure(what + ": " + file + " cannot be read");
    try {
      sections = storeio::ReadForExport(text, DatabaseOf(o), o.sections);
      break;
    } catch (const storeio::StoreError& e) {
      // Keeps the library's code when the error carries one.
      throw Failure(what + " " + e.what(), e.code(), e.hasCode());
    } catch (const storeio::DatabaseChanged& e) {
      if (attempt == kAttempts)
        throw Failure(what + ": the database kept changing while it was read (" +
                      std::to_string(kAttempts) + " tries; last " + e.what() + ")");
    }
  }
  out["sections"] = storeio::FormatJson(sections);
  // JSON indented by 2 or INI text, to the -o file or standard output.
  WriteOutput(o.output, g.json ? out.dump(2) + "\n" : storeio::FormatIni(sections), what);
}

void Import(const Global& g, const StoreOptions& o) {
  const std::string what = "store import";
  // "-" reads standard input, as the option's help says.
  const std::string text = ReadInputFile(o.input, what);
  std::vector<storeio::ImportEntry> entries;
  try {
    entries = storeio::ParseImport(text);
  } catch (const storeio::ImportError& e) {
    // Parsing comes before any write, so both errors leave the database untouched. An error with a
    // line number points at that line of the input.
    if (e.line() > 0) throw ImportFault(o.input, e.line(), e.what());
    throw Failure(o.input + ": " + e.what() + " (nothing written)");
  }

  // What each entry changes, from the file's text, so that a dry run reads through no
  // store (a store read records the key in the section map).
  const IniText ini = LoadDatabase(o, what);
  // Points into `entries` and `ini`, which outlive `pending` in this function.
  struct Change {
    const storeio::ImportEntry* entry;
    const std::string* old;
    std::string now;
  };
  std::vector<Change> pending;
  int same = 0;
  for (const storeio::ImportEntry& e : entries) {
    const IniText::Section* s = ini.Find(e.section);
    // IniText gives values as the profile functions read them.
    const std::string* old = s ? IniText::Value(*s, e.key) : nullptr;
    // Compared in the form a read would return, so an entry whose text already matches is only
    // counted as unchanged, never written or listed.
    std::string now = storeio::ReadForm(e.stored);
    if (old && *old == now)
      ++same;
    else
      pending.push_back({&e, old, std::move(now)});
  }

  Json out = Describe(o);
  out["dryRun"] = o.dryRun;
  Json changes = Json::array();
  int added = 0, changed = 0;
  // Each change is counted and shown once it is done (a dry run: all of them), so a
  // write that fails leaves exactly the written ones told.
  const auto done = [&](const Change& c) {
    // A change that had an old value counts as changed, otherwise as added.
    ++(c.old ? changed : added);
    const storeio::ImportEntry& e = *c.entry;
    changes.push_back(Json{{"section", ToUtf8(e.section)},
                           {"key", ToUtf8(e.key)},
                           {"old", c.old ? Json(ToUtf8(*c.old)) : Json(nullptr)},
                           {"new", ToUtf8(c.now)}});
    if (!g.json)
      std::cout << (o.dryRun ? "would " : "") << (c.old ? "change " : "add ")
                << Where(e.section, e.key) << " = " << c.now
                << (c.old ? " (was " + *c.old + ")" : std::string()) << std::endl;
  };
  // Fills the summary fields; used both on success and before reporting a failure.
  const auto counts = [&] {
    out["added"] = added;
    out["changed"] = changed;
    out["unchanged"] = same;
    out["changes"] = changes;
  };
  const storeio::Database db = DatabaseOf(o);
  // Writes go in input order, and the first failure stops the rest.
  for (const Change& c : pending) {
    if (!o.dryRun) {
      const storeio::ImportEntry& e = *c.entry;
      const CISErr r = storeio::StoreEntry(db, e);
      if (r != CISOk) {
        // The store writes the value first and then records the key in the section map,
        // and a map it cannot write fails the call: the value may be in the database.
        std::string note;
        // The file is read again to see whether the failed write left the value behind.
        IniText now;
        if (!now.Load(DatabaseFile(DatabasePath(TypeOf(o), o.file)))) {
          note = " (whether this one was written cannot be read)";
        } else {
          const IniText::Section* s = now.Find(e.section);
          const std::string* value = s ? IniText::Value(*s, e.key) : nullptr;
          // The value in the file matches the one meant, so it is counted as done, and the count
          // in the message includes it.
          if (value && *value == c.now) {
            done(c);
            note = " (this one is in the database, though the store failed it)";
          }
        }
        const std::string message = what + " " + Where(e.section, e.key) +
                                    ": stopped after writing " + std::to_string(added + changed) +
                                    " of " + std::to_string(pending.size()) + " changes" + note;
        // In JSON mode the partial result is printed before the exception, so standard output
        // still holds a document.
        if (g.json) {
          counts();
          out["error"] =
              Json{{"message", ToUtf8(OneLine(message))}, {"code", r}, {"name", CodeName(r)}};
          PrintJson(out);
        }
        throw Failure::Code(message, r);
      }
    }
    // Reached after a successful write, or for every change in a dry run.
    done(c);
  }
  counts();
  if (g.json)
    PrintJson(out);
  else
    std::cout << (o.dryRun ? "would add " : "added ") << added << ", "
              << (o.dryRun ? "would change " : "changed ") << changed << ", unchanged " << same
              << '\n';
}

// Runs until stopped, one line (or JSON document) per change of the section, the key or,
// without a section, the whole database.
void Watch(const Global& g, const StoreOptions& o) {
  // A key alone would have no section to belong to.
  if (o.watchKey && !o.watchSection) throw UsageError("store watch: --key needs a SECTION");
  const CISType type = TypeOf(o);
  const std::string what = "store watch" +
                           (o.watchSection ? " [" + *o.watchSection + "]" : std::string()) +
                           (o.watchKey ? " " + *o.watchKey : std::string());
  CISErr result = CISOk;
  // A null section or key asks for the whole database or the whole section.
  CISStoreWatch watch(&result, type, o.file.c_str(),
                      o.watchSection ? o.watchSection->c_str() : nullptr,
                      o.watchKey ? o.watchKey->c_str() : nullptr);
  if (result != CISOk) throw Failure::Code(what, result);
  // Set up before the loop so an interrupt ends it through StopRequested.
  CatchStopSignals();
  AnnounceWatch(DatabaseFile(DatabasePath(type, o.file)) +
                    (o.watchSection ? " [" + *o.watchSection + "]" : std::string()) +
                    (o.watchKey ? " " + *o.watchKey : std::string()),
                watch.Interval());
  while (!StopRequested()) {
    // Waits at most kStopCheckMs, so a stop request is noticed within that time.
    const CISErr waited = watch.Wait(kStopCheckMs);
    // NotFound from Wait is taken as nothing new yet; the loop waits again.
    if (waited == CISErrNotFound) continue;
    unsigned long count = 0;
    // Any other wait error goes straight to the throw below.
    const CISErr r = waited == CISOk ? watch.Changes(&count) : waited;
    if (r != CISOk) throw Failure::Code(what, r);
    for (unsigned long i = 0; i < count; ++i) {
      CISChangeKind kind = CISChangeAdded;
      const char* section = nullptr;
      const char* key = nullptr;
      const char* value = nullptr;
      // A change that cannot be read ends this batch; the loop then waits again.
      if (watch.Change(i, &kind, &section, &key, &value) != CISOk) break;
      if (g.json) {
        PrintJsonLine(Json{{"section", ToUtf8(section)},
                           {"key", ToUtf8(key)},
                           {"value", value ? Json(ToUtf8(value)) : Json(nullptr)}});
      } else {
        // A null value is printed as "removed"; in JSON it is null.
        std::cout << Where(section, key) << (value ? " = " + std::string(value) : " removed")
                  << '\n';
      }
    }
    // Flushed after each batch so a reader on a pipe sees the lines at once.
    std::cout.flush();
    // A reader gone or a full disk: stop and say so rather than watch on, printing nothing.
    if (!std::cout) throw Failure(what + ": standard output cannot be written");
  }
}

}  // namespace

// All subcommands share one StoreOptions through a shared_ptr that each callback holds, so the
// options outlive this function. `global` is captured by reference and must outlive parsing.
// require_subcommand(1) makes exactly one callback run.
void AddStoreCommand(CLI::App& app, Global& global) {
  auto o = std::make_shared<StoreOptions>();
  CLI::App* store = app.add_subcommand(
      "store", "Read and change settings of the cross-instance store (its INI databases)");
  store->require_subcommand(1);
  store->add_option("--db", o->db, "Database: machine (default), user, winini, file")
      ->check(CLI::IsMember({"machine", "user", "winini", "file"}));
  // Defined on "store" itself, so it comes before the subcommand name.
  NotEmpty(store->add_option("--file", o->file, "The named database file (implies --db file)"));

  CLI::App* get = store->add_subcommand("get", "Print one value");
  get->add_option("section", o->section, "Section name")->required();
  get->add_option("key", o->key, "Key")->required();
  CLI::Option* fd = get->add_flag("--dword", o->getDword, "Read a double word (4 hex bytes)");
  CLI::Option* fw = get->add_flag("--word", o->getWord, "Read a word (2 hex bytes)");
  CLI::Option* fb = get->add_flag("--byte", o->getByte, "Read one byte");
  CLI::Option* fs = get->add_flag("--bytes", o->getBytes, "Read a byte string, printed as hex");
  // Pairwise exclusions leave at most one typed flag for Get.
  fd->excludes(fw, fb, fs);
  fw->excludes(fb, fs);
  fb->excludes(fs);
  get->add_flag("--no-record", o->noRecord,
                "Read the text from the database file, without recording the key in the "
                "section map");
  get->callback([&global, o] { Get(global, *o); });

  CLI::App* set = store->add_subcommand("set", "Store one value, a string or a typed one");
  set->add_option("section", o->section, "Section name")->required();
  set->add_option("key", o->key, "Key")->required();
  // The five value forms are not excluded here; Set counts them and requires exactly one.
  set->add_option("value", o->value, "String value");
  set->add_option("--dword", o->dword, "Double word (decimal or 0x hex)");
  set->add_option("--word", o->word, "Word (decimal or 0x hex)");
  set->add_option("--byte", o->byte, "Byte (decimal or 0x hex)");
  set->add_option("--bytes", o->bytes, "Byte string as hex digits, e.g. 00abff");
  set->callback([&global, o] { Set(global, *o); });

  CLI::App* del = store->add_subcommand("delete", "Delete one key");
  del->add_option("section", o->section, "Section name")->required();
  del->add_option("key", o->key, "Key")->required();
  del->callback([&global, o] { Delete(global, *o); });

  CLI::App* keys = store->add_subcommand("keys", "List the keys of a section");
  keys->add_option("section", o->section, "Section name")->required();
  keys->add_flag("--values", o->values, "Also read each value (as a string) through the store");
  keys->callback([&global, o] { Keys(global, *o); });

  CLI::App* sections = store->add_subcommand("sections", "List the sections of the database");
  sections->callback([&global, o] { Sections(global, *o); });

  CLI::App* move = store->add_subcommand("move-section", "Move every entry to another section");
  move->add_option("source", o->source, "Section to move")->required();
  move->add_option("target", o->target, "Section to move it to")->required();
  move->callback([&global, o] { MoveSection(global, *o); });

  CLI::App* delsec = store->add_subcommand("delete-section", "Delete a section and its entries");
  delsec->add_option("section", o->section, "Section name")->required();
  delsec->callback([&global, o] { DeleteSection(global, *o); });

  CLI::App* exp = store->add_subcommand(
      "export", "Write the database, or chosen sections, as INI text (JSON with --json)");
  // Repeatable; an empty list exports every section.
  exp->add_option("--section", o->sections, "A section to export (repeatable; default: all)");
  NotEmpty(exp->add_option("-o,--output", o->output, "Write to this file, not standard output"));
  exp->callback([&global, o] { Export(global, *o); });

  CLI::App* imp = store->add_subcommand(
      "import", "Store every entry of INI text or JSON (as export writes them)");
  NotEmpty(imp->add_option("file", o->input, "The file to import (- for standard input)"))
      ->required();
  imp->add_flag("--dry-run", o->dryRun, "Only show what would change");
  imp->callback([&global, o] { Import(global, *o); });

  CLI::App* watch = store->add_subcommand(
      "watch",
      "Print each change of a section (or of the whole database) as it happens, made by any "
      "program, until interrupted");
  // Optional; when absent, the watch covers the whole database.
  NotEmpty(watch->add_option("section", o->watchSection, "Section name (default: every section)"));
  NotEmpty(watch->add_option("--key", o->watchKey, "Only this key of the section"));
  watch->callback([&global, o] { Watch(global, *o); });
}

}  // namespace csctl
