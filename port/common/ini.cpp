// Parsing and editing of INI text with the Windows profile rules. The parser records
// byte offsets so an edit can splice one line or section and leave the rest of the
// file, line endings included, exactly as it was.
#include "port/common/ini.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include "port/native_text.h"

namespace cslib::port::ini {
namespace {

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
inline bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}
inline unsigned char Fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Whether lines inserted at `at` need a line ending first: at the end of a file whose
// last line has no ending (a byte-order mark alone is no line).
bool NeedsEndingBefore(const Document& doc, std::size_t at) {
  const std::string& c = doc.content();
  return at == c.size() && at > doc.body_begin() && !IsLineBreak(c.back());
}

// Splices text in at `at`, which is the start of a line or the end of the content.
std::string InsertLines(const Document& doc, std::size_t at, std::string_view lines) {
  const std::string& c = doc.content();
  std::string out;
  out.reserve(c.size() + lines.size() + 2);
  out.append(c, 0, at);
  if (NeedsEndingBefore(doc, at)) out.append(doc.LineEnding());
  out.append(lines);
  out.append(c, at, std::string::npos);
  return out;
}

// The part of an entry's line a new value replaces, and whether that value is already
// there. A value with blanks at either end owns everything after the '=' (replacing
// only the trimmed old text would add the blanks again on every write); any other value
// replaces the old text as written and keeps the spacing around it.
struct Replaced {
  std::size_t begin, end;
};
Replaced ValueSpan(const Entry& e, std::string_view value) {
  if (Trim(value).size() != value.size()) return {e.text_begin, e.text_end};
  return {e.raw_begin, e.raw_end};
}
bool Holds(const Document& doc, const Entry& e, std::string_view value) {
  const Replaced r = ValueSpan(e, value);
  return doc.content().compare(r.begin, r.end - r.begin, value.data(), value.size()) == 0;
}

}  // namespace

std::size_t NameHash::operator()(std::string_view s) const noexcept {
  // FNV-1a of the folded name, 64-bit; a 32-bit size_t keeps the high half, which is
  // what Slot's range reduction uses.
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ Fold(c)) * 1099511628211ull;
  return sizeof(std::size_t) >= 8 ? static_cast<std::size_t>(h) : static_cast<std::size_t>(h >> 32);
}

bool NameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

namespace {

// The most of a line TextEnd searches at a time.
constexpr std::size_t kMaxWindow = std::size_t{1} << 16;

// Where the text of the line starting at `begin` ends (its line break, or the end).
// Searched in windows that grow with the line, so that finding one line's end costs
// about that line's length even in a file that holds only one kind of line break.
std::size_t TextEnd(std::string_view all, std::size_t begin) {
  const std::size_t n = all.size();
  std::size_t window = 64;
  for (std::size_t at = begin; at < n;) {
    const std::size_t size = std::min(window, n - at);
    const char* const from = all.data() + at;
    const auto* nl = static_cast<const char*>(std::memchr(from, '\n', size));
    const std::size_t before_nl = nl ? static_cast<std::size_t>(nl - from) : size;
    const auto* cr = static_cast<const char*>(std::memchr(from, '\r', before_nl));
    if (cr) return at + static_cast<std::size_t>(cr - from);
    if (nl) return at + before_nl;
    at += size;
    if (window < kMaxWindow) window *= 2;
  }
  return n;
}

// The lines of a text in order, for the passes over a whole document: each kind of line
// break is looked for again only once the last one found is behind, so a pass costs one
// search through the text for each kind whatever mix of them the file holds.
class Lines {
 public:
  explicit Lines(std::string_view all) : all_(all), cr_(Find('\r', 0)), nl_(Find('\n', 0)) {}
  // Where the text of the line starting at `begin` ends; begin only grows between calls.
  std::size_t TextEnd(std::size_t begin) {
    const std::size_t n = all_.size();
    if (begin >= n) return n;
    if (cr_ < begin) cr_ = Find('\r', begin);
    if (nl_ < begin) nl_ = Find('\n', begin);
    return nl_ < cr_ ? nl_ : cr_;
  }

