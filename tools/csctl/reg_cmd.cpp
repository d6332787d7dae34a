// csctl reg: read, change, export and import the registry store. Keys are written
// ROOT\path\key, the root by its full name or its short form (HKLM, HKCU, HKU, HKCR);
// every change goes through CISReg, and the key's existence is asked of RegKey. An
// export reads the database read-only, since only it can list a key's values; on
// Windows, where the store is the system registry and has no such file, it is refused.
#include <cslib.h>
#ifndef _WIN32
#include <sqlite3.h>
#endif

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "csctl.h"
#include "port/registry.h"

namespace csctl {
namespace {

// Big enough for any value the store's 16-bit sizes can carry.
constexpr unsigned short kValueRoom = 65535;

struct RegOptions {
  std::string key;
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> dword;
  std::optional<std::string> binary;
  std::vector<std::string> multi;
  std::string output;
  std::string input;
  bool regedit4 = false;
  bool dryRun = false;
};

struct Root {
  const char* name;
  const char* shortName;
  std::uintptr_t handle;
};

constexpr Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", 0x80000002u},
    {"HKEY_CURRENT_USER", "HKCU", 0x80000001u},
    {"HKEY_USERS", "HKU", 0x80000003u},
    {"HKEY_CLASSES_ROOT", "HKCR", 0x80000000u},
};

// A key name split into its root and the key list CISReg takes.
class KeyName {
 public:
  explicit KeyName(const std::string& text) : text_(text) {
    const std::size_t cut = text.find('\\');
    const std::string root = text.substr(0, cut);
    for (const Root& r : kRoots)
      if (SameName(root, r.name) || SameName(root, r.shortName)) root_ = &r;
    if (!root_)
      throw UsageError("'" + root +
                       "' is not a root: use HKEY_LOCAL_MACHINE (HKLM), "
                       "HKEY_CURRENT_USER (HKCU), HKEY_USERS (HKU) or HKEY_CLASSES_ROOT (HKCR)");
    if (cut == std::string::npos || cut + 1 == text.size())
      throw UsageError("'" + text + "' names no key below the root (ROOT\\path\\key)");
    path_ = text.substr(cut + 1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = path_.find('\\', start);
      const std::string part = path_.substr(start, end - start);
      if (part.empty()) throw UsageError("'" + text + "' holds an empty key name");
      parts_.push_back(part);
      const CISStrErr added = list_.Add(part.c_str());
      if (added != CISStrOk) throw Failure::Code("key '" + text + "' cannot be listed", added);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  const char* root() const { return root_->name; }
  const std::vector<std::string>& parts() const { return parts_; }
  const CISStringList* list() const { return &list_; }
  const std::string& text() const { return text_; }

  // True when the key exists. Asked of RegKey, which opens it without creating it.
  bool Exists() const {
    CISRegErr result = CISRegErrFailed;
    const RegKey key(&result, reinterpret_cast<void*>(root_->handle), path_.c_str(), CISsamNormal,
                     REGattribOpen, nullptr);
    return result == CISRegOk && key.m_Key != nullptr;
  }

 private:
  std::string text_;
  const Root* root_ = nullptr;
  std::string path_;
  std::vector<std::string> parts_;
  CISStringList list_;
};

// CISReg creates only the leaf of a key; a person setting a value expects the whole
// path to be made, so each missing level is created as the leaf of a shorter list.
void CreatePath(const KeyName& key, const std::string& what) {
  CISStringList prefix;
  for (std::size_t i = 0; i + 1 < key.parts().size(); ++i) {
    const CISStrErr added = prefix.Add(key.parts()[i].c_str());
    if (added != CISStrOk) throw Failure::Code(what, added);
    CISRegErr result = CISRegOk;
    CISReg level(&result, key.root(), &prefix);
    if (result == CISRegOk) result = level.Store(nullptr, CISsamNormal);
    if (result != CISRegOk) throw Failure::Code(what + ": the path cannot be created", result);
  }
}

std::unique_ptr<CISReg> Select(const KeyName& key, const std::string& what) {
  CISRegErr result = CISRegOk;
  auto reg = std::make_unique<CISReg>(&result, key.root(), key.list());
  if (result != CISRegOk) throw Failure::Code(what, result);
  return reg;
}

std::string ValueLabel(const std::string& name) {
  return name.empty() ? "(default)" : name;
}

void Get(const Global& g, const RegOptions& o) {
  const KeyName key(o.key);
  const std::string what = "reg get " + o.key + " " + ValueLabel(o.name);
  auto reg = Select(key, what);
  Json out{{"key", ToUtf8(o.key)}, {"name", ToUtf8(o.name)}};

  std::string text(static_cast<std::size_t>(kValueRoom) + 1, '\0');
  CISRegErr r = reg->Retrieve(o.name.c_str(), text.data(), kValueRoom - 1, nullptr);
  if (r == CISRegOk) {
    text.resize(text.find('\0'));
    out["type"] = "REG_SZ";
    out["value"] = ToUtf8(text);
    PrintResult(g, out, text);
    return;
  }
  if (r != CISRegErrType) throw Failure::Code(what, r);

  // Not a string: find its type among those the store can name.
  std::vector<unsigned char> data(kValueRoom);
  unsigned short length = 0;
  const char* type = nullptr;
  for (const char* t : {"REG_DWORD", "REG_BINARY", "REG_MULTI_SZ"}) {
    r = reg->Retrieve(o.name.c_str(), data.data(), kValueRoom, &length, t, nullptr, 0);
    if (r == CISRegOk) {
      type = t;
      break;
    }
    if (r != CISRegErrType) throw Failure::Code(what, r);
  }
  data.resize(length);
  out["type"] = type ? type : "other";
  std::string shown;
  if (type && std::string(type) == "REG_DWORD" && length == 4) {
    const unsigned long v =
        static_cast<unsigned long>(data[0]) | (static_cast<unsigned long>(data[1]) << 8) |
        (static_cast<unsigned long>(data[2]) << 16) | (static_cast<unsigned long>(data[3]) << 24);
    out["value"] = v;
    shown = std::to_string(v);
  } else if (type && std::string(type) == "REG_MULTI_SZ") {
    Json items = Json::array();
    std::string item;
    for (unsigned char c : data) {
      if (c != 0) {
        item += static_cast<char>(c);
        continue;
      }
      if (item.empty()) break;
      items.push_back(ToUtf8(item));
      shown += item + '\n';
      item.clear();
    }
    if (!shown.empty()) shown.pop_back();
    out["value"] = std::move(items);
  } else {
    shown = Hex(data.data(), data.size());
    out["value"] = shown;
  }
  PrintResult(g, out, shown);
}

void Set(const Global& g, const RegOptions& o) {
  const int given =
      o.value.has_value() + o.dword.has_value() + o.binary.has_value() + (o.multi.empty() ? 0 : 1);
  if (given != 1)
    throw UsageError("reg set: give exactly one of VALUE, --dword, --binary, --multi");
  const KeyName key(o.key);
  const std::string what = "reg set " + o.key + " " + ValueLabel(o.name);
  if (!key.Exists()) CreatePath(key, what);
  auto reg = Select(key, what);
  Json out{{"key", ToUtf8(o.key)}, {"name", ToUtf8(o.name)}};
  CISRegErr r = CISRegOk;
  std::string shown;
  if (o.value) {
    shown = *o.value;
    out["type"] = "REG_SZ";
    out["value"] = ToUtf8(*o.value);
    r = reg->Store(o.name.empty() ? nullptr : o.name.c_str(), o.value->c_str(), CISsamNormal);
  } else {
    std::vector<unsigned char> data;
    const char* type = "REG_BINARY";
    if (o.dword) {
      type = "REG_DWORD";
      const unsigned long v = ParseNumber(*o.dword, 0xFFFFFFFFul, "--dword");
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<unsigned char>(v >> (8 * i)));
      out["value"] = v;
      shown = std::to_string(v);
    } else if (o.binary) {
      data = ParseHex(*o.binary);
      shown = Hex(data.data(), data.size());
      out["value"] = shown;
    } else {
      type = "REG_MULTI_SZ";
      Json items = Json::array();
      for (const std::string& s : o.multi) {
        if (s.empty()) throw UsageError("--multi: a multi-string holds no empty text");
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
        items.push_back(ToUtf8(s));
        shown += (shown.empty() ? "" : ", ") + s;
      }
      data.push_back(0);
      out["value"] = std::move(items);
    }
    if (data.size() > kValueRoom) throw UsageError("reg set: the value is over 65535 bytes");
    out["type"] = type;
    r = reg->Store(o.name.c_str(), data.data(), static_cast<unsigned short>(data.size()), type,
                   CISsamNormal);
  }
  if (r != CISRegOk) throw Failure::Code(what, r);
  PrintResult(g, out, o.key + " " + ValueLabel(o.name) + " = " + shown);
}

void List(const Global& g, const RegOptions& o) {
  const KeyName key(o.key);
  const std::string what = "reg list " + o.key;
  auto reg = Select(key, what);
  CISStringList names;
  const CISRegErr r = reg->Retrieve(&names);
  // A full list (255 names) refuses the next name: what it holds is still worth showing.
  const bool cut = r == CISRegErrNotFound && names.Count() == 255;
  if (r != CISRegOk && !cut) throw Failure::Code(what, r);
  Json list = Json::array();
  for (unsigned i = 1; i <= names.Count(); ++i) {
    const char* n = names.Find(static_cast<unsigned char>(i));
    if (!n) break;
    list.push_back(ToUtf8(n));
    if (!g.json) std::cout << n << '\n';
  }
  if (cut) ReportCut(what + ": only the first 255 subkeys are listed");
  if (!g.json) return;
  Json out{{"key", ToUtf8(o.key)}, {"subkeys", std::move(list)}};
  if (cut) out["cut"] = true;
  PrintJson(out);
}

void DeleteValue(const Global& g, const RegOptions& o) {
  const KeyName key(o.key);
  const std::string what = "reg delete " + o.key + " " + ValueLabel(o.name);
  // CISReg creates a missing key to delete a value from it; a typo must not do that.
  if (!key.Exists()) throw Failure::Code(what + ": no such key", CISRegErrNotFound);
  auto reg = Select(key, what);
  const CISRegErr r = reg->Delete(o.name.c_str(), nullptr);
  if (r != CISRegOk) throw Failure::Code(what, r);
  PrintResult(g, Json{{"key", ToUtf8(o.key)}, {"deleted", ToUtf8(o.name)}},
              "deleted " + o.key + " " + ValueLabel(o.name));
}

void DeleteKey(const Global& g, const RegOptions& o) {
  const KeyName key(o.key);
  const std::string what = "reg delete-key " + o.key;
  if (!key.Exists()) throw Failure::Code(what + ": no such key", CISRegErrNotFound);
  auto reg = Select(key, what);
  const CISRegErr r = reg->Delete(key.root(), key.list(), CISsamNormal);
  if (r != CISRegOk) throw Failure::Code(what + " (a key with subkeys is kept)", r);
  PrintResult(g, Json{{"deleted", ToUtf8(o.key)}}, "deleted " + o.key);
}

// ---- Registration files ----

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr unsigned long kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4, kMultiSz = 7;

const Root* FindRoot(std::string_view name) {
  for (const Root& r : kRoots)
    if (SameName(name, r.name) || SameName(name, r.shortName)) return &r;
  return nullptr;
}

#ifndef _WIN32
// UTF-16 code units of 8-bit text read the way ToUtf8 reads it.
std::u16string ToUtf16(std::string_view text) {
  const std::string u = ToUtf8(text);
  std::u16string out;
  for (std::size_t i = 0; i < u.size();) {
    const auto c = static_cast<unsigned char>(u[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(u[i + k]) & 0x3F);
    i += n;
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
#endif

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

#ifndef _WIN32
std::vector<unsigned char> Utf16Bytes(const std::u16string& text) {
  std::vector<unsigned char> out;
  for (char16_t c : text) {
    out.push_back(static_cast<unsigned char>(c & 0xFF));
    out.push_back(static_cast<unsigned char>(c >> 8));
  }
  return out;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// "hex(N):aa,bb,..." wrapped as the Windows tools wrap it: lines of at most 80 characters,
// continued with '\' and two blanks.
std::string HexValue(const std::string& prefix, const std::vector<unsigned char>& data,
                     std::size_t nameLength) {
  std::string out = prefix;
  std::size_t column = nameLength + 1 + prefix.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    (void)std::snprintf(byte, sizeof byte, "%02x", data[i]);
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

// Text of a REG_SZ or REG_MULTI_SZ item for the file: UTF-8 in a version 5.00 file (it is
// written as UTF-16), the stored bytes in a REGEDIT4 one.
std::string FileText(const std::string& text, bool unicode) {
  return unicode ? ToUtf8(text) : text;
}

// The bytes of a value of a text type (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as a file of
// the format holds them in hex: UTF-16 in version 5.00, the stored bytes in REGEDIT4.
std::vector<unsigned char> TextTypeBytes(const std::string& data, bool unicode) {
  if (!unicode) return {data.begin(), data.end()};
  return Utf16Bytes(ToUtf16(data));
}

std::string ValueLine(const std::string& name, unsigned long type, const std::string& data,
                      bool unicode) {
  const std::string left = name.empty() ? "@" : Quoted(FileText(name, unicode));
  const bool terminated = !data.empty() && data.back() == '\0';
  const std::string text = terminated ? data.substr(0, data.size() - 1) : data;
  if (type == kSz && terminated &&
      text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos)
    return left + "=" + Quoted(FileText(text, unicode));
  if (type == kDword && data.size() == 4) {
    char v[16];
    (void)std::snprintf(v, sizeof v, "dword:%08lx",
                  static_cast<unsigned long>(static_cast<unsigned char>(data[0])) |
                      static_cast<unsigned long>(static_cast<unsigned char>(data[1])) << 8 |
                      static_cast<unsigned long>(static_cast<unsigned char>(data[2])) << 16 |
                      static_cast<unsigned long>(static_cast<unsigned char>(data[3])) << 24);
    return left + "=" + v;
  }
  if (type == kBinary)
    return left + "=" + HexValue("hex:", {data.begin(), data.end()}, left.size());
  const bool textType = type == kSz || type == kExpandSz || type == kMultiSz;
  return left + "=" +
         HexValue("hex(" + std::to_string(type) + "):",
                  textType ? TextTypeBytes(data, unicode)
                           : std::vector<unsigned char>(data.begin(), data.end()),
                  left.size());
}

std::string DatabaseOf(const Root& root) {
  return cslib::port::RegistryFile(cslib::port::RootHandle(root.handle));
}

// Key and value names compare as the registry store compares them: ASCII letters folded
// to upper case, then byte by byte, a shorter name first.
int CompareRegNames(void*, int len1, const void* p1, int len2, const void* p2) {
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  for (int i = 0; i < std::min(len1, len2); ++i) {
    unsigned char ca = a[i], cb = b[i];
    if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
    if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return len1 == len2 ? 0 : (len1 < len2 ? -1 : 1);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class ReadOnlyRegistry {
 public:
  ReadOnlyRegistry(const std::string& path, const std::string& what) : what_(what) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) Fail(path + " cannot be opened");
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_create_collation(db, "REGNAME", SQLITE_UTF8, nullptr, CompareRegNames) != SQLITE_OK)
      Fail("cannot read the database");
    // One read transaction: the export is one moment's state.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot read");
  }
  Statement Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK)
      Fail("the database cannot be read");
    return Statement(s);
  }
  [[noreturn]] void Fail(const std::string& text) {
    throw Failure(what_ + ": " + text +
                  (db_ ? std::string(" (") + sqlite3_errmsg(db_.get()) + ")" : ""));
  }
  // Steps a statement: true for a row, false when done.
  bool Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail("the database cannot be read");
    return false;
  }

 private:
  std::string what_;
  std::unique_ptr<sqlite3, DbCloser> db_;
};

std::string Column(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

void Export(const Global& g, const RegOptions& o) {
  const std::string what = "reg export " + o.key;
  const std::size_t cut = o.key.find('\\');
  const Root* root = FindRoot(std::string_view(o.key).substr(0, cut));
  if (!root) {
    const KeyName refused(o.key);  // refuses the root with the usual message
    throw UsageError("'" + o.key + "' names no root");
  }
  std::vector<std::string> parts;
  if (cut != std::string::npos && cut + 1 < o.key.size()) parts = KeyName(o.key).parts();

  const std::string path = DatabaseOf(*root);
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw Failure(what + ": " + path + " cannot be reached");
  if (!exists && !parts.empty()) throw Failure::Code(what + ": no such key", CISRegErrNotFound);

  const bool unicode = !o.regedit4;
  std::string text = std::string(unicode ? kHeader5 : kHeader4) + "\r\n\r\n";
  Json keys = Json::array();
  if (exists) {
    ReadOnlyRegistry db(path, what);
    Statement find = db.Prepare("SELECT id, name FROM keys WHERE parent = ?1 AND name = ?2");
    Statement subkeys = db.Prepare("SELECT id, name FROM keys WHERE parent = ?1 ORDER BY name");
    Statement values = db.Prepare("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY name");
    sqlite3_int64 id = 0;
    std::string name = root->name;
    for (const std::string& part : parts) {
      sqlite3_reset(find.get());
      sqlite3_bind_int64(find.get(), 1, id);
      sqlite3_bind_text(find.get(), 2, part.data(), static_cast<int>(part.size()),
                        SQLITE_TRANSIENT);
      if (!db.Step(find.get())) throw Failure::Code(what + ": no such key", CISRegErrNotFound);
      id = sqlite3_column_int64(find.get(), 0);
      name += "\\" + Column(find.get(), 1);
    }
    // Depth first, parents before children, as the Windows tools write them.
    std::function<void(sqlite3_int64, const std::string&)> walk = [&](sqlite3_int64 key,
                                                                      const std::string& keyName) {
      if (key != 0) {
        text += "[" + FileText(keyName, unicode) + "]\r\n";
        sqlite3_reset(values.get());
        sqlite3_bind_int64(values.get(), 1, key);
        while (db.Step(values.get()))
          text += ValueLine(Column(values.get(), 0),
                            static_cast<unsigned long>(sqlite3_column_int64(values.get(), 1)),
                            Column(values.get(), 2), unicode) +
                  "\r\n";
        text += "\r\n";
        keys.push_back(ToUtf8(keyName));
      }
      std::vector<std::pair<sqlite3_int64, std::string>> children;
      sqlite3_reset(subkeys.get());
      sqlite3_bind_int64(subkeys.get(), 1, key);
      while (db.Step(subkeys.get()))
        children.emplace_back(sqlite3_column_int64(subkeys.get(), 0), Column(subkeys.get(), 1));
      for (const auto& [child, childName] : children) walk(child, keyName + "\\" + childName);
    };
    walk(id, name);
  }
  if (unicode) {
    const std::vector<unsigned char> bytes = Utf16Bytes(u"\xFEFF" + ToUtf16(text));
    text.assign(bytes.begin(), bytes.end());
  }
  WriteOutput(o.output, text, what);
  if (g.json && !o.output.empty() && o.output != "-")
    PrintJson(Json{{"key", ToUtf8(o.key)}, {"file", ToUtf8(o.output)}, {"keys", std::move(keys)}});
}
#else
void Export(const Global&, const RegOptions& o) {
  throw Failure("reg export " + o.key + ": not on Windows, where the registry store is the "
                "system registry (use regedit /E)");
}
#endif

// One change a registration file asks for.
struct RegChange {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  std::string key;   // ROOT\path
  std::string name;  // value name ("" for the default value)
  unsigned long type = 0;
  std::string data;  // the value as stored: a string without terminator, or bytes
  std::size_t line = 0;
};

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

bool ParseHexBytes(std::string_view s, std::vector<unsigned char>* out) {
  out->clear();
  std::size_t i = 0;
  const auto blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  blank();
  while (i < s.size()) {
    int value = 0, digits = 0;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])) && digits < 2) {
      value = value * 16 + (std::isdigit(static_cast<unsigned char>(s[i]))
                                ? s[i] - '0'
                                : (std::tolower(s[i]) - 'a' + 10));
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    out->push_back(static_cast<unsigned char>(value));
    blank();
    if (i == s.size()) break;
    if (s[i] != ',') return false;
    ++i;
    blank();
  }
  return true;
}

// A file's text as lines of UTF-8 (version 5.00 files come as UTF-16 from Windows).
std::string DecodeRegFile(const std::string& raw, const std::string& file) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    if (raw.size() % 2 != 0) throw ImportFault(file, 1, "UTF-16 text of an odd length");
    std::u16string units;
    for (std::size_t i = 2; i < raw.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                     static_cast<unsigned char>(raw[i + 1]) << 8);
    std::string text;
    if (!FromUtf16(units, &text)) throw ImportFault(file, 1, "broken UTF-16 text");
    return text;
  }
  if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

