// Fuzzes csctl's store import parser (INI text and JSON) and the export it reads back,
// over a real Windows directory. An input is taken twice: as a file to import, whose
// accepted entries must all be stored and come back from an export unchanged; and as a
// database, whose export must import into an empty directory and export again alike.
#include <cslib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "port/common/ini.h"
#include "storeio.h"

namespace {

namespace storeio = csctl::storeio;

std::string g_dir;

std::string DatabasePath() {
  return g_dir + "/QZFMRC15.INI";
}

// Entries as a store reads them: sections matched as the store matches them (ASCII case,
// blanks around), keys by their spelling, each with its value.
using Entries = std::map<std::tuple<std::string, std::string>, std::string>;

std::string Folded(std::string_view name) {
  std::string out(cslib::port::ini::Trim(name));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Entries OfImport(const std::vector<storeio::ImportEntry>& entries) {
  Entries out;
  for (const storeio::ImportEntry& e : entries) {
    const bool fresh =
        out.emplace(std::tuple{Folded(e.section), e.key}, storeio::ReadForm(e.stored)).second;
    // The parser refuses a key given twice, in any case.
    FUZZ_CHECK(fresh);
  }
  return out;
}

Entries OfExport(const std::vector<storeio::ExportSection>& sections) {
  Entries out;
  for (const storeio::ExportSection& s : sections)
    for (const storeio::ExportEntry& e : s.entries)
      FUZZ_CHECK(out.emplace(std::tuple{Folded(s.name), e.key}, e.value).second);
  return out;
}

// Stores every entry into the (empty) Windows directory and exports the database.
std::vector<storeio::ExportSection> StoreAndExport(
    const std::vector<storeio::ImportEntry>& entries) {
  cslib_fuzz::EmptyDirectory(g_dir);
  for (const storeio::ImportEntry& e : entries) {
    // A file that parses is stored whole: every check the store makes was made first.
    FUZZ_CHECK(storeio::StoreEntry({}, e) == CISOk);
  }
  return storeio::ReadForExport(cslib_fuzz::ReadWholeFile(DatabasePath()), {}, {});
}

// An export's text without its sections that hold no entry: an import stores entries,
// and a section without one is not written.
std::string EntriesText(std::vector<storeio::ExportSection> sections) {
  sections.erase(std::remove_if(sections.begin(), sections.end(),
                                [](const storeio::ExportSection& s) { return s.entries.empty(); }),
                 sections.end());
  return storeio::FormatIni(sections);
}

// What an export's two forms give back when imported: the same entries, or (only when
// the export holds a name the store cannot write) a refusal of both.
bool Reimport(const std::vector<storeio::ExportSection>& exported,
              std::vector<storeio::ImportEntry>* entries) {
  const std::string ini = storeio::FormatIni(exported);
  const std::string json = storeio::Json{{"sections", storeio::FormatJson(exported)}}.dump(2);
  bool iniTaken = true, jsonTaken = true;
  std::vector<storeio::ImportEntry> fromJson;
  try {
    *entries = storeio::ParseImport(ini);
  } catch (const storeio::ImportError&) {
    iniTaken = false;
  }
  try {
    fromJson = storeio::ParseImport(json);
  } catch (const storeio::ImportError&) {
    jsonTaken = false;
  }
  FUZZ_CHECK(iniTaken == jsonTaken);
  if (!iniTaken) return false;
  const Entries expected = OfExport(exported);
  FUZZ_CHECK(OfImport(*entries) == expected);
  FUZZ_CHECK(OfImport(fromJson) == expected);
  return true;
}

// The input as a file to import.
void AsImport(const std::string& text) {
  std::vector<storeio::ImportEntry> entries;
  try {
    entries = storeio::ParseImport(text);
  } catch (const storeio::ImportError&) {
    return;
  }
  const Entries expected = OfImport(entries);
  const std::vector<storeio::ExportSection> exported = StoreAndExport(entries);
  FUZZ_CHECK(OfExport(exported) == expected);
  std::vector<storeio::ImportEntry> again;
  // What the store holds was written through the import's checks, so it imports again.
  FUZZ_CHECK(Reimport(exported, &again));
  FUZZ_CHECK(storeio::FormatIni(StoreAndExport(again)) == storeio::FormatIni(exported));
}

// The input as a database someone else wrote.
void AsDatabase(const std::string& text) {
  cslib_fuzz::EmptyDirectory(g_dir);
  cslib_fuzz::WriteWholeFile(DatabasePath(), text);
  std::vector<storeio::ExportSection> exported;
  try {
    exported = storeio::ReadForExport(text, {}, {});
  } catch (const storeio::StoreError& e) {
    // Only a value longer than one store read fails an export (inputs are far shorter).
    cslib_fuzz::Fail(e.what(), __FILE__, __LINE__);
  }
  std::vector<storeio::ImportEntry> entries;
  if (!Reimport(exported, &entries)) return;
  // Every entry the store reads came out, and an empty directory takes them back whole.
  FUZZ_CHECK(EntriesText(StoreAndExport(entries)) == EntriesText(exported));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = cslib_fuzz::MakeWindowsDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AsImport(text);
  AsDatabase(text);
  return 0;
}
