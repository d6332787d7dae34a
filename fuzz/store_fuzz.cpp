// Fuzzes the cross-instance store over a real Windows directory: the database file is
// the input's file part, then a script of string, typed and byte operations, deletions,
// section moves and retrieve-or-store. Each result code is checked against what the
// file holds afterwards, read with the INI parser straight from disk.
#include <cslib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "port/common/ini.h"
#include "port/native_text.h"

namespace ini = cslib::port::ini;
using cslib_fuzz::Op;

namespace {

std::string g_dir;
std::string DatabasePath() {
  return g_dir + "/QZFMRC15.INI";
}

// What a read of key in section gives now, from the file itself; null when missing.
struct FileView {
  std::unique_ptr<ini::Document> doc;
  FileView() : doc(new ini::Document(cslib_fuzz::ReadWholeFile(DatabasePath()))) {}
  std::optional<ini::Entry> Find(std::string_view section, std::string_view key) const {
    return doc->FindEntry(section, key);
  }
  std::string Value(std::string_view section, std::string_view key) const {
    const std::optional<ini::Entry> e = Find(section, key);
    return e ? std::string(e->value) : std::string();
  }
};

// The store's hex reading: ASCII upper case folded, then the low seven bits; control
// characters are blanks, ';' ends the text, other non-digits separate.
void Decode(std::string_view text, unsigned short size, std::vector<unsigned char>* out,
            unsigned short* count) {
  bool high = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    c &= 0x7F;
    if (c == ';') break;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0 || *count >= size) continue;
    if (high) {
      (*out)[*count] = static_cast<unsigned char>(digit << 4);
    } else {
      (*out)[*count] = static_cast<unsigned char>((*out)[*count] | digit);
      ++*count;
    }
    high = !high;
  }
}