 private:
  std::size_t Find(char c, std::size_t from) const {
    const auto* at = static_cast<const char*>(std::memchr(all_.data() + from, c, all_.size() - from));
    return at ? static_cast<std::size_t>(at - all_.data()) : all_.size();
  }
  std::string_view all_;
  std::size_t cr_, nl_;  // the next of each at or after the last line's start
};

// One past the line ending that starts at text_end.
std::size_t LineEnd(std::string_view all, std::size_t text_end) {
  const std::size_t n = all.size();
  if (text_end >= n) return n;
  return text_end + ((all[text_end] == '\r' && text_end + 1 < n && all[text_end + 1] == '\n') ? 2 : 1);
}

std::size_t HashOf(std::string_view name, std::size_t salt) {
  // The tables take a slot from the hash's high bits, where FNV-1a hardly feels a
  // name's last characters: Key1 ... Key9999 would crowd a few runs of slots. A final
  // mix spreads every byte over the high bits.
  std::uint64_t h = static_cast<std::uint64_t>(NameHash{}(name) ^ (salt * 0x9E3779B97F4A7C15ull));
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

}  // namespace

Document::Document(std::string content) : content_(std::move(content)) {
  if (content_.size() > kMaxContent) content_.clear();
  if (content_.size() >= 2 && content_.compare(0, 2, "\xFF\xFE") == 0) {
    wide_ = true;
    std::u16string units;
    units.reserve(content_.size() / 2 - 1);
    for (std::size_t i = 2; i + 1 < content_.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(content_[i]) |
                                            static_cast<unsigned char>(content_[i + 1]) << 8));
    exact_ = content_.size() % 2 == 0;
    std::string text;
    exact_ = WideToNative(units, &text) && exact_;
    if (text.size() > kMaxContent) {
      text.clear();
      exact_ = false;
    }
    content_ = std::move(text);
  }
  const std::string_view all(content_);
  const std::size_t n = all.size();
  std::size_t pos = (n >= 3 && all.compare(0, 3, "\xEF\xBB\xBF") == 0) ? 3 : 0;
  body_begin_ = pos;

  eol_ = NewFileLineEnding();
  const std::size_t first_break = all.find_first_of("\r\n");
  if (first_break != std::string_view::npos) {
    if (all[first_break] == '\n')
      eol_ = "\n";
    else if (first_break + 1 < n && all[first_break + 1] == '\n')
      eol_ = "\r\n";
    else
      eol_ = "\r";
  }

  // Two passes: the first counts headers and entries, so the records are allocated once
  // at their final size (no vector doubling past the file's proportion).
  std::size_t headers = 0, lines_with_eq = 0;
  Lines counting(all);
  for (std::size_t at = pos; at < n;) {
    const std::size_t text_end = counting.TextEnd(at);
    std::size_t first = at;
    while (first < text_end && IsBlank(all[first])) ++first;
    if (first < text_end) {
      if (all[first] == '[')
        ++headers;
      else if (all[first] != ';' && all.substr(first, text_end - first).find('=') != std::string_view::npos)
        ++lines_with_eq;
    }
    at = LineEnd(all, text_end);
  }
  sections_.reserve(headers + 1);
  entries_.reserve(lines_with_eq);

  sections_.push_back(SectionRec{0, static_cast<std::uint32_t>(pos), 0});
  Lines lines(all);
  while (pos < n) {
    const std::size_t begin = pos;
    const std::size_t text_end = lines.TextEnd(begin);
    const std::size_t next = LineEnd(all, text_end);
    pos = next;

    const std::string_view line = all.substr(begin, text_end - begin);
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size()) continue;  // blank line

    if (line[first] == '[') {
      const std::size_t close = line.rfind(']');
      if (close != std::string_view::npos && close > first) {
        sections_.push_back(SectionRec{static_cast<std::uint32_t>(begin),
                                       static_cast<std::uint32_t>(next),
                                       static_cast<std::uint32_t>(entries_.size())});
        continue;
      }
    }
    sections_.back().insert_at = static_cast<std::uint32_t>(next);
    if (line[first] == ';') continue;  // comment
    if (line.find('=') == std::string_view::npos) continue;
    entries_.push_back(
        EntryRec{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(text_end)});
  }
