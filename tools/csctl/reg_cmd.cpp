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
#include "tools/regfile/reg_file.h"

namespace csctl {
namespace {

// Big enough for any value the store's 16-bit sizes can carry: 65,535 bytes, or a string
// of 65,535 characters and its terminator.
constexpr unsigned short kValueRoom = 65535;

// Options for every reg subcommand in one object; each subcommand reads only the fields its own
// options fill. An empty name stands for the key's default value. Set requires exactly one of
// value, dword, binary and multi.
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
  bool subtree = false;
};

// A root's full name, its short form, and the handle that RegKey (in Exists) and RootHandle (in
// DatabaseOf) take for it.
struct Root {
  const char* name;
  const char* shortName;
  std::uintptr_t handle;
};

// Both KeyName and FindRoot match these names without regard to ASCII case, by full name or short
// form.
constexpr Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", 0x80000002u},
    {"HKEY_CURRENT_USER", "HKCU", 0x80000001u},
    {"HKEY_USERS", "HKU", 0x80000003u},
    {"HKEY_CLASSES_ROOT", "HKCR", 0x80000000u},
};

// A key name split into its root and the key list CISReg takes.
class KeyName {
 public:
  // Splits at the first backslash and matches the root, then cuts the rest at each backslash into
  // parts_ and list_, in order. Example: "hklm\Software\X" gives the root HKEY_LOCAL_MACHINE,
  // path_ "Software\X" and the parts "Software" and "X".
  explicit KeyName(const std::string& text) : text_(text) {
    const std::size_t cut = text.find('\\');
    const std::string root = text.substr(0, cut);
    for (const Root& r : kRoots)
      if (SameName(root, r.name) || SameName(root, r.shortName)) root_ = &r;
    // The root is checked before the path, so "FOO\X" gets the root message and "HKLM" alone gets
    // the path message.
    if (!root_)
      throw UsageError("'" + root +
                       "' is not a root: use HKEY_LOCAL_MACHINE (HKLM), "
                       "HKEY_CURRENT_USER (HKCU), HKEY_USERS (HKU) or HKEY_CLASSES_ROOT (HKCR)");
    // Refuses a root alone or a root followed by a lone backslash. Export accepts a root alone
    // only because it checks the root itself before building a KeyName.
    if (cut == std::string::npos || cut + 1 == text.size())
      throw UsageError("'" + text + "' names no key below the root (ROOT\\path\\key)");
    path_ = text.substr(cut + 1);
    std::size_t start = 0;
    for (;;) {
      // For the last part end is npos, and substr clamps the length to the string's end, so that
      // part is taken whole. A doubled or trailing backslash yields an empty part and is refused
      // below.
      const std::size_t end = path_.find('\\', start);
      const std::string part = path_.substr(start, end - start);
      if (part.empty()) throw UsageError("'" + text + "' holds an empty key name");
      parts_.push_back(part);
      // list_ holds the same parts as parts_, in the same order, in the form the CISReg
      // constructors take.
      const CISStrErr added = list_.Add(part.c_str());
      if (added != CISStrOk) throw Failure::Code("key '" + text + "' cannot be listed", added);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Always the full root name, even when the short form was typed.
  const char* root() const { return root_->name; }
  const std::vector<std::string>& parts() const { return parts_; }
  const CISStringList* list() const { return &list_; }
  const std::string& text() const { return text_; }

  // True when the key exists. Asked of RegKey, which opens it without creating it.
  bool Exists() const {
    // Starts at a failure code, so the key counts as existing only when RegKey reports CISRegOk
    // and gives a key handle.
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
  // prefix grows by one part per pass and each level is stored as the leaf of that prefix. For
  // HKLM\A\B\C this stores A, then A\B. The last part C is left to the later Select and Store. A
  // one-part key runs no pass.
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

// Builds a CISReg on the whole key. A constructor error becomes a Failure headed by `what`.
std::unique_ptr<CISReg> Select(const KeyName& key, const std::string& what) {
  CISRegErr result = CISRegOk;
  auto reg = std::make_unique<CISReg>(&result, key.root(), key.list());
  if (result != CISRegOk) throw Failure::Code(what, result);
  return reg;
}

// Only messages and text output show "(default)". JSON keeps the empty name.
std::string ValueLabel(const std::string& name) {
  return name.empty() ? "(default)" : name;
}

// Tries a string read first. CISRegErrType from that read means the value has another type, which
// is then probed type by type.
void Get(const Global& g, const RegOptions& o) {
  const KeyName key(o.key);
  const std::string what = "reg get " + o.key + " " + ValueLabel(o.name);
  auto reg = Select(key, what);
  Json out{{"key", ToUtf8(o.key)}, {"name", ToUtf8(o.name)}};

  // One byte more than kValueRoom, so a string that fills the room still ends in a NUL. The text
  // is then cut at its first NUL.
  std::string text(static_cast<std::size_t>(kValueRoom) + 1, '\0');
  CISRegErr r = reg->Retrieve(o.name.c_str(), text.data(), kValueRoom, nullptr);
  if (r == CISRegOk) {
    text.resize(text.find('\0'));
    out["type"] = "REG_SZ";
    out["value"] = ToUtf8(text);
    PrintResult(g, out, text);
    return;
  }
  // Any error other than a type mismatch, such as a missing value, ends the command here.
  if (r != CISRegErrType) throw Failure::Code(what, r);

  // Not a string: find its type among those the store can name.
  std::vector<unsigned char> data(kValueRoom);
  unsigned short length = 0;
  const char* type = nullptr;
  // Each probe that answers CISRegErrType moves on to the next type, and any other error is
  // thrown. When no probe succeeds, type stays null and the bytes are shown as hex under "other".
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
  // Little-endian: the bytes 78 56 34 12 give 0x12345678, that is 305419896. A REG_DWORD that is
  // not exactly 4 bytes long falls through to hex.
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
    // Written by another program, the last string may lack its terminator.
    if (!item.empty()) {
      items.push_back(ToUtf8(item));
      shown += item + '\n';
    }
    // Drops the newline after the last item.
    if (!shown.empty()) shown.pop_back();
    out["value"] = std::move(items);
  } else {
    shown = Hex(data.data(), data.size());
    out["value"] = shown;
  }
  PrintResult(g, out, shown);
}

// All the --multi texts together count as one choice.
void Set(const Global& g, const RegOptions& o) {
  const int given =
      o.value.has_value() + o.dword.has_value() + o.binary.has_value() + (o.multi.empty() ? 0 : 1);
  if (given != 1)
    throw UsageError("reg set: give exactly one of VALUE, --dword, --binary, --multi");
  const KeyName key(o.key);
  const std::string what = "reg set " + o.key + " " + ValueLabel(o.name);
  // Paths are created only for a missing key, and before Select, since CISReg makes only the leaf.
  if (!key.Exists()) CreatePath(key, what);
  auto reg = Select(key, what);
  Json out{{"key", ToUtf8(o.key)}, {"name", ToUtf8(o.name)}};
  CISRegErr r = CISRegOk;
  std::string shown;
  if (o.value) {
    // The limit comes from regfile::kMaxStringChars. The message gives the size as 65535.
    if (o.value->size() > regfile::kMaxStringChars)
      throw UsageError("reg set: the string is over 65535 characters, more than a read returns");
    shown = *o.value;
    out["type"] = "REG_SZ";
    out["value"] = ToUtf8(*o.value);
    // An empty name is passed as a null pointer here, while the typed Store below receives it as
    // empty text.
    r = reg->Store(o.name.empty() ? nullptr : o.name.c_str(), o.value->c_str(), CISsamNormal);
  } else {
    std::vector<unsigned char> data;
    const char* type = "REG_BINARY";
    if (o.dword) {
      type = "REG_DWORD";
      // ParseNumber caps the value at 0xFFFFFFFF. It is then stored little-endian, so 258 becomes
      // 02 01 00 00.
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
    // Store takes the size as an unsigned short, so anything larger could not be passed.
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
  // Fills names with the key's subkey names.
  const CISRegErr r = reg->Retrieve(&names);
  // A full list (255 names) refuses the next name: what it holds is still worth showing.
  const bool cut = r == CISRegErrNotFound && names.Count() == 255;
  if (r != CISRegOk && !cut) throw Failure::Code(what, r);
  Json list = Json::array();
  // Indexes start at 1. At most 255 names can be held, so the unsigned char cast does not lose any
  // index.
  for (unsigned i = 1; i <= names.Count(); ++i) {
    const char* n = names.Find(static_cast<unsigned char>(i));
    if (!n) break;
    list.push_back(ToUtf8(n));
    if (!g.json) std::cout << n << '\n';
  }
  // The cut is reported after the names have been printed.
  if (cut) ReportCut(what + ": only the first 255 subkeys are listed");
  // In text mode the names were already printed inside the loop.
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
  // An empty name addresses the default value, as in Set.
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
  // Deletes the key itself through its root and key list. The failure message tells the user that
  // a key with subkeys stays in place.
  const CISRegErr r = reg->Delete(key.root(), key.list(), CISsamNormal);
  if (r != CISRegOk) throw Failure::Code(what + " (a key with subkeys is kept)", r);
  PrintResult(g, Json{{"deleted", ToUtf8(o.key)}}, "deleted " + o.key);
}

// ---- Watching ----

// A value's type by its Windows name, and the value as reg get shows it (JSON and text).
const char* TypeName(unsigned long type) {
  switch (type) {
    case 0:
      return "REG_NONE";
    case 1:
      return "REG_SZ";
    case 2:
      return "REG_EXPAND_SZ";
    case 3:
      return "REG_BINARY";
    case 4:
      return "REG_DWORD";
    case 7:
      return "REG_MULTI_SZ";
    case 11:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

// Fills *shown for the text line and returns the same value as JSON.
Json ValueJson(unsigned long type, const unsigned char* data, unsigned long size,
               std::string* shown) {
  // Both string types are cut at their first NUL. min() turns npos into the full size, so data
  // with no NUL is kept whole.
  if (type == 1 || type == 2) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::min(text.size(), text.find('\0')));
    *shown = '"' + text + '"';
    return ToUtf8(text);
  }
  // Decoded as in Get. A type-4 value of any other size falls through to hex.
  if (type == 4 && size == 4) {
    const unsigned long v =
        static_cast<unsigned long>(data[0]) | (static_cast<unsigned long>(data[1]) << 8) |
        (static_cast<unsigned long>(data[2]) << 16) | (static_cast<unsigned long>(data[3]) << 24);
    *shown = std::to_string(v);
    return v;
  }
  if (type == 7) {
    Json items = Json::array();
    std::string item;
    shown->clear();
    // Runs one step past the data and treats its end as a terminator, so a last string without a
    // NUL is still taken. Example: "a\0b" of size 3 shows "a", "b".
    for (unsigned long i = 0; i <= size; ++i) {
      if (i < size && data[i] != 0) {
        item += static_cast<char>(data[i]);
        continue;
      }
      if (item.empty()) break;
      *shown += (shown->empty() ? "" : ", ") + ('"' + item + '"');
      items.push_back(ToUtf8(item));
      item.clear();
    }
    return items;
  }
  *shown = Hex(data, size);
  return *shown;
}

void Watch(const Global& g, const RegOptions& o) {
  const KeyName key(o.key);
  const std::string what = "reg watch " + o.key;
  CISRegErr result = CISRegOk;
  // Watches the key alone, or with --subtree every key below it too, for all kinds of change.
  CISRegWatch watch(&result, key.root(), key.list(), o.subtree ? 1 : 0, CISRegWatchAll);
  if (result != CISRegOk) throw Failure::Code(what, result);
  // Keys are shown with the root as it was given.
  const std::string root = o.key.substr(0, o.key.find('\\'));
  // Signals are caught so that the loop below ends through StopRequested.
  CatchStopSignals();
  AnnounceWatch(o.key + (o.subtree ? " and its subtree" : ""), watch.Interval());
  while (!StopRequested()) {
    const CISRegErr waited = watch.Wait(kStopCheckMs);
    // CISRegErrNotFound from Wait only starts another wait, so the stop flag is checked again
    // after each wait of kStopCheckMs.
    if (waited == CISRegErrNotFound) continue;
    unsigned long count = 0;
    // Any other Wait error is thrown through r, just like a Changes error.
    const CISRegErr r = waited == CISRegOk ? watch.Changes(&count) : waited;
    if (r != CISRegOk) throw Failure::Code(what, r);
    for (unsigned long i = 0; i < count; ++i) {
      CISChangeKind kind = CISChangeAdded;
      const char* path = nullptr;
      const char* name = nullptr;
      const char* subkey = nullptr;
      unsigned long type = 0;
      const void* data = nullptr;
      unsigned long size = 0;
      // A change that cannot be read ends this batch. Changes already printed stay printed.
      if (watch.Change(i, &kind, &path, &name, &subkey, &type, &data, &size) != CISRegOk) break;
      const std::string shownKey = root + "\\" + path;
      Json out{{"key", ToUtf8(shownKey)}};
      std::string line = "[" + shownKey + "] ";
      // A non-null subkey means a subkey was added or removed. Otherwise the change is about a
      // value.
      if (subkey) {
        out["name"] = nullptr;
        out["subkey"] = ToUtf8(subkey);
        out["type"] = nullptr;
        out["value"] = nullptr;
        out["change"] = kind == CISChangeRemoved ? "removed" : "added";
        line +=
            std::string("subkey ") + subkey + (kind == CISChangeRemoved ? " removed" : " added");
      } else if (kind == CISChangeRemoved) {
        out["name"] = ToUtf8(name);
        out["type"] = nullptr;
        out["value"] = nullptr;
        line += ValueLabel(name) + " removed";
      } else {
        std::string shown;
        const char* typeName = TypeName(type);
        out["name"] = ToUtf8(name);
        // An unknown type appears in JSON as its number.
        out["type"] = typeName ? Json(typeName) : Json(type);
        out["value"] = ValueJson(type, static_cast<const unsigned char*>(data), size, &shown);
        line += ValueLabel(name) + " = " +
                (typeName ? std::string(typeName) : "type " + std::to_string(type)) + " " + shown;
      }
      if (g.json)
        PrintJsonLine(out);
      else
        std::cout << line << '\n';
    }
    std::cout.flush();
    // A reader gone or a full disk: stop and say so rather than watch on, printing nothing.
    if (!std::cout) throw Failure(what + ": standard output cannot be written");
  }
}

// ---- Registration files ----

namespace rf = regfile;

#ifndef _WIN32
// Matches like KeyName but returns null instead of throwing, which lets Export accept a root
// alone.
const Root* FindRoot(std::string_view name) {
  for (const Root& r : kRoots)
    if (SameName(name, r.name) || SameName(name, r.shortName)) return &r;
  return nullptr;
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

// With these deleters the unique_ptrs close the database and finalize statements on every exit,
// throws included.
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
    // Owned before rc is checked, so the handle is closed even when opening fails, and Fail can
    // add SQLite's message.
    db_.reset(db);
    if (rc != SQLITE_OK) Fail(path + " cannot be opened");
    // Waits up to 10 seconds while another connection holds a lock, instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    // Registered under the name REGNAME, so any use of that collation in the database compares as
    // CompareRegNames does.
    if (sqlite3_create_collation(db, "REGNAME", SQLITE_UTF8, nullptr, CompareRegNames) != SQLITE_OK)
      Fail("cannot read the database");
    // One read transaction: the export is one moment's state.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot read");
  }
  // Fails with SQLite's message. The statement is finalized when the returned Statement goes away.
  Statement Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK)
      Fail("the database cannot be read");
    return Statement(s);
  }
  // Adds sqlite3_errmsg whenever a handle is held.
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

// Read as a blob, so names and data keep their stored bytes, including NULs and text that is not
// UTF-8. SQL NULL gives an empty string.
std::string Column(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// Version 5.00 widens 8-bit names and texts that are not UTF-8; REGEDIT4 keeps them.
std::string Hint(const std::string& fault) {
  return fault.find(" as UTF-8") != std::string::npos ? " (--regedit4 keeps the stored bytes)" : "";
}

void Export(const Global& g, const RegOptions& o) {
  const std::string what = "reg export " + o.key;
  // The root is matched here, before any KeyName is built, so a root alone passes.
  const std::size_t cut = o.key.find('\\');
  const Root* root = FindRoot(std::string_view(o.key).substr(0, cut));
  if (!root) {
    // Constructing KeyName throws its usual root message.
    const KeyName refused(o.key);  // refuses the root with the usual message
    throw UsageError("'" + o.key + "' names no root");
  }
  std::vector<std::string> parts;
  // "HKLM" and "HKLM\" give no parts, and then the whole root is exported.
  if (cut != std::string::npos && cut + 1 < o.key.size()) parts = KeyName(o.key).parts();

  const std::string path = DatabaseOf(*root);
  std::error_code ec;
  // With no database file, a root alone exports as a header only, while a key below the root is
  // reported as missing.
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw Failure(what + ": " + path + " cannot be reached");
  if (!exists && !parts.empty()) throw Failure::Code(what + ": no such key", CISRegErrNotFound);

  const bool unicode = !o.regedit4;
  std::string text = rf::FileHeader(unicode);
  Json keys = Json::array();
  if (exists) {
    ReadOnlyRegistry db(path, what);
    // Each of the three statements is prepared once, then reset and rebound for every key.
    Statement find = db.Prepare("SELECT id, name FROM keys WHERE parent = ?1 AND name = ?2");
    Statement subkeys = db.Prepare("SELECT id, name FROM keys WHERE parent = ?1 ORDER BY name");
    Statement values = db.Prepare("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY name");
    // id 0 is the parent of the top-level keys, so the lookup starts there.
    sqlite3_int64 id = 0;
    std::string name = root->name;
    // Each part is looked up under the id the previous part found. The first missing level ends
    // the export with CISRegErrNotFound.
    for (const std::string& part : parts) {
      sqlite3_reset(find.get());
      sqlite3_bind_int64(find.get(), 1, id);
      sqlite3_bind_text(find.get(), 2, part.data(), static_cast<int>(part.size()),
                        SQLITE_TRANSIENT);
      if (!db.Step(find.get())) throw Failure::Code(what + ": no such key", CISRegErrNotFound);
      id = sqlite3_column_int64(find.get(), 0);
      // The stored spelling is used for the name, not the spelling typed.
      name += "\\" + Column(find.get(), 1);
      if (const std::string fault = rf::WrittenLevelFault(Column(find.get(), 1), unicode);
          !fault.empty())
        throw Failure(what + ": [" + name + "] holds " + fault +
                      ", more than an import can store back" + Hint(fault));
    }
    // Depth first, parents before children, as the Windows tools write them.
    std::function<void(sqlite3_int64, const std::string&)> walk = [&](sqlite3_int64 key,
                                                                      const std::string& keyName) {
      if (key != 0) {
        text += rf::KeyLine(keyName, unicode);
        sqlite3_reset(values.get());
        sqlite3_bind_int64(values.get(), 1, key);
        while (db.Step(values.get())) {
          const std::string valueName = Column(values.get(), 0);
          const auto type = static_cast<unsigned long>(sqlite3_column_int64(values.get(), 1));
          const std::string data = Column(values.get(), 2);
          // A value another program wrote that an import cannot store back would make a
          // file that restores everything but it, or that the import refuses whole:
          // refused, so no such backup is made.
          if (const std::string fault = rf::WrittenValueFault(valueName, type, data, unicode);
              !fault.empty())
            throw Failure(what + ": [" + keyName + "] " + ValueLabel(valueName) + " holds " +
                          fault + ", which an import cannot store back" + Hint(fault));
          text += rf::ValueLine(valueName, type, data, unicode) + "\r\n";
        }
        // A blank line follows each key's values.
        text += "\r\n";
        keys.push_back(ToUtf8(keyName));
      }
      // Children are collected in full before any recursion. The subkeys statement is shared, and
      // a nested call resets it, which would drop the rows not yet stepped.
      std::vector<std::pair<sqlite3_int64, std::string>> children;
      sqlite3_reset(subkeys.get());
      sqlite3_bind_int64(subkeys.get(), 1, key);
      while (db.Step(subkeys.get()))
        children.emplace_back(sqlite3_column_int64(subkeys.get(), 0), Column(subkeys.get(), 1));
      for (const auto& [child, childName] : children) {
        if (const std::string fault = rf::WrittenLevelFault(childName, unicode); !fault.empty())
          throw Failure(what + ": [" + keyName + "\\" + childName + "] holds " + fault +
                        ", more than an import can store back" + Hint(fault));
        walk(child, keyName + "\\" + childName);
      }
    };
    walk(id, name);
  }
  // WriteOutput receives the file's bytes. The JSON summary is printed only when the file goes
  // elsewhere, since otherwise standard output carries the file itself.
  WriteOutput(o.output, rf::FileBytes(text, unicode), what);
  if (g.json && !o.output.empty() && o.output != "-")
    PrintJson(Json{{"key", ToUtf8(o.key)}, {"file", ToUtf8(o.output)}, {"keys", std::move(keys)}});
}
#else
void Export(const Global&, const RegOptions& o) {
  throw Failure("reg export " + o.key +
                ": not on Windows, where the registry store is the "
                "system registry (use regedit /E)");
}
#endif

// What a change failed midway leaves behind besides the changes before it.
std::string PartlyMade(const rf::RegChange& c, bool there) {
  // "there" says whether the change's key existed before the change was applied.
  if (c.kind == rf::RegChange::kDeleteKey)
    return "; keys below " + c.key + " may be deleted already";
  if (!there && c.kind != rf::RegChange::kDeleteValue)
    return "; levels of " + c.key + " may be created already";
  return "";
}

// Parses the whole file first, so a format fault stops the import before any change is made. The
// changes are then applied one by one, in file order.
void Import(const Global& g, const RegOptions& o) {
  const std::string what = "reg import";
  std::vector<rf::RegChange> changes;
  try {
    changes = rf::ParseRegFile(ReadInputFile(o.input, what));
  } catch (const rf::RegFileFault& fault) {
    throw ImportFault(o.input, fault.line(), fault.what());
  }
  Json list = Json::array();
  std::size_t firstLine = 0, lastLine = 0;
  rf::PlannedKeys planned;
  for (const rf::RegChange& c : changes) {
    // A dry run judges existence from the planned keys, so a key that an earlier line creates
    // counts as present. A real run asks the store.
    const bool there = o.dryRun ? planned.There(c) : rf::KeyThere(c);
    planned.Note(c);
    std::string shown;
    const char* kind = "";
    switch (c.kind) {
      case rf::RegChange::kCreateKey:
        kind = "create-key";
        shown = "create key " + c.key + (there ? " (there)" : "");
        break;
      case rf::RegChange::kDeleteKey:
        kind = "delete-key";
        shown = "delete key " + c.key + (there ? "" : " (not there)");
        break;
      case rf::RegChange::kDeleteValue:
        kind = "delete";
        shown = "delete " + c.key + " " + ValueLabel(c.name);
        break;
      case rf::RegChange::kSetValue:
        kind = "set";
        shown = "set " + c.key + " " + ValueLabel(c.name) + " (" +
                (c.type == rf::kSz        ? "REG_SZ"
                 : c.type == rf::kDword   ? "REG_DWORD"
                 : c.type == rf::kMultiSz ? "REG_MULTI_SZ"
                                          : "REG_BINARY") +
                ")";
        break;
    }
    if (!o.dryRun) {
      // Each change is applied as soon as it is reached. The first failure stops the import, and
      // the changes before it stay written.
      if (const long r = rf::ApplyRegChange(c); r != CISRegOk) {
        // The file was checked whole; what fails now is the store itself (I/O, memory).
        // The message says what stays written.
        const std::string written = list.empty()
                                        ? "nothing was written before it"
                                        : "the " + std::to_string(list.size()) +
                                              " changes of lines " + std::to_string(firstLine) +
                                              " to " + std::to_string(lastLine) + " were written";
        const std::string message = what + " " + o.input + ":" + std::to_string(c.line) + ": " +
                                    shown + " failed; " + written + PartlyMade(c, there);
        // The JSON report, with the changes made so far, is printed before the throw so a JSON
        // reader still gets it.
        if (g.json)
          PrintJson(
              Json{{"file", ToUtf8(o.input)},
                   {"dryRun", false},
                   {"changes", std::move(list)},
                   {"error",
                    {{"message", ToUtf8(OneLine(message))}, {"code", r}, {"name", CodeName(r)}}}});
        throw Failure::Code(message, r);
      }
    }
    if (!g.json) std::cout << (o.dryRun ? "would " : "") << shown << '\n';
    list.push_back(
        Json{{"line", c.line}, {"change", kind}, {"key", ToUtf8(c.key)}, {"name", ToUtf8(c.name)}});
    // firstLine is set only by the first change that succeeds. lastLine follows each later one.
    if (firstLine == 0) firstLine = c.line;
    lastLine = c.line;
  }
  if (g.json)
    PrintJson(Json{{"file", ToUtf8(o.input)}, {"dryRun", o.dryRun}, {"changes", std::move(list)}});
}

}  // namespace

void AddRegCommand(CLI::App& app, Global& global) {
  // A single options object is shared by every callback through shared_ptr, so it outlives this
  // function. global is captured by reference.
  auto o = std::make_shared<RegOptions>();
  CLI::App* reg = app.add_subcommand(
      "reg",
      "Read and change the registry store (keys as ROOT\\path\\key, e.g. HKLM\\Software\\X)");
  // Exactly one reg subcommand must be given.
  reg->require_subcommand(1);

  CLI::App* get =
      reg->add_subcommand("get", "Print one value (the key's default value without NAME)");
  get->add_option("key", o->key, "ROOT\\path\\key")->required();
  get->add_option("name", o->name, "Value name");
  get->callback([&global, o] { Get(global, *o); });

  CLI::App* set = reg->add_subcommand("set", "Store one value (a string unless a type is given)");
  set->add_option("key", o->key, "ROOT\\path\\key (created when missing)")->required();
  // Required, but may be "" to address the default value. For get the name is optional and
  // defaults to empty.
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
  // NotEmpty applies to this option as given.
  NotEmpty(exp->add_option("-o,--output", o->output, "Write to this file, not standard output"));
  exp->add_flag("--regedit4", o->regedit4,
                "Write the 8-bit REGEDIT4 format (default: version 5.00, UTF-16)");
  exp->callback([&global, o] { Export(global, *o); });

  CLI::App* imp = reg->add_subcommand("import", "Apply a registration file");
  NotEmpty(imp->add_option("file", o->input, "The file to import (- for standard input)"))
      ->required();
  imp->add_flag("--dry-run", o->dryRun, "Only show what would change");
  imp->callback([&global, o] { Import(global, *o); });

  CLI::App* watch = reg->add_subcommand(
      "watch",
      "Print each change of a key's values and subkeys as it happens, made by any program, "
      "until interrupted");
  // Watching starts even when the key does not exist yet.
  watch->add_option("key", o->key, "ROOT\\path\\key (need not exist yet)")->required();
  // Sets the subtree flag that Watch passes to CISRegWatch.
  watch->add_flag("--subtree", o->subtree, "Also every key below it");
  watch->callback([&global, o] { Watch(global, *o); });
}

}  // namespace csctl
