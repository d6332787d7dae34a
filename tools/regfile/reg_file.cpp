// Registration files: parsing a file into checked changes, writing key and value lines
// that read back to the same names and bytes, and applying changes to the registry store
// through CISReg. The limits are the store's own, so a parse that succeeds is a file the
// store takes whole.
#include "tools/regfile/reg_file.h"

#include <cslib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "tools/bytes_text.h"

namespace csctl::regfile {
namespace {

struct Root {
  const char* name;
  const char* shortName;
};
constexpr Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_USERS", "HKU"},
    {"HKEY_CLASSES_ROOT", "HKCR"},
};

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// UTF-16 code units of 8-bit text: UTF-8 where it is valid, any other byte as Latin-1.
std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Sequence(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    if (n > 1) {
      cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += n ? n : 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// UTF-8 of UTF-16 code units; false for a lone surrogate.
bool FromUtf16(const std::u16string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

std::string Utf16Bytes(const std::u16string& text) {
  std::string out;
  out.reserve(2 * text.size());
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Text of a name or string for the file: UTF-8 in version 5.00 (the file is UTF-16), the
// stored bytes in REGEDIT4.
std::string FileText(std::string_view text, bool unicode) {
  if (!unicode) return std::string(text);
  std::string out;
  if (!FromUtf16(ToUtf16(text), &out)) out.clear();  // ToUtf16 makes no lone surrogate
  return out;
}

// A quoted text with the escapes the parser reads back: '\\', '"' and the line breaks a
// line cannot hold. A text without line breaks is quoted as the Windows tools quote it.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// "hex(N):aa,bb,..." wrapped as the Windows tools wrap it: lines of at most 80 characters,
// continued with '\' and two blanks.
std::string HexValue(const std::string& prefix, std::string_view data, std::size_t nameLength) {
  std::string out = prefix;
  std::size_t column = nameLength + 1 + prefix.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    (void)std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(data[i]));
    out += byte;
    column += 2;
    if (i + 1 == data.size()) break;
    out += ',';
    ++column;
    if (column > 76) {
      out += "\\\r\n  ";
      column = 2;
    }
  }
  return out;
}

// Reads a quoted text starting at s[*i] == '"'; *i ends after the closing quote.
bool ReadQuoted(std::string_view s, std::size_t* i, std::string* out) {
  out->clear();
  for (++*i; *i < s.size(); ++*i) {
    const char c = s[*i];
    if (c == '"') {
      ++*i;
      return true;
    }
    if (c == '\\') {
      if (++*i >= s.size()) return false;
      const char e = s[*i];
      if (e == '\\' || e == '"')
        *out += e;
      else if (e == 'n')
        *out += '\n';
      else if (e == 'r')
        *out += '\r';
      else if (e == '0')
        *out += '\0';
      else
        return false;
      continue;
    }
    *out += c;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexBytes(std::string_view s, std::string* out) {
  out->clear();
  std::size_t i = 0;
  const auto blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  blank();
  while (i < s.size()) {
    int value = 0, digits = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0 && digits < 2) {
      value = value * 16 + HexDigit(s[i]);
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    *out += static_cast<char>(value);
    blank();
    if (i == s.size()) break;
    if (s[i] != ',') return false;
    ++i;
    blank();
  }
  return true;
}

// 1 to 8 hex digits as a number; false for anything else.
bool ParseHexNumber(std::string_view digits, unsigned long* value) {
  if (digits.empty() || digits.size() > 8) return false;
  *value = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    *value = *value * 16 + static_cast<unsigned long>(d);
  }
  return true;
}

// A file's text as lines of UTF-8 (version 5.00 files come as UTF-16 from Windows).
std::string DecodeRegFile(std::string_view raw) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    if (raw.size() % 2 != 0) throw RegFileFault(1, "UTF-16 text of an odd length");
    std::u16string units;
    for (std::size_t i = 2; i < raw.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                     static_cast<unsigned char>(raw[i + 1]) << 8);
    std::string text;
    if (!FromUtf16(units, &text)) throw RegFileFault(1, "broken UTF-16 text");
    return text;
  }
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") return std::string(raw.substr(3));
  return std::string(raw);
}

// The stored form of a text item read from hex data: UTF-8 of the UTF-16 in a version
// 5.00 file, the bytes themselves in a REGEDIT4 file.
bool TextFromHex(const std::string& bytes, bool unicode, std::string* out) {
  if (!unicode) {
    *out = bytes;
    return true;
  }
  if (bytes.size() % 2 != 0) return false;
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  return FromUtf16(units, out);
}

// The key a key line names (after '[' and an optional '-', before ']'): the plain path,
// or the quoted form the writer uses for names with line breaks. Throws RegFileFault.
void ReadKeyName(std::string_view name, std::size_t line, RegChange* change) {
  std::string path(name);
  if (!name.empty() && name.front() == '"') {
    std::size_t i = 0;
    if (!ReadQuoted(name, &i, &path) || i != name.size())
      throw RegFileFault(line, "a quoted key name not closed by '\"' or with an unknown escape");
  }
  if (path.find('\0') != std::string::npos) throw RegFileFault(line, "a NUL in a key name");
  const std::size_t cut = path.find('\\');
  const char* root = RootName(std::string_view(path).substr(0, cut));
  if (!root)
    throw RegFileFault(line, "'" + path.substr(0, cut) + "' is not a root this store keeps");
  if (cut == std::string::npos || cut + 1 == path.size())
    throw RegFileFault(line, "'" + path + "' names no key below the root (ROOT\\path\\key)");
  change->key = path;
  change->root = root;
  change->levels.clear();
  for (std::size_t start = cut + 1;;) {
    const std::size_t end = path.find('\\', start);
    std::string level = path.substr(start, end - start);
    if (level.empty()) throw RegFileFault(line, "'" + path + "' holds an empty key name");
    if (level.size() > kMaxKeyLevel)
      throw RegFileFault(line, "a key name over " + std::to_string(kMaxKeyLevel) + " characters");
    change->levels.push_back(std::move(level));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (change->levels.size() > kMaxKeyLevels)
    throw RegFileFault(line,
                       "a key over " + std::to_string(kMaxKeyLevels) + " levels below its root");
}

// The types an import stores back through CISReg, which names no others.
bool KeptType(unsigned long type) {
  return type == kSz || type == kBinary || type == kDword || type == kMultiSz;
}

// The value after '=' of a value line into change (type and stored data).
void ReadValue(std::string_view v, bool unicode, std::size_t line, RegChange* c) {
  c->type = kSz;
  if (v == "-") {
    c->kind = RegChange::kDeleteValue;
    return;
  }
  if (!v.empty() && v.front() == '"') {
    std::size_t k = 0;
    if (!ReadQuoted(v, &k, &c->data) || k != v.size())
      throw RegFileFault(line, "a string value not closed by '\"' or with an unknown escape");
    return;
  }
  if (v.substr(0, 6) == "dword:") {
    unsigned long n = 0;
    if (!ParseHexNumber(v.substr(6), &n))
      throw RegFileFault(line, "dword: takes 1 to 8 hex digits");
    c->type = kDword;
    for (int b = 0; b < 4; ++b) c->data += static_cast<char>((n >> (8 * b)) & 0xFF);
    return;
  }
  if (v.substr(0, 3) != "hex")
    throw RegFileFault(line, "a value is \"text\", dword:, hex:, hex(N): or -");
  const std::size_t colon = v.find(':');
  c->type = kBinary;
  if (v.size() > 3 && v[3] == '(') {
    const std::size_t close = v.find(')');
    if (close == std::string_view::npos || colon != close + 1 ||
        !ParseHexNumber(v.substr(4, close - 4), &c->type))
      throw RegFileFault(line, "hex(N): takes a hex type number");
  } else if (colon != 3) {
    throw RegFileFault(line, "hex data starts hex: or hex(N):");
  }
  std::string bytes;
  if (!ParseHexBytes(v.substr(colon + 1), &bytes))
    throw RegFileFault(line, "hex data is two-digit hex bytes separated by ','");
  if (c->type == kSz || c->type == kMultiSz) {
    if (!TextFromHex(bytes, unicode, &c->data))
      throw RegFileFault(line, "the text in the hex data is not UTF-16");
  } else {
    c->data = std::move(bytes);
  }
  // A string in hex form ends in its terminator; the store adds its own.
  if (c->type == kSz && !c->data.empty() && c->data.back() == '\0') c->data.pop_back();
  if (c->type == kDword && c->data.size() != 4)
    throw RegFileFault(line, "a REG_DWORD holds 4 bytes");
  if (!KeptType(c->type))
    throw RegFileFault(line, "value type " + std::to_string(c->type) +
                                 " cannot be kept: this registry store keeps strings, dword:, "
                                 "hex: and hex(7): values");
}

// The store's key list of a change's levels; a list that cannot be made gives its code.
long MakeList(const std::vector<std::string>& levels, std::size_t count, CISStringList* list) {
  for (std::size_t i = 0; i < count; ++i)
    if (const CISStrErr added = list->Add(levels[i].c_str()); added != CISStrOk) return added;
  return CISStrOk;
}

// CISReg creates only the last level of a key: each level is created in turn as the
// last of a shorter list.
long CreateLevels(const RegChange& c, std::size_t count) {
  CISStringList list;
  for (std::size_t i = 0; i < count; ++i) {
    if (const CISStrErr added = list.Add(c.levels[i].c_str()); added != CISStrOk) return added;
    CISRegErr r = CISRegOk;
    CISReg level(&r, c.root.c_str(), &list);
    if (r == CISRegOk) r = level.Store(nullptr, CISsamNormal);
    if (r != CISRegOk) return r;
  }
  return CISRegOk;
}

// Deletes a key and, first, every key below it (the store deletes only a key without
// subkeys; a registration file's [-key] takes the whole tree).
long DeleteTree(const std::string& root, const std::vector<std::string>& levels) {
  CISStringList list;
  if (const long made = MakeList(levels, levels.size(), &list); made != CISStrOk) return made;
  CISRegErr r = CISRegOk;
  CISReg reg(&r, root.c_str(), &list);
  if (r != CISRegOk) return r;
  for (;;) {
    CISStringList names;
    r = reg.Retrieve(&names);
    // A full list (255 names) ends the listing early: those go first, then the rest. A
    // key gone meanwhile has nothing below it.
    if (r != CISRegOk && r != CISRegErrNotFound) return r;
    if (names.Count() == 0) break;
    for (unsigned i = 1; i <= names.Count(); ++i) {
      const char* n = names.Find(static_cast<unsigned char>(i));
      if (!n) return CISRegErrFailed;
      std::vector<std::string> child = levels;
      child.emplace_back(n);
      if (const long gone = DeleteTree(root, child); gone != CISRegOk) return gone;
    }
  }
  return reg.Delete(root.c_str(), &list, CISsamNormal);
}

// A level as one that compares as the store compares names.
std::string FoldedLevel(std::string_view level) {
  std::string out(level);
  for (char& ch : out) ch = Upper(ch);
  return out;
}

}  // namespace

const char* RootName(std::string_view name) {
  for (const Root& r : kRoots)
    if (SameName(name, r.name) || SameName(name, r.shortName)) return r.name;
  return nullptr;
}

std::string ValueSizeFault(unsigned long type, std::size_t size) {
  if (type == kSz && size > kMaxStringChars)
    return "a string value over " + std::to_string(kMaxStringChars) + " characters";
  if (type != kSz && size > kMaxValueBytes)
    return "a value over " + std::to_string(kMaxValueBytes) + " bytes";
  return "";
}

std::string ValueFault(unsigned long type, std::string_view data) {
  if (type == kSz && data.find('\0') != std::string_view::npos) return "a NUL in a string value";
  return ValueSizeFault(type, data.size());
}

std::string ValueNameFault(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "a NUL in a value name";
  if (name.size() > kMaxValueName)
    return "a value name over " + std::to_string(kMaxValueName) + " characters";
  return "";
}

std::vector<RegChange> ParseRegFile(std::string_view raw) {
  const std::string text = DecodeRegFile(raw);
  std::vector<RegChange> changes;
  bool unicode = false, headerSeen = false, deleting = false;
  RegChange current;  // the key the last key line named
  std::size_t number = 0, start = 0;
  while (start < text.size()) {
    // A logical line: physical lines joined where one ends in '\' (hex data goes on).
    const std::size_t first = number + 1;
    std::string line;
    for (;;) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view part(text.data() + start, end - start);
      start = end + 1;
      ++number;
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      if (!line.empty())
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
          part.remove_prefix(1);
      line += part;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (line.empty() || line.back() != '\\' || line.find("=hex") == std::string::npos ||
          start >= text.size())
        break;
      line.pop_back();
    }
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (t.empty() || t.front() == ';') continue;
    if (!headerSeen) {
      if (t == kHeader5)
        unicode = true;
      else if (t != kHeader4)
        throw RegFileFault(first, "not a registration file: the first line is neither \"" +
                                      std::string(kHeader5) + "\" nor \"" + std::string(kHeader4) +
                                      "\"");
      headerSeen = true;
      continue;
    }
    if (t.front() == '[') {
      if (t.size() < 2 || t.back() != ']') throw RegFileFault(first, "a key line without ']'");
      std::string_view name = t.substr(1, t.size() - 2);
      deleting = !name.empty() && name.front() == '-';
      if (deleting) name.remove_prefix(1);
      current = RegChange{};
      ReadKeyName(name, first, &current);
      current.kind = deleting ? RegChange::kDeleteKey : RegChange::kCreateKey;
      current.line = first;
      changes.push_back(current);
      continue;
    }
    if (current.key.empty()) throw RegFileFault(first, "a value before the first key");
    if (deleting) throw RegFileFault(first, "a value under a key being deleted");
    RegChange c = current;
    c.kind = RegChange::kSetValue;
    c.line = first;
    std::size_t i = 0;
    if (t.front() == '@') {
      i = 1;
    } else if (t.front() != '"' || !ReadQuoted(t, &i, &c.name)) {
      throw RegFileFault(first, "neither a key, a value (\"name\"=... or @=...) nor a comment");
    }
    if (const std::string fault = ValueNameFault(c.name); !fault.empty())
      throw RegFileFault(first, fault);
    while (i < t.size() && t[i] == ' ') ++i;
    if (i >= t.size() || t[i] != '=') throw RegFileFault(first, "no '=' after the value name");
    ++i;
    while (i < t.size() && t[i] == ' ') ++i;
    ReadValue(t.substr(i), unicode, first, &c);
    if (c.kind == RegChange::kSetValue)
      if (const std::string fault = ValueFault(c.type, c.data); !fault.empty())
        throw RegFileFault(first, fault);
    changes.push_back(std::move(c));
  }
  if (!headerSeen) throw RegFileFault(number == 0 ? 1 : number, "an empty file");
  return changes;
}

std::string FileHeader(bool unicode) {
  return std::string(unicode ? kHeader5 : kHeader4) + "\r\n\r\n";
}

std::string KeyLine(std::string_view key, bool unicode) {
  const std::string name = FileText(key, unicode);
  if (name.find_first_of("\r\n") == std::string::npos) return "[" + name + "]\r\n";
  return "[" + Quoted(name) + "]\r\n";
}

std::string ValueLine(std::string_view name, unsigned long type, std::string_view data,
                      bool unicode) {
  const std::string left = name.empty() ? "@" : Quoted(FileText(name, unicode));
  const bool terminated = !data.empty() && data.back() == '\0';
  const std::string_view text = terminated ? data.substr(0, data.size() - 1) : data;
  if (type == kSz && terminated &&
      text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos)
    return left + "=" + Quoted(FileText(text, unicode));
  if (type == kDword && data.size() == 4) {
    unsigned long v = 0;
    for (std::size_t b = 4; b-- > 0;) v = v << 8 | static_cast<unsigned char>(data[b]);
    char shown[16];
    (void)std::snprintf(shown, sizeof shown, "dword:%08lx", v);
    return left + "=" + shown;
  }
  if (type == kBinary) return left + "=" + HexValue("hex:", data, left.size());
  // Text types in hex: UTF-16 in version 5.00, the stored bytes in REGEDIT4.
  const bool textType = type == kSz || type == kExpandSz || type == kMultiSz;
  return left + "=" +
         HexValue("hex(" + std::to_string(type) + "):",
                  textType && unicode ? Utf16Bytes(ToUtf16(data)) : std::string(data), left.size());
}

std::string WrittenLevelFault(std::string_view level, bool unicode) {
  if (FileText(level, unicode).size() <= kMaxKeyLevel) return "";
  return "a key name over " + std::to_string(kMaxKeyLevel) + " characters" +
         (unicode ? " as UTF-8" : "");
}

std::string WrittenValueFault(std::string_view name, unsigned long type, std::string_view data,
                              bool unicode) {
  const std::string inFile = unicode ? " as UTF-8" : "";
  if (FileText(name, unicode).size() > kMaxValueName)
    return "a value name over " + std::to_string(kMaxValueName) + " characters" + inFile;
  // What the parser refuses would make a file that restores nothing at all.
  if (!KeptType(type)) return "a value of type " + std::to_string(type);
  if (type == kDword && data.size() != 4)
    return "a REG_DWORD of " + std::to_string(data.size()) + " bytes";
  const bool terminated = !data.empty() && data.back() == '\0';
  if (type == kSz) data = terminated ? data.substr(0, data.size() - 1) : data;
  if (type == kSz && data.find('\0') != std::string_view::npos) return "a NUL inside a string";
  const std::size_t size =
      type == kSz || type == kMultiSz ? FileText(data, unicode).size() : data.size();
  const std::string fault = ValueSizeFault(type, size);
  return fault.empty() || (type != kSz && type != kMultiSz) ? fault : fault + inFile;
}

std::string FileBytes(std::string_view text, bool unicode) {
  if (!unicode) return std::string(text);
  return Utf16Bytes(u"\xFEFF" + ToUtf16(text));
}

bool KeyThere(const RegChange& change) {
  CISStringList list;
  if (MakeList(change.levels, change.levels.size(), &list) != CISStrOk) return false;
  return CISReg::KeyExists(change.root.c_str(), &list) == 1;
}

long ApplyRegChange(const RegChange& c) {
  switch (c.kind) {
    case RegChange::kCreateKey:
      return KeyThere(c) ? long{CISRegOk} : CreateLevels(c, c.levels.size());
    case RegChange::kDeleteKey:
      return KeyThere(c) ? DeleteTree(c.root, c.levels) : long{CISRegOk};
    case RegChange::kDeleteValue:
    case RegChange::kSetValue:
      break;
  }
  const bool there = KeyThere(c);
  // A value to delete from a key that is not there is gone already: the store would
  // create the key to delete from it.
  if (c.kind == RegChange::kDeleteValue && !there) return CISRegOk;
  if (!there)
    if (const long made = CreateLevels(c, c.levels.size() - 1); made != CISRegOk) return made;
  CISStringList list;
  if (const long made = MakeList(c.levels, c.levels.size(), &list); made != CISStrOk) return made;
  CISRegErr r = CISRegOk;
  CISReg reg(&r, c.root.c_str(), &list);
  if (r != CISRegOk) return r;
  if (c.kind == RegChange::kDeleteValue) return reg.Delete(c.name.c_str(), nullptr);
  if (c.type == kSz)
    return reg.Store(c.name.empty() ? nullptr : c.name.c_str(), c.data.c_str(), CISsamNormal);
  const char* type = c.type == kDword     ? "REG_DWORD"
                     : c.type == kMultiSz ? "REG_MULTI_SZ"
                                          : "REG_BINARY";
  return reg.Store(c.name.c_str(), c.data.data(), static_cast<unsigned short>(c.data.size()), type,
                   CISsamNormal);
}

bool PlannedKeys::There(const RegChange& c) const {
  std::size_t deleted = 0, made = 0, node = 0;
  // Node 0 stands above the roots; a root's node is its child named by the root.
  bool known = !nodes_.empty();
  for (std::size_t n = 0; known && n <= c.levels.size(); ++n) {
    const auto& children = nodes_[node].children;
    const auto child = children.find(n == 0 ? c.root : FoldedLevel(c.levels[n - 1]));
    known = child != children.end();
    if (!known) break;
    node = child->second;
    deleted = std::max(deleted, nodes_[node].deleted);
    if (n == c.levels.size()) made = nodes_[node].made;
  }
  if (made > deleted) return true;
  if (deleted != 0) return false;
  return KeyThere(c);
}

void PlannedKeys::Note(const RegChange& c) {
  ++count_;
  const bool makes = c.kind == RegChange::kCreateKey || c.kind == RegChange::kSetValue;
  if (!makes && c.kind != RegChange::kDeleteKey) return;
  if (nodes_.empty()) nodes_.emplace_back();
  std::size_t node = 0;
  for (std::size_t n = 0; n <= c.levels.size(); ++n) {
    std::string name = n == 0 ? c.root : FoldedLevel(c.levels[n - 1]);
    auto child = nodes_[node].children.find(name);
    if (child == nodes_[node].children.end()) {
      nodes_.emplace_back();
      child = nodes_[node].children.emplace(std::move(name), nodes_.size() - 1).first;
    }
    node = child->second;
    if (makes && n > 0) nodes_[node].made = count_;
  }
  if (!makes) nodes_[node].deleted = count_;
}

}  // namespace csctl::regfile