#ifndef NDEBUG
  // Sections and entries follow each other in the file, each entry's line inside its
  // section, every section's insertion point inside it.
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const Section sec = section(i);
    assert(sec.begin <= sec.insert_at && sec.insert_at <= sec.end && sec.end <= n);
    assert(i == 0 || sections_[i - 1].begin <= sec.begin);
    for (std::size_t e = sec.first_entry; e < sec.end_entry; ++e) {
      assert(entries_[e].line_begin >= sec.begin && entries_[e].text_end <= sec.end);
      assert(e == 0 || entries_[e - 1].text_end < entries_[e].line_begin);
    }
  }
#endif
}

std::string_view Document::SectionName(std::size_t i) const {
  if (i == 0) return {};
  const std::string_view all(content_);
  const std::size_t begin = sections_[i].begin;
  const std::string_view line = all.substr(begin, TextEnd(all, begin) - begin);
  std::size_t first = 0;
  while (first < line.size() && IsBlank(line[first])) ++first;
  const std::size_t close = line.rfind(']');
  return Trim(line.substr(first + 1, close - first - 1));
}

std::string_view Document::EntryKey(const EntryRec& e) const {
  const std::string_view line =
      std::string_view(content_).substr(e.line_begin, e.text_end - e.line_begin);
  return Trim(line.substr(0, line.find('=')));
}

bool Document::KeyIs(const EntryRec& e, std::string_view name) const {
  // The key is the trimmed text before the line's first '=': name (trimmed, without an
  // '=' of its own), then only blanks up to an '='. Compared in place, so a search in
  // order touches a few bytes of most lines.
  const std::string_view line =
      std::string_view(content_).substr(e.line_begin, e.text_end - e.line_begin);
  std::size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (line.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (Fold(line[at + i]) != Fold(name[i])) return false;
  at += name.size();
  while (at < line.size() && IsBlank(line[at])) ++at;
  return at < line.size() && line[at] == '=';
}

std::size_t Document::Slot(std::size_t hash, const Table& table) const {
  // Fast range reduction of the hash's high 32 bits onto the table (a table holds fewer
  // than 2^32 slots): a 64-bit product, which every compiler has.
  const std::uint64_t h = hash;
  const auto top = static_cast<std::uint32_t>(sizeof(std::size_t) > 4 ? h >> 32 : h);
  return static_cast<std::size_t>((std::uint64_t{top} * table.size()) >> 32);
}

void Document::Index(Table* section_table, Table* entry_table) const {
  // About 5 bytes a name: a load of 0.8 with linear probing.
  section_table->assign(sections_.size() + sections_.size() / 4 + 1, 0);
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    const std::string_view name = SectionName(i);
    for (std::size_t at = Slot(HashOf(name, 0), *section_table);;
         at = at + 1 == section_table->size() ? 0 : at + 1) {
      const std::uint32_t held = (*section_table)[at];
      if (held == 0) {
        (*section_table)[at] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (NameEqual{}(SectionName(held - 1), name)) break;  // the first one wins
    }
  }
  // Entries hash with their section's first entry, which tells sections apart, and are
  // matched within the section's range of entries.
  entry_table->assign(entries_.size() + entries_.size() / 4 + 1, 0);
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const std::size_t first = sections_[s].first_entry;
    const std::size_t end = s + 1 == sections_.size() ? entries_.size() : sections_[s + 1].first_entry;
    for (std::size_t i = first; i < end; ++i) {
      const std::string_view key = EntryKey(entries_[i]);
      if (key.empty()) continue;  // names no entry
      for (std::size_t at = Slot(HashOf(key, first + 1), *entry_table);;
           at = at + 1 == entry_table->size() ? 0 : at + 1) {
        const std::uint32_t held = (*entry_table)[at];
        if (held == 0) {
          (*entry_table)[at] = static_cast<std::uint32_t>(i + 1);
          break;
        }
        if (held - 1 >= first && held - 1 < i && NameEqual{}(EntryKey(entries_[held - 1]), key))
          break;  // the first one wins
      }
    }
  }
}

bool Document::Indexed() const noexcept {
  if (indexed_.load(std::memory_order_acquire)) return true;
  // A document searched a few times only (a write's, read under the lock for one edit)
  // costs less searched in order than indexed.
  if (lookups_.fetch_add(1, std::memory_order_relaxed) < kLookupsInOrder) return false;
  const std::lock_guard<std::mutex> guard(index_mutex_);
  if (indexed_.load(std::memory_order_relaxed)) return true;
  try {
    Table sections, entries;
    Index(&sections, &entries);
    section_table_.swap(sections);
    entry_table_.swap(entries);
  } catch (const std::bad_alloc&) {
    return false;  // searched in order while memory is short
  }
  indexed_.store(true, std::memory_order_release);
  return true;
}