std::string Hex(const void* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = static_cast<const unsigned char*>(data)[i];
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

bool UsableKey(const std::string& key) {
  return !key.empty() && key.size() <= 256 && std::strlen(key.c_str()) == key.size();
}
bool Writable(const std::string& key, const std::string& value) {
  return UsableKey(key) && ini::IsWritableKey(key) && ini::IsWritableValue(value) &&
         std::strlen(value.c_str()) == value.size();
}

// A file kept in UTF-16LE takes a write only when its whole new text goes back into
// UTF-16: a wide file that is not exact (an odd byte, a lone surrogate) or a section,
// key or value that is not valid text refuses the write. Says whether r is such a
// refusal of a write that had `before` as the file, checking that it was due and that
// the file is as it was.
bool RefusedWide(CISErr r, const std::string& before, std::initializer_list<std::string_view> texts) {
  if (r != CISErrFailed) return false;
  const ini::Document doc(before);
  FUZZ_CHECK(doc.wide());
  bool writable = doc.exact();
  std::u16string units;
  for (const std::string_view t : texts) writable = writable && cslib::port::NativeToWide(t, &units);
  FUZZ_CHECK(!writable);
  FUZZ_CHECK(cslib_fuzz::ReadWholeFile(DatabasePath()) == before);
  return true;
}

class Session {
 public:
  explicit Session(std::string section) : section_(std::move(section)) { Open(); }

  void Run(const Op& op) {
    const std::string& key = op.Field(0);
    switch (op.code) {
      case 'C':  // C section: bind another section
        if (op.Field(0).empty() || op.Field(0).size() > 193 ||
            !ini::IsWritableSection(op.Field(0)) ||
            std::strlen(op.Field(0).c_str()) != op.Field(0).size())
          break;
        section_ = op.Field(0);
        Open();
        break;
      case 'S':  // S key|value
        StoreStr(key, op.Field(1));
        break;
      case 'R':  // R key|size
        RetrieveStr(key, static_cast<unsigned short>(op.Number(1, 0xFFFF)));
        break;
      case 'O':  // O key|size|default
        RetrieveOrStore(key, static_cast<unsigned short>(op.Number(1, 0xFFFF)), op.Field(2));
        break;
      case 'B':  // B key|bytes: stored, then read back
        Bytes(key, op.Field(1));
        break;
      case 'G':  // G key|size: the lenient decoding of whatever the file holds
        Decoding(key, static_cast<unsigned short>(op.Number(1, 4096)));
        break;
      case 'W':  // W key|number: byte, word and double word
        Typed(key, op.Number(1, 0xFFFFFFFFul));
        break;
      case 'D':  // D key
        Delete(key);
        break;
      case 'X':  // X section
        DeleteSection(op.Field(0));
        break;
      case 'M':  // M source|target
        Move(op.Field(0), op.Field(1));
        break;
      default:
        break;
    }
  }

 private:
  void Open() {
    CISErr r = CISErrFailed;
    store_.reset(new CrossInstanceStore(r, section_.c_str(), CISTypeMachine, ""));
    FUZZ_CHECK(r == CISOk);
  }

  void StoreStr(const std::string& key, const std::string& value) {
    const std::string before = cslib_fuzz::ReadWholeFile(DatabasePath());
    const CISErr r = store_->StoreStr(key.c_str(), value.c_str());
    const std::string k(key.c_str()), v(value.c_str());  // what the call sees
    if (!Writable(k, v) || k.size() > 256) {
      FUZZ_CHECK(r == CISErrFailed);
      FUZZ_CHECK(cslib_fuzz::ReadWholeFile(DatabasePath()) == before);
      return;
    }
    if (RefusedWide(r, before, {section_, k, v})) return;
    FUZZ_CHECK(r == CISOk);
    FileView file;
    FUZZ_CHECK(file.Find(section_, k).has_value());
    std::string_view t = ini::Trim(v);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
      t = t.substr(1, t.size() - 2);
    FUZZ_CHECK(file.Value(section_, k) == t);
  }

  void RetrieveStr(const std::string& key, unsigned short size) {
    std::vector<char> buffer(size + 1u, '\x7f');
    const CISErr r = store_->RetrieveStr(key.c_str(), buffer.data(), size);
    const std::string k(key.c_str());
    const std::string value = k.size() <= 256 ? FileView().Value(section_, k) : std::string();
    if (value.empty() || size == 0) {
      FUZZ_CHECK(r == CISErrNotFound);
      return;
    }
    if (size == 1) {
      FUZZ_CHECK(buffer[0] == 0);  // no room for a character
      return;
    }
    FUZZ_CHECK(r == CISOk);
    const std::size_t n = std::min<std::size_t>(value.size(), size - 1u);
    FUZZ_CHECK(std::string(buffer.data(), std::strlen(buffer.data())) == value.substr(0, n));
  }

  void RetrieveOrStore(const std::string& key, unsigned short size, const std::string& def) {
    const std::string k(key.c_str()), d(def.c_str());
    if (!Writable(k, d) || d.empty() || size == 0) return;
    const std::string bytes = cslib_fuzz::ReadWholeFile(DatabasePath());
    const std::string before = FileView().Value(section_, k);
    std::vector<char> buffer(size + 1u, '\x7f');
    const CISErr r = store_->RetrieveOrStoreStr(k.c_str(), buffer.data(), size, d.c_str());
    if (before.empty() && RefusedWide(r, bytes, {section_, k, d})) return;
    FileView file;
    if (!before.empty()) {
      // An existing value is read, never replaced, whatever room the caller gave.
      FUZZ_CHECK(file.Value(section_, k) == before);
      const std::size_t n = std::min<std::size_t>(before.size(), size - 1u);
      FUZZ_CHECK(std::string(buffer.data(), std::strlen(buffer.data())) == before.substr(0, n));
      return;
    }
    FUZZ_CHECK(file.Find(section_, k).has_value());
    const std::size_t n = std::min<std::size_t>(d.size(), size - 1u);
    FUZZ_CHECK(std::string(buffer.data(), std::strlen(buffer.data())) == d.substr(0, n));
    FUZZ_CHECK(r == (n < d.size() ? CISErrTruncated : CISOk));
  }

  void Bytes(const std::string& key, const std::string& data) {
    const std::string k(key.c_str());
    if (!Writable(k, "") || data.empty()) return;
    const auto count = static_cast<unsigned short>(data.size());
    const std::string before = cslib_fuzz::ReadWholeFile(DatabasePath());
    const CISErr r = store_->StoreGenericBytes(k.c_str(), data.data(), count);
    if (RefusedWide(r, before, {section_, k})) return;
    FUZZ_CHECK(r == CISOk);
    FUZZ_CHECK(FileView().Value(section_, k) == Hex(data.data(), data.size()));
    FUZZ_CHECK(store_->RetrieveSizeBytes(k.c_str()) == count);
    std::vector<unsigned char> out(count, 0xEE);
    unsigned short got = 0;
    FUZZ_CHECK(store_->RetrieveGenericBytes(k.c_str(), out.data(), count, &got, nullptr) == CISOk);
    FUZZ_CHECK(got == count);
    FUZZ_CHECK(std::memcmp(out.data(), data.data(), count) == 0);
  }

  void Decoding(const std::string& key, unsigned short size) {
    const std::string k(key.c_str());
    if (!UsableKey(k) || size == 0) return;
    const std::string text = FileView().Value(section_, k);
    std::vector<unsigned char> out(size, 0xEE), expected(size, 0xEE);
    unsigned short got = 99, want = 0;
    const CISErr r = store_->RetrieveGenericBytes(k.c_str(), out.data(), size, &got, nullptr);
    if (text.empty()) {
      FUZZ_CHECK(r == CISErrNotFound);
      return;
    }
    Decode(text, size, &expected, &want);
    FUZZ_CHECK(r == (text.size() > 2u * size ? CISErrTruncated : CISOk));
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(out == expected);
  }

  void Typed(const std::string& key, unsigned long number) {
    const std::string k(key.c_str());
    if (!Writable(k, "")) return;
    unsigned long dword = number;
    const std::string before = cslib_fuzz::ReadWholeFile(DatabasePath());
    const CISErr r = store_->StoreDWord(k.c_str(), dword);
    if (RefusedWide(r, before, {section_, k})) return;
    FUZZ_CHECK(r == CISOk);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
        static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)};
    FUZZ_CHECK(FileView().Value(section_, k) == Hex(bytes, 4));
    FUZZ_CHECK(store_->RetrieveDWord(k.c_str()) == number);
    // Narrower reads take the first bytes of the text.
    FUZZ_CHECK(store_->RetrieveWord(k.c_str()) == (number & 0xFFFF));
    FUZZ_CHECK(store_->RetrieveOneByte(k.c_str()) == (number & 0xFF));
    unsigned short word = static_cast<unsigned short>(number >> 3);
    FUZZ_CHECK(store_->StoreWord(k.c_str(), word) == CISOk);
    const unsigned char wordBytes[2] = {static_cast<unsigned char>(word),
                                        static_cast<unsigned char>(word >> 8)};
    FUZZ_CHECK(FileView().Value(section_, k) == Hex(wordBytes, 2));
    unsigned long fallback = 7;
    FUZZ_CHECK(store_->RetrieveOrStoreDWord(k.c_str(), fallback) == word);
  }

  void Delete(const std::string& key) {
    const std::string k(key.c_str());
    if (!UsableKey(k)) return;
    const std::string bytes = cslib_fuzz::ReadWholeFile(DatabasePath());
    FileView before;
    const std::optional<ini::Section> sb = before.doc->FindSection(section_);
    std::size_t had = 0;
    if (sb)
      for (std::size_t j = sb->first_entry; j < sb->end_entry; ++j)
        had += ini::NameEqual()(before.doc->entry(j).key, ini::Trim(k));
    const CISErr r = store_->Delete(k.c_str());
    if (RefusedWide(r, bytes, {})) return;
    FUZZ_CHECK(r == CISOk);
    FileView after;
    const std::optional<ini::Section> sa = after.doc->FindSection(section_);
    std::size_t has = 0;
    if (sa)
      for (std::size_t j = sa->first_entry; j < sa->end_entry; ++j)
        has += ini::NameEqual()(after.doc->entry(j).key, ini::Trim(k));
    FUZZ_CHECK(has == (had > 0 ? had - 1 : 0));
  }

  static std::size_t SectionsNamed(const ini::Document& doc, std::string_view name) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < doc.section_count(); ++i)
      if (const ini::Section s = doc.section(i);
          !s.name.empty() && ini::NameEqual()(s.name, ini::Trim(name)))
        ++n;
    return n;
  }

  void DeleteSection(const std::string& section) {
    const std::string s(section.c_str());
    if (s.empty() || s.size() > 256) return;
    const std::string bytes = cslib_fuzz::ReadWholeFile(DatabasePath());
    const std::size_t had = SectionsNamed(*FileView().doc, s);
    const CISErr r = store_->DeleteSection(s.c_str());
    if (RefusedWide(r, bytes, {})) return;
    FUZZ_CHECK(r == CISOk);
    FUZZ_CHECK(SectionsNamed(*FileView().doc, s) == (had > 0 ? had - 1 : 0));
  }

  void Move(const std::string& source, const std::string& target) {
    const std::string s(source.c_str()), t(target.c_str());
    if (!ini::IsWritableSection(s) || !ini::IsWritableSection(t) || s.size() > 193 ||
        t.size() > 193)
      return;
    FileView before;
    const std::optional<ini::Section> src = before.doc->FindSection(s);
    std::vector<std::pair<std::string, std::string>> entries;  // key, value as read
    if (src) {
      for (std::size_t j = src->first_entry; j < src->end_entry; ++j) {
        const ini::Entry e = before.doc->entry(j);
        const std::optional<ini::Entry> first = before.doc->FindEntry(*src, e.key);
        if (first && first->line_begin == e.line_begin && !e.value.empty())
          entries.emplace_back(e.key, e.value);
      }
    }
    const CISErr r = store_->MoveSection(s.c_str(), t.c_str());
    FileView after;
    if (ini::NameEqual()(ini::Trim(s), ini::Trim(t))) {
      FUZZ_CHECK(r == CISOk);
      return;
    }
    if (r != CISOk) {
      // A failed move deletes nothing: the source reads as it did.
      for (const auto& [key, value] : entries) FUZZ_CHECK(after.Value(s, key) == value);
      return;
    }
    // A missing source, or one without a single key line, is refused.
    FUZZ_CHECK(src.has_value() && !ini::KeyNames(*before.doc, s).empty());
    // Every readable entry arrived whole; the source's first section is gone.
    for (const auto& [key, value] : entries) FUZZ_CHECK(after.Value(t, key) == value);
    FUZZ_CHECK(SectionsNamed(*after.doc, s) + 1 == SectionsNamed(*before.doc, s));
  }

  std::string section_;
  std::unique_ptr<CrossInstanceStore> store_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = cslib_fuzz::MakeWindowsDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cslib_fuzz::Script script = cslib_fuzz::ReadScript(data, size, 24);
  cslib_fuzz::EmptyDirectory(g_dir);
  cslib_fuzz::WriteWholeFile(DatabasePath(), script.file);
  Session session("Fuzz");
  for (const Op& op : script.ops) session.Run(op);
  return 0;
}