// The stored form of a text item read from the file: UTF-8 in a version 5.00 file's
// hex (UTF-16) data, the bytes themselves in a REGEDIT4 file.
bool TextFromHex(const std::vector<unsigned char>& bytes, bool unicode, std::string* out) {
  if (!unicode) {
    out->assign(bytes.begin(), bytes.end());
    return true;
  }
  if (bytes.size() % 2 != 0) return false;
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
  return FromUtf16(units, out);
}

std::vector<RegChange> ParseRegFile(const std::string& raw, const std::string& file) {
  const std::string text = DecodeRegFile(raw, file);
  std::vector<RegChange> changes;
  bool unicode = false, headerSeen = false, deleting = false;
  std::string key;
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
        throw ImportFault(file, first,
                          "not a registration file: the first line is neither \"" +
                              std::string(kHeader5) + "\" nor \"" + std::string(kHeader4) + "\"");
      headerSeen = true;
      continue;
    }
    if (t.front() == '[') {
      if (t.back() != ']') throw ImportFault(file, first, "a key line without ']'");
      std::string_view name = t.substr(1, t.size() - 2);
      deleting = !name.empty() && name.front() == '-';
      if (deleting) name.remove_prefix(1);
      const std::size_t cut = name.find('\\');
      if (!FindRoot(name.substr(0, cut)))
        throw ImportFault(
            file, first,
            "'" + std::string(name.substr(0, cut)) + "' is not a root this store keeps");
      std::vector<std::string> parts;
      try {
        parts = KeyName(std::string(name)).parts();
      } catch (const std::exception& e) {
        throw ImportFault(file, first, e.what());
      }
      for (const std::string& part : parts)
        if (part.size() > 255) throw ImportFault(file, first, "a key name over 255 characters");
      key = std::string(name);
      changes.push_back(
          {deleting ? RegChange::kDeleteKey : RegChange::kCreateKey, key, "", 0, "", first});
      continue;
    }
    if (key.empty()) throw ImportFault(file, first, "a value before the first key");
    if (deleting) throw ImportFault(file, first, "a value under a key being deleted");
    std::size_t i = 0;
    std::string name;
    if (t.front() == '@') {
      i = 1;
    } else if (t.front() != '"' || !ReadQuoted(t, &i, &name)) {
      throw ImportFault(file, first,
                        "neither a key, a value (\"name\"=... or @=...) nor a comment");
    }
    while (i < t.size() && t[i] == ' ') ++i;
    if (i >= t.size() || t[i] != '=') throw ImportFault(file, first, "no '=' after the value name");
    ++i;
    while (i < t.size() && t[i] == ' ') ++i;
    const std::string_view v = t.substr(i);
    RegChange c{RegChange::kSetValue, key, name, kSz, "", first};
    if (v == "-") {
      c.kind = RegChange::kDeleteValue;
    } else if (!v.empty() && v.front() == '"') {
      std::size_t k = 0;
      if (!ReadQuoted(v, &k, &c.data) || k != v.size())
        throw ImportFault(file, first,
                          "a string value not closed by '\"' or with an unknown escape");
      if (c.data.find('\0') != std::string::npos)
        throw ImportFault(file, first, "a NUL in a string value");
    } else if (v.substr(0, 6) == "dword:") {
      const std::string_view digits = v.substr(6);
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        throw ImportFault(file, first, "dword: takes 1 to 8 hex digits");
      const unsigned long n = std::stoul(std::string(digits), nullptr, 16);
      c.type = kDword;
      for (int b = 0; b < 4; ++b) c.data += static_cast<char>((n >> (8 * b)) & 0xFF);
    } else if (v.substr(0, 3) == "hex") {
      std::size_t colon = v.find(':');
      c.type = kBinary;
      if (v.size() > 3 && v[3] == '(') {
        const std::size_t close = v.find(')');
        const std::string_view n = v.substr(4, close == std::string_view::npos ? 0 : close - 4);
        if (close == std::string_view::npos || n.empty() || n.size() > 8 ||
            n.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
            colon != close + 1)
          throw ImportFault(file, first, "hex(N): takes a hex type number");
        c.type = std::stoul(std::string(n), nullptr, 16);
      } else if (colon != 3) {
        throw ImportFault(file, first, "hex data starts hex: or hex(N):");
      }
      std::vector<unsigned char> bytes;
      if (!ParseHexBytes(v.substr(colon + 1), &bytes))
        throw ImportFault(file, first, "hex data is two-digit hex bytes separated by ','");
      if (c.type == kSz || c.type == kMultiSz) {
        if (!TextFromHex(bytes, unicode, &c.data))
          throw ImportFault(file, first, "the text in the hex data is not UTF-16");
      } else {
        c.data.assign(bytes.begin(), bytes.end());
      }
      if (c.type == kSz) {
        // A string in hex form ends in its terminator; the store adds its own.
        if (!c.data.empty() && c.data.back() == '\0') c.data.pop_back();
        if (c.data.find('\0') != std::string::npos)
          throw ImportFault(file, first, "a NUL inside a string value");
      } else if (c.type == kDword && c.data.size() != 4) {
        throw ImportFault(file, first, "a REG_DWORD holds 4 bytes");
      } else if (c.type != kBinary && c.type != kDword && c.type != kMultiSz) {
        throw ImportFault(file, first,
                          "value type " + std::to_string(c.type) +
                              " cannot be kept: this registry store keeps strings, dword:, "
                              "hex: and hex(7): values");
      }
    } else {
      throw ImportFault(file, first, "a value is \"text\", dword:, hex:, hex(N): or -");
    }
    if (c.data.size() > 65534) throw ImportFault(file, first, "a value over 65534 bytes");
    changes.push_back(std::move(c));
  }
  if (!headerSeen) throw ImportFault(file, number == 0 ? 1 : number, "an empty file");
  return changes;
}