Section Document::section(std::size_t i) const {
  assert(i < sections_.size());
  const SectionRec& r = sections_[i];
  const bool last = i + 1 == sections_.size();
  return Section{SectionName(i),
                 r.begin,
                 last ? content_.size() : sections_[i + 1].begin,
                 r.insert_at,
                 r.first_entry,
                 last ? entries_.size() : sections_[i + 1].first_entry};
}

Entry Document::entry(std::size_t i) const {
  assert(i < entries_.size());
  const EntryRec& r = entries_[i];
  const std::string_view all(content_);
  const std::size_t begin = r.line_begin;
  const std::string_view line = all.substr(begin, r.text_end - begin);
  const std::size_t eq = line.find('=');
  assert(eq != std::string_view::npos);
  // An empty value is written in place just after the '='.
  const std::string_view after = line.substr(eq + 1);
  const std::string_view raw = Trim(after);
  const std::size_t raw_b = raw.empty() ? eq + 1 : static_cast<std::size_t>(raw.data() - line.data());
  return Entry{Trim(line.substr(0, eq)),
               StripQuotes(Trim(after.substr(0, after.find('\0')))),
               begin,
               LineEnd(all, r.text_end),
               begin + raw_b,
               begin + raw_b + raw.size(),
               begin + eq + 1,
               r.text_end};
}

std::optional<Section> Document::FindSection(std::string_view name) const {
  const std::string_view wanted = Trim(name);
  if (!Indexed()) {
    for (std::size_t i = 1; i < sections_.size(); ++i)
      if (NameEqual{}(SectionName(i), wanted)) return section(i);
    return std::nullopt;
  }
  for (std::size_t at = Slot(HashOf(wanted, 0), section_table_);;
       at = at + 1 == section_table_.size() ? 0 : at + 1) {
    const std::uint32_t held = section_table_[at];
    if (held == 0) return std::nullopt;
    if (NameEqual{}(SectionName(held - 1), wanted)) return section(held - 1);
  }
}

std::optional<Entry> Document::FindEntry(const Section& section, std::string_view key) const {
  const std::string_view name = Trim(key);
  if (name.empty() || section.first_entry == section.end_entry) return std::nullopt;
  if (!Indexed()) {
    if (name.find('=') != std::string_view::npos) return std::nullopt;  // no key holds one
    for (std::size_t i = section.first_entry; i < section.end_entry; ++i)
      if (KeyIs(entries_[i], name)) return entry(i);
    return std::nullopt;
  }
  for (std::size_t at = Slot(HashOf(name, section.first_entry + 1), entry_table_);;
       at = at + 1 == entry_table_.size() ? 0 : at + 1) {
    const std::uint32_t held = entry_table_[at];
    if (held == 0) return std::nullopt;
    if (held - 1 >= section.first_entry && held - 1 < section.end_entry &&
        NameEqual{}(EntryKey(entries_[held - 1]), name))
      return entry(held - 1);
  }
}

std::optional<Entry> Document::FindEntry(std::string_view section, std::string_view key) const {
  const std::optional<Section> s = FindSection(section);
  return s ? FindEntry(*s, key) : std::nullopt;
}

bool FileBytes(const Document& doc, std::string* text) {
  if (!doc.wide()) return true;
  std::u16string units;
  if (!doc.exact() || !NativeToWide(*text, &units)) return false;
  text->clear();
  text->reserve(2 * units.size() + 2);
  text->append("\xFF\xFE");
  for (const char16_t u : units) {
    text->push_back(static_cast<char>(u & 0xFF));
    text->push_back(static_cast<char>(u >> 8));
  }
  return true;
}

