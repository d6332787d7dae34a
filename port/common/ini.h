// The INI format as the profile functions understand it: a parsed, indexed view of a
// file's bytes for reading, and edits that rewrite only the line or section they
// address and keep every other byte. Pure logic, no file access: port/posix/profile.cpp
// brings the files, locks and caching.
#ifndef CSLIB_PORT_INI_H
#define CSLIB_PORT_INI_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace cslib::port::ini {

// ASCII case-insensitive hashing and equality for name look-ups.
struct NameHash {
  std::size_t operator()(std::string_view s) const noexcept;
};
struct NameEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// Blanks and tabs removed from both ends.
std::string_view Trim(std::string_view s);

// One `key=value` line, as the document gives it (worked out from the line each time:
// the document keeps only a few offsets a line). Offsets are into the document's
// content; views stay valid while the document lives.
struct Entry {
  std::string_view key;    // trimmed
  std::string_view value;  // trimmed, cut at a zero byte, one pair of quotes removed
  std::size_t line_begin;  // first byte of the line
  std::size_t line_end;    // one past the line's ending (or the end of the file)
  std::size_t raw_begin;   // the value's text as written, blanks excluded, quotes included
  std::size_t raw_end;
  std::size_t text_begin;  // everything after the '=' up to the line's ending
  std::size_t text_end;
};

struct Section {
  std::string_view name;    // trimmed; empty for the lines before the first header
  std::size_t begin;        // first byte of the header line
  std::size_t end;          // first byte of the next header line, or the file's end
  std::size_t insert_at;    // one past the last non-blank line of the section
  std::size_t first_entry;  // the section's entries: Document::entry(first_entry) up to
  std::size_t end_entry;    // but not including end_entry, in file order, duplicates too
};

// A file's content, parsed once. Its first few look-ups search in order; later ones use
// name tables built then, and cost the same whatever the file's size. The parsed form
// takes about 8 bytes an entry, 12 a section and 5 a name beside the content (files
// over 4 GiB are not parsed: see kMaxContent). Safe to read from several threads.
//
// Content that starts with the UTF-16LE byte-order mark is a wide file, as the wide
// profile functions of Windows write it: the document holds its text in the library's
// own encoding (port/native_text.h), without the mark, and everything below works on
// that text. FileBytes turns an edit's result back into the file's encoding.
class Document {
 public:
  static constexpr std::size_t kMaxContent = 0xFFFFFFFFu;

  // Content over kMaxContent bytes is taken as empty. May throw bad_alloc.
  explicit Document(std::string content);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const std::string& content() const { return content_; }
  // Whether the file is UTF-16LE (content() then holds its converted text).
  bool wide() const { return wide_; }
  // Whether content() stands for every byte of the file exactly, so that an edit of it
  // can be written back: false for a wide file with an odd byte, a lone surrogate or a
  // character the library's encoding lacks (content() then holds stand-ins).
  bool exact() const { return exact_; }
  // Where the lines start: past a byte-order mark, else 0.
  std::size_t body_begin() const { return body_begin_; }
  // The first section of that name (case-insensitive, blanks around ignored).
  std::optional<Section> FindSection(std::string_view name) const;
  // The first entry of that key in the section. An empty key (once trimmed) names no
  // entry, so a line like `=note` is never read, replaced or removed by name.
  std::optional<Entry> FindEntry(const Section& section, std::string_view key) const;
  // The first entry of that key in the first section of that name.
  std::optional<Entry> FindEntry(std::string_view section, std::string_view key) const;
  // Sections in file order; section 0 holds the lines before the first header.
  std::size_t section_count() const { return sections_.size(); }
  Section section(std::size_t i) const;
  Entry entry(std::size_t i) const;
  // The line ending new lines take: the first one the file uses, else the one a new
  // file takes on this system (port/native_text.h).
  std::string_view LineEnding() const { return eol_; }

 private:
  struct SectionRec {
    std::uint32_t begin, insert_at, first_entry;
  };
  struct EntryRec {
    std::uint32_t line_begin, text_end;  // the section is the one whose range holds it
  };
  // Open-addressed tables of record numbers plus one (0: empty), first name wins.
  using Table = std::vector<std::uint32_t>;

  std::string_view SectionName(std::size_t i) const;
  std::string_view EntryKey(const EntryRec& e) const;
  // Whether the entry's key is name, a trimmed, non-empty name.
  bool KeyIs(const EntryRec& e, std::string_view name) const;
  std::size_t Slot(std::size_t hash, const Table& table) const;
  // Fills the name tables. May throw bad_alloc.
  void Index(Table* section_table, Table* entry_table) const;
  // Whether the look-ups may use the name tables, building them now when the document
  // has been searched often enough to pay for them. False while the first
  // kLookupsInOrder look-ups search in order, or while memory for the tables is short.
  bool Indexed() const noexcept;
  static constexpr unsigned kLookupsInOrder = 8;