// Deletes a key and, first, every key below it (the store deletes only a key without
// subkeys; a registration file's [-key] takes the whole tree, as on Windows).
void DeleteTree(const KeyName& key, const std::string& what) {
  for (;;) {
    auto reg = Select(key, what);
    CISStringList names;
    const CISRegErr r = reg->Retrieve(&names);
    if (r != CISRegOk && names.Count() == 0 && r != CISRegErrNotFound) throw Failure::Code(what, r);
    if (names.Count() == 0) break;
    for (unsigned i = 1; i <= names.Count(); ++i) {
      const char* n = names.Find(static_cast<unsigned char>(i));
      if (n) DeleteTree(KeyName(key.text() + "\\" + n), what);
    }
  }
  auto reg = Select(key, what);
  const CISRegErr r = reg->Delete(key.root(), key.list(), CISsamNormal);
  if (r != CISRegOk) throw Failure::Code(what, r);
}

void Import(const Global& g, const RegOptions& o) {
  const std::string what = "reg import";
  const std::vector<RegChange> changes = ParseRegFile(ReadInputFile(o.input, what), o.input);
  Json list = Json::array();
  for (const RegChange& c : changes) {
    const KeyName key(c.key);
    const std::string at = what + " " + o.input + ":" + std::to_string(c.line);
    std::string shown;
    const char* kind = "";
    switch (c.kind) {
      case RegChange::kCreateKey:
        kind = "create-key";
        shown = "create key " + c.key + (key.Exists() ? " (there)" : "");
        if (!o.dryRun && !key.Exists()) {
          CreatePath(key, at);
          const CISRegErr r = Select(key, at)->Store(nullptr, CISsamNormal);
          if (r != CISRegOk) throw Failure::Code(at, r);
        }
        break;
      case RegChange::kDeleteKey:
        kind = "delete-key";
        shown = "delete key " + c.key + (key.Exists() ? "" : " (not there)");
        if (!o.dryRun && key.Exists()) DeleteTree(key, at);
        break;
      case RegChange::kDeleteValue:
        kind = "delete";
        shown = "delete " + c.key + " " + ValueLabel(c.name);
        if (!o.dryRun && key.Exists()) {
          const CISRegErr r = Select(key, at)->Delete(c.name.c_str(), nullptr);
          if (r != CISRegOk) throw Failure::Code(at, r);
        }
        break;
      case RegChange::kSetValue: {
        kind = "set";
        const char* type = c.type == kSz        ? "REG_SZ"
                           : c.type == kDword   ? "REG_DWORD"
                           : c.type == kMultiSz ? "REG_MULTI_SZ"
                                                : "REG_BINARY";
        shown = "set " + c.key + " " + ValueLabel(c.name) + " (" + type + ")";
        if (o.dryRun) break;
        if (!key.Exists()) CreatePath(key, at);
        auto reg = Select(key, at);
        const CISRegErr r = c.type == kSz ? reg->Store(c.name.empty() ? nullptr : c.name.c_str(),
                                                       c.data.c_str(), CISsamNormal)
                                          : reg->Store(c.name.c_str(), c.data.data(),
                                                       static_cast<unsigned short>(c.data.size()),
                                                       type, CISsamNormal);
        if (r != CISRegOk) throw Failure::Code(at, r);
        break;
      }
    }
    if (!g.json) std::cout << (o.dryRun ? "would " : "") << shown << '\n';
    list.push_back(
        Json{{"line", c.line}, {"change", kind}, {"key", ToUtf8(c.key)}, {"name", ToUtf8(c.name)}});
  }
  if (g.json)
    PrintJson(Json{{"file", ToUtf8(o.input)}, {"dryRun", o.dryRun}, {"changes", std::move(list)}});
}

}  // namespace