std::size_t CopyValue(std::string_view text, char* buffer, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

std::size_t CopyList(const std::vector<std::string_view>& names, char* buffer, std::size_t size) {
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  std::size_t total = 0;
  for (std::string_view n : names)
    if (const std::string_view item = ListItem(n); !item.empty()) total += item.size() + 1;
  const bool whole = total + 2 <= size;
  const std::size_t limit = whole ? total : size - 2;
  std::size_t at = 0;
  for (std::string_view name : names) {
    if (at >= limit) break;
    const std::string_view n = ListItem(name);
    if (n.empty()) continue;
    const std::size_t take = n.size() < limit - at ? n.size() : limit - at;
    std::memcpy(buffer + at, n.data(), take);
    at += take;
    if (at < limit) buffer[at++] = '\0';
  }
  buffer[at] = '\0';
  if (!whole || total == 0) buffer[at + 1] = '\0';
  return at;
}

std::string_view ListItem(std::string_view name) {
  return name.substr(0, name.find('\0'));
}

std::vector<std::string_view> KeyNames(const Document& doc, std::string_view section) {
  std::vector<std::string_view> names;
  if (const std::optional<Section> s = doc.FindSection(section)) {
    names.reserve(s->end_entry - s->first_entry);
    for (std::size_t i = s->first_entry; i < s->end_entry; ++i)
      if (const Entry e = doc.entry(i); !e.key.empty()) names.push_back(e.key);
  }
  return names;
}

std::vector<std::string_view> SectionNames(const Document& doc) {
  std::vector<std::string_view> names;
  names.reserve(doc.section_count());
  for (std::size_t i = 1; i < doc.section_count(); ++i)
    if (const Section s = doc.section(i); !s.name.empty()) names.push_back(s.name);
  return names;
}

std::vector<std::string> SectionLines(const Document& doc, std::string_view section) {
  std::vector<std::string> lines;
  const std::optional<Section> s = doc.FindSection(section);
  if (!s) return lines;
  const std::string_view all(doc.content());
  for (std::size_t at = LineEnd(all, TextEnd(all, s->begin)); at < s->end;) {
    const std::size_t text_end = TextEnd(all, at);
    std::string_view line = all.substr(at, text_end - at);
    at = LineEnd(all, text_end);
    line = Trim(line.substr(0, line.find('\0')));
    if (line.empty() || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      lines.emplace_back(line);
      continue;
    }
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    std::string& text = lines.emplace_back();
    text.reserve(key.size() + 1 + value.size());
    text.append(key).append(1, '=').append(value);
  }
  return lines;
}

bool IsWritableSection(std::string_view section) {
  const std::string_view t = Trim(section);
  return !t.empty() && !HasLineBreak(section) && t.find(']') == std::string_view::npos;
}

bool IsWritableKey(std::string_view key) {
  const std::string_view t = Trim(key);
  return !t.empty() && !HasLineBreak(key) && t.find('=') == std::string_view::npos &&
         t.front() != '[' && t.front() != ';';
}

bool IsWritableValue(std::string_view value) {
  return !HasLineBreak(value);
}

Edit SetValue(const Document& doc, std::string_view section, std::string_view key,
              std::string_view value, std::string* out) {
  if (!IsWritableSection(section) || !IsWritableKey(key) || !IsWritableValue(value))
    return Edit::kRefused;
  const std::string_view eol = doc.LineEnding();
  std::string line;
  line.append(Trim(key)).append("=").append(value).append(eol);

  const std::optional<Section> s = doc.FindSection(section);
  if (!s) {
    std::string lines;
    lines.append("[").append(Trim(section)).append("]").append(eol).append(line);
    *out = InsertLines(doc, doc.content().size(), lines);
    return Edit::kChanged;
  }
  const std::optional<Entry> e = doc.FindEntry(*s, key);
  if (!e) {
    *out = InsertLines(doc, s->insert_at, line);
    return Edit::kChanged;
  }
  if (Holds(doc, *e, value)) return Edit::kUnchanged;
  const std::string& c = doc.content();
  const Replaced r = ValueSpan(*e, value);
  out->clear();
  out->reserve(c.size() + value.size());
  out->append(c, 0, r.begin).append(value).append(c, r.end, std::string::npos);
  return Edit::kChanged;
}

Edit AddValue(const Document& doc, std::string_view section, std::string_view key,
              std::string_view value, std::string* out) {
  const std::optional<Entry> e = doc.FindEntry(section, key);
  if (e && !e->value.empty() && IsWritableValue(value)) return Edit::kUnchanged;
  return SetValue(doc, section, key, value, out);
}

Edit DeleteKey(const Document& doc, std::string_view section, std::string_view key,
               std::string* out) {
  const std::optional<Entry> e = doc.FindEntry(section, key);
  if (!e) return Edit::kUnchanged;
  const std::string& c = doc.content();
  out->assign(c, 0, e->line_begin).append(c, e->line_end, std::string::npos);
  return Edit::kChanged;
}

Edit DeleteSection(const Document& doc, std::string_view section, std::string* out) {
  const std::optional<Section> s = doc.FindSection(section);
  if (!s) return Edit::kUnchanged;
  const std::string& c = doc.content();
  out->assign(c, 0, s->begin).append(c, s->end, std::string::npos);
  return Edit::kChanged;
}

Edit SetValues(const Document& doc, std::string_view section, const std::vector<Pair>& pairs,
               bool keep_values, std::string* out) {
  if (!IsWritableSection(section)) return Edit::kRefused;
  for (const Pair& p : pairs)
    if (!IsWritableKey(p.key) || !IsWritableValue(p.value)) return Edit::kRefused;
  const std::optional<Section> s = doc.FindSection(section);
  const std::string_view eol = doc.LineEnding();

  // Splices into the original content, in the order of their offsets: values replaced
  // in the section's existing entries, then the new lines at the section's end.
  struct Splice {
    std::size_t begin, end;
    std::string_view text;
  };
  std::vector<Splice> splices;
  std::string lines;
  std::unordered_map<std::string_view, bool, NameHash, NameEqual> seen;
  for (const Pair& p : pairs) {
    const std::string_view key = Trim(p.key);
    const bool first = seen.emplace(key, true).second;
    if (!first && keep_values) continue;  // the first of them is the one kept
    const std::optional<Entry> e = first && s ? doc.FindEntry(*s, key) : std::nullopt;
    if (e) {
      if ((keep_values && !e->value.empty()) || Holds(doc, *e, p.value)) continue;
      const Replaced r = ValueSpan(*e, p.value);
      splices.push_back({r.begin, r.end, p.value});
      continue;
    }
    lines.append(key).append("=").append(p.value).append(eol);
  }
  if (splices.empty() && lines.empty()) return Edit::kUnchanged;

  const std::string& c = doc.content();
  std::string header;
  if (!s && !lines.empty()) header.append("[").append(Trim(section)).append("]").append(eol);
  const std::size_t at = s ? s->insert_at : c.size();
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  out->clear();
  out->reserve(c.size() + header.size() + lines.size() + 2);
  std::size_t copied = 0;
  for (const Splice& sp : splices) {
    out->append(c, copied, sp.begin - copied).append(sp.text);
    copied = sp.end;
  }
  if (!lines.empty()) {
    out->append(c, copied, at - copied);
    copied = at;
    if (NeedsEndingBefore(doc, at)) out->append(eol);
    out->append(header).append(lines);
  }
  out->append(c, copied, std::string::npos);
  return Edit::kChanged;
}

Edit MoveSection(const Document& doc, std::string_view source, std::string_view target,
                 std::string* out, Moved* moved) {
  moved->keys.clear();
  const std::optional<Section> s = doc.FindSection(source);
  if (!s || NameEqual{}(Trim(source), Trim(target))) return Edit::kUnchanged;
  const std::string& c = doc.content();
  std::vector<Pair> pairs;
  for (std::size_t i = s->first_entry; i < s->end_entry; ++i) {
    const Entry e = doc.entry(i);
    // Entries without a key name or with an empty value are nothing a store can read.
    if (e.key.empty() || e.value.empty()) continue;
    pairs.push_back({e.key, std::string_view(c).substr(e.raw_begin, e.raw_end - e.raw_begin)});
  }
  if (pairs.empty()) return Edit::kUnchanged;

  std::string copied;
  const Edit written = SetValues(doc, target, pairs, false, &copied);
  if (written == Edit::kRefused) return Edit::kRefused;
  if (written == Edit::kUnchanged) copied = c;
  // The source is still the first section of its name: the target is another one.
  const Edit removed = DeleteSection(Document(std::move(copied)), source, out);
  if (removed != Edit::kChanged) return Edit::kRefused;  // cannot happen: it was there
  for (const Pair& p : pairs) moved->keys.emplace_back(p.key);
  return Edit::kChanged;
}

}  // namespace cslib::port::ini