  std::string content_;
  std::size_t body_begin_ = 0;
  std::vector<SectionRec> sections_;
  std::vector<EntryRec> entries_;
  mutable std::mutex index_mutex_;
  mutable std::atomic<bool> indexed_{false};
  mutable std::atomic<unsigned> lookups_{0};
  mutable Table section_table_, entry_table_;  // set once, under index_mutex_
  std::string_view eol_;
  bool wide_ = false;
  bool exact_ = true;
};

// Puts text made by an edit of doc into the encoding of doc's file: UTF-16LE with its
// byte-order mark for a wide file, else as it is. False, *text unspecified, when that
// would not keep the file's other text (doc is not exact) or the text holds something
// the file's encoding cannot (invalid in the library's encoding). May throw bad_alloc.
bool FileBytes(const Document& doc, std::string* text);

// Copies text into a caller's buffer the way the profile reads do: at most size - 1
// characters and a terminator; returns the number of characters copied (0 for size 0,
// nothing written then).
std::size_t CopyValue(std::string_view text, char* buffer, std::size_t size);

// Copies a list of names, each ended by a zero byte, plus one more zero byte. When the
// list (without its final zero) needs more than size - 2 bytes it is cut to its first
// size - 2 bytes, two zero bytes follow, and size - 2 is returned. Size below 2: 0.
// Each name is listed as ListItem gives it; one that comes out empty is left out.
std::size_t CopyList(const std::vector<std::string_view>& names, char* buffer, std::size_t size);

// A name as a list holds it: up to its first zero byte, which would otherwise end the
// item early and, at its start, the whole list.
std::string_view ListItem(std::string_view name);

// The key names of the first section of that name (lines with `=`, comments excluded),
// and the named sections of the file, each in file order.
std::vector<std::string_view> KeyNames(const Document& doc, std::string_view section);
std::vector<std::string_view> SectionNames(const Document& doc);

// The lines of the first section of that name as a section listing gives them, in file
// order: `key=value` with blanks around the key and the value removed (quotes kept, the
// value ending at a zero byte), a line without `=` trimmed, blank lines and comments
// left out. Empty when the section is missing.
std::vector<std::string> SectionLines(const Document& doc, std::string_view section);

// Whether a name or value can be written and read back without damaging the file: no
// line break anywhere; a section name neither empty (once trimmed) nor holding `]`; a
// key neither empty (once trimmed) nor holding `=` nor starting with `[` or `;`.
bool IsWritableSection(std::string_view section);
bool IsWritableKey(std::string_view key);
bool IsWritableValue(std::string_view value);

enum class Edit { kChanged, kUnchanged, kRefused };

// Sets key=value in the first matching section: an existing key's value is replaced in
// place (the key keeps its spelling; a value with blanks at either end takes the whole
// text after the '=', so writing it again changes nothing), a new key goes after the
// section's last non-blank line, a new section goes at the end of the file (right after
// a byte-order mark that is all the file holds). kChanged puts the new content in out.
Edit SetValue(const Document& doc, std::string_view section, std::string_view key,
              std::string_view value, std::string* out);
// As SetValue, but leaves a key that already holds a non-empty value as it is.
Edit AddValue(const Document& doc, std::string_view section, std::string_view key,
              std::string_view value, std::string* out);
// Removes the first matching key line of the first matching section.
Edit DeleteKey(const Document& doc, std::string_view section, std::string_view key,
               std::string* out);
// Removes the first matching section: its header and every line up to the next header.
Edit DeleteSection(const Document& doc, std::string_view section, std::string* out);

// Sets several keys of one section in one edit. A key named twice (in any case) sets
// its first entry once and each later pair becomes a line of its own, so every pair is
// in the file and reads give the first, as they did where the pairs came from. With
// keep_values each key is added as AddValue adds it (a non-empty value stays, a key
// named twice is written once). kRefused, nothing done, when any name or value could
// not be written.
struct Pair {
  std::string_view key;
  std::string_view value;
};
Edit SetValues(const Document& doc, std::string_view section, const std::vector<Pair>& pairs,
               bool keep_values, std::string* out);

// What MoveSection found in the source section.
struct Moved {
  std::vector<std::string> keys;  // the keys carried, in file order, duplicates included
};
// Carries every non-empty entry of the first section named source into target (each
// value exactly as written, quotes included, so it reads back the same) and removes the
// source section, in one edit. kUnchanged (keys empty) when the source is missing or
// has no non-empty entry, or the names address one section; kRefused, nothing done,
// when the target name or a key could not be written.
Edit MoveSection(const Document& doc, std::string_view source, std::string_view target,
                 std::string* out, Moved* moved);

}  // namespace cslib::port::ini

#endif  // CSLIB_PORT_INI_H