void AddRegCommand(CLI::App& app, Global& global) {
  auto o = std::make_shared<RegOptions>();
  CLI::App* reg = app.add_subcommand(
      "reg",
      "Read and change the registry store (keys as ROOT\\path\\key, e.g. HKLM\\Software\\X)");
  reg->require_subcommand(1);

  CLI::App* get =
      reg->add_subcommand("get", "Print one value (the key's default value without NAME)");
  get->add_option("key", o->key, "ROOT\\path\\key")->required();
  get->add_option("name", o->name, "Value name");
  get->callback([&global, o] { Get(global, *o); });

  CLI::App* set = reg->add_subcommand("set", "Store one value (a string unless a type is given)");
  set->add_option("key", o->key, "ROOT\\path\\key (created when missing)")->required();
  set->add_option("name", o->name, "Value name (\"\" for the key's default value)")->required();
  set->add_option("value", o->value, "String value");
  set->add_option("--dword", o->dword, "REG_DWORD value (decimal or 0x hex)");
  set->add_option("--binary", o->binary, "REG_BINARY value as hex digits");
  set->add_option("--multi", o->multi, "REG_MULTI_SZ: one text per --multi");
  set->callback([&global, o] { Set(global, *o); });

  CLI::App* list = reg->add_subcommand("list", "List the subkeys of a key");
  list->add_option("key", o->key, "ROOT\\path\\key")->required();
  list->callback([&global, o] { List(global, *o); });

  CLI::App* del = reg->add_subcommand("delete", "Delete one value of a key");
  del->add_option("key", o->key, "ROOT\\path\\key")->required();
  del->add_option("name", o->name, "Value name (\"\" for the key's default value)")->required();
  del->callback([&global, o] { DeleteValue(global, *o); });

  CLI::App* delkey = reg->add_subcommand("delete-key", "Delete a key that has no subkeys");
  delkey->add_option("key", o->key, "ROOT\\path\\key")->required();
  delkey->callback([&global, o] { DeleteKey(global, *o); });

  CLI::App* exp = reg->add_subcommand(
      "export",
      "Write a key, its values and its subkeys as a registration file (Linux only: it reads "
      "the store's database; on Windows use regedit /E)");
  exp->add_option("key", o->key, "ROOT\\path\\key, or a root alone")->required();
  NotEmpty(exp->add_option("-o,--output", o->output, "Write to this file, not standard output"));
  exp->add_flag("--regedit4", o->regedit4,
                "Write the 8-bit REGEDIT4 format (default: version 5.00, UTF-16)");
  exp->callback([&global, o] { Export(global, *o); });

  CLI::App* imp = reg->add_subcommand("import", "Apply a registration file");
  NotEmpty(imp->add_option("file", o->input, "The file to import (- for standard input)"))
      ->required();
  imp->add_flag("--dry-run", o->dryRun, "Only show what would change");
  imp->callback([&global, o] { Import(global, *o); });
}

}  // namespace csctl
