// Fuzzes the INI document: a file's bytes are parsed, then edited by a sequence of
// sets, adds, key and section deletions and section moves. A refused or empty edit
// gives no new content; an accepted one changes bytes only inside what it addresses,
// and the new content re-parses to the structure the edit predicts for every section.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "port/common/ini.h"

namespace ini = cslib::port::ini;
using cslib_fuzz::Op;

namespace {

bool Same(std::string_view a, std::string_view b) {
  return ini::NameEqual()(a, b);
}

// What a read of a value written as `raw` gives: cut at a zero byte, blanks trimmed,
// one pair of matching quotes removed.
std::string ReadForm(std::string_view raw) {
  std::string_view v = ini::Trim(raw.substr(0, raw.find('\0')));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The parse as plain values: every section (the unnamed head first) with every entry.
struct ModelEntry {
  std::string key, value;
  bool operator==(const ModelEntry& o) const { return key == o.key && value == o.value; }
};
struct ModelSection {
  std::string name;
  std::vector<ModelEntry> entries;
  bool operator==(const ModelSection& o) const { return name == o.name && entries == o.entries; }
};
using Model = std::vector<ModelSection>;

Model ModelOf(const ini::Document& doc) {
  Model m;
  for (std::size_t i = 0; i < doc.section_count(); ++i) {
    const ini::Section s = doc.section(i);
    ModelSection ms{std::string(s.name), {}};
    for (std::size_t j = s.first_entry; j < s.end_entry; ++j) {
      const ini::Entry e = doc.entry(j);
      ms.entries.push_back({std::string(e.key), std::string(e.value)});
    }
    m.push_back(std::move(ms));
  }
  return m;
}

// The first named section that matches, as the document looks it up; -1 for none.
long FindModelSection(const Model& m, std::string_view name) {
  const std::string_view t = ini::Trim(name);
  for (std::size_t i = 1; i < m.size(); ++i)
    if (Same(m[i].name, t)) return static_cast<long>(i);
  // A header "[]" makes a named section with an empty name, found by "".
  return -1;
}
long FindModelEntry(const ModelSection& s, std::string_view key) {
  const std::string_view t = ini::Trim(key);
  if (t.empty()) return -1;  // an empty key name names no entry (a `=note` line)
  for (std::size_t i = 0; i < s.entries.size(); ++i)
    if (Same(s.entries[i].key, t)) return static_cast<long>(i);
  return -1;
}

// An edit may replace only the old bytes [from, to): the rest of the old content stays,
// the bytes before `from` at the start of the new content, those from `to` on at its end.
void CheckChangedOnlyInside(const std::string& before, const std::string& after, std::size_t from,
                            std::size_t to) {
  FUZZ_CHECK(from <= to && to <= before.size());
  const std::size_t tail = before.size() - to;
  FUZZ_CHECK(after.size() >= from + tail);
  FUZZ_CHECK(after.compare(0, from, before, 0, from) == 0);
  FUZZ_CHECK(after.compare(after.size() - tail, tail, before, to, tail) == 0);
}

// Applies one set (or add) to the content and the model, checking the result of each.
void ApplySet(std::string& content, Model& model, const std::string& section,
              const std::string& key, const std::string& value, bool onlyIfEmpty) {
  const ini::Document doc(content);
  std::string out = "\x01untouched";
  const ini::Edit r = onlyIfEmpty ? ini::AddValue(doc, section, key, value, &out)
                                  : ini::SetValue(doc, section, key, value, &out);
  const bool writable =
      ini::IsWritableSection(section) && ini::IsWritableKey(key) && ini::IsWritableValue(value);
  if (r != ini::Edit::kChanged) FUZZ_CHECK(out == "\x01untouched");
  if (!writable) {
    FUZZ_CHECK(r == ini::Edit::kRefused || (onlyIfEmpty && r == ini::Edit::kUnchanged));
    return;
  }
  const long si = FindModelSection(model, section);
  const long ei = si < 0 ? -1 : FindModelEntry(model[static_cast<std::size_t>(si)], key);
  if (onlyIfEmpty && ei >= 0 &&
      !model[static_cast<std::size_t>(si)].entries[static_cast<std::size_t>(ei)].value.empty()) {
    FUZZ_CHECK(r == ini::Edit::kUnchanged);
    return;
  }
  FUZZ_CHECK(r != ini::Edit::kRefused);
  if (r == ini::Edit::kUnchanged) {
    // Only an existing entry already written exactly so.
    FUZZ_CHECK(ei >= 0);
    FUZZ_CHECK(model[static_cast<std::size_t>(si)].entries[static_cast<std::size_t>(ei)].value ==
               ReadForm(value));
    return;
  }
  const std::string readForm = ReadForm(value);
  if (si < 0) {
    model.push_back({std::string(ini::Trim(section)), {{std::string(ini::Trim(key)), readForm}}});
    CheckChangedOnlyInside(content, out, content.size(), content.size());
  } else if (ei < 0) {
    const std::optional<ini::Section> s = doc.FindSection(section);
    FUZZ_CHECK(s.has_value());
    model[static_cast<std::size_t>(si)].entries.push_back({std::string(ini::Trim(key)), readForm});
    CheckChangedOnlyInside(content, out, s->insert_at, s->insert_at);
  } else {
    const std::optional<ini::Entry> e = doc.FindEntry(section, key);
    FUZZ_CHECK(e.has_value());
    model[static_cast<std::size_t>(si)].entries[static_cast<std::size_t>(ei)].value = readForm;
    // A value with blanks at either end takes everything after the '=' (so writing it
    // again changes nothing); any other replaces the old text as written.
    if (ini::Trim(value).size() != value.size())
      CheckChangedOnlyInside(content, out, e->text_begin, e->text_end);
    else
      CheckChangedOnlyInside(content, out, e->raw_begin, e->raw_end);
  }
  content = std::move(out);
}

void ApplyDeleteKey(std::string& content, Model& model, const std::string& section,
                    const std::string& key) {
  const ini::Document doc(content);
  std::string out = "\x01untouched";
  const ini::Edit r = ini::DeleteKey(doc, section, key, &out);
  const long si = FindModelSection(model, section);
  const long ei = si < 0 ? -1 : FindModelEntry(model[static_cast<std::size_t>(si)], key);
  if (ei < 0) {
    FUZZ_CHECK(r == ini::Edit::kUnchanged && out == "\x01untouched");
    return;
  }
  FUZZ_CHECK(r == ini::Edit::kChanged);
  const std::optional<ini::Entry> e = doc.FindEntry(section, key);
  FUZZ_CHECK(e.has_value());
  CheckChangedOnlyInside(content, out, e->line_begin, e->line_end);
  auto& entries = model[static_cast<std::size_t>(si)].entries;
  entries.erase(entries.begin() + ei);
  content = std::move(out);
}

void ApplyDeleteSection(std::string& content, Model& model, const std::string& section) {
  const ini::Document doc(content);
  std::string out = "\x01untouched";
  const ini::Edit r = ini::DeleteSection(doc, section, &out);
  const long si = FindModelSection(model, section);
  if (si < 0) {
    FUZZ_CHECK(r == ini::Edit::kUnchanged && out == "\x01untouched");
    return;
  }
  FUZZ_CHECK(r == ini::Edit::kChanged);
  const std::optional<ini::Section> s = doc.FindSection(section);
  FUZZ_CHECK(s.has_value());
  CheckChangedOnlyInside(content, out, s->begin, s->end);
  model.erase(model.begin() + si);
  content = std::move(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cslib_fuzz::Script script = cslib_fuzz::ReadScript(data, size);
  std::string content = script.file;
  // A file that starts with the UTF-16LE mark is edited in its converted text (the
  // conversion back is wide_ini_fuzz's to check): that text is what is fuzzed here, with
  // its first byte dropped should it start with the mark as well.
  if (const ini::Document wide(content); wide.wide()) {
    content = wide.content();
    if (ini::Document(content).wide()) content.erase(0, 1);
  }
  Model model = ModelOf(ini::Document(content));
  for (const Op& op : script.ops) {
    switch (op.code) {
      case 'S':  // S section|key|value
      case 'A':  // A section|key|value: only where the key is missing or empty
        ApplySet(content, model, op.Field(0), op.Field(1), op.Field(2), op.code == 'A');
        break;
      case 'D':  // D section|key
        ApplyDeleteKey(content, model, op.Field(0), op.Field(1));
        break;
      case 'X':  // X section
        ApplyDeleteSection(content, model, op.Field(0));
        break;
      case 'M': {  // M source|target: each readable entry copied as written, then the source goes
        const std::string& source = op.Field(0);
        const std::string& target = op.Field(1);
        if (Same(ini::Trim(source), ini::Trim(target))) break;
        const ini::Document doc(content);
        const std::optional<ini::Section> s = doc.FindSection(source);
        if (!s) break;
        std::vector<std::pair<std::string, std::string>> copies;
        for (std::string_view key : ini::KeyNames(doc, source)) {
          const std::optional<ini::Entry> e = doc.FindEntry(*s, key);
          FUZZ_CHECK(e.has_value());
          copies.emplace_back(std::string(key),
                              content.substr(e->raw_begin, e->raw_end - e->raw_begin));
        }
        for (const auto& [key, raw] : copies) ApplySet(content, model, target, key, raw, false);
        ApplyDeleteSection(content, model, source);
        break;
      }
      default:
        break;
    }
    // Whatever the edits did, the content parses to what the model predicts.
    FUZZ_CHECK(ModelOf(ini::Document(content)) == model);
  }
  return 0;
}
