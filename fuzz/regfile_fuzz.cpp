// Fuzzes the registration-file parser of csctl's reg import with whole files. A file is
// refused at a line inside it, or its changes apply to the registry store without a
// failure (the parser checked them against the store's limits) and leave exactly the
// keys and values a model of the changes holds, byte for byte. A file written from those
// keys and values, in either format, parses back to the same ones.
#include <cslib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tools/regfile/reg_file.h"

namespace rf = csctl::regfile;
using cslib_fuzz::Upper;

namespace {

struct Value {
  std::string name;
  unsigned long type = 0;
  std::string data;
  bool operator==(const Value& o) const {
    return name == o.name && type == o.type && data == o.data;
  }
};

struct Key {
  std::string root;
  std::vector<std::string> levels;      // as first spelled
  std::map<std::string, Value> values;  // by upper-cased name
  bool operator==(const Key& o) const {
    return root == o.root && levels == o.levels && values == o.values;
  }
};

// Keys by the upper-cased path below their root, root first: what a registry holds after
// a file's changes, with names matched as the store matches them.
using Model = std::map<std::string, Key>;

std::string PathOf(const std::string& root, const std::vector<std::string>& levels,
                   std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) path += "\\" + levels[i];
  return Upper(path);
}

Key& Ensure(Model& model, const rf::RegChange& c) {
  Key* key = nullptr;
  for (std::size_t i = 1; i <= c.levels.size(); ++i) {
    auto [it, made] = model.try_emplace(PathOf(c.root, c.levels, i));
    if (made) {
      it->second.root = c.root;
      // A level keeps the spelling it was made with; the levels above, theirs.
      it->second.levels = i > 1 ? key->levels : std::vector<std::string>{};
      it->second.levels.push_back(c.levels[i - 1]);
    }
    key = &it->second;
  }
  return *key;
}

void Apply(Model& model, const rf::RegChange& c) {
  const std::string path = PathOf(c.root, c.levels, c.levels.size());
  switch (c.kind) {
    case rf::RegChange::kCreateKey:
      Ensure(model, c);
      break;
    case rf::RegChange::kDeleteKey:
      for (auto it = model.begin(); it != model.end();)
        it = it->first == path || it->first.compare(0, path.size() + 1, path + "\\") == 0
                 ? model.erase(it)
                 : std::next(it);
      break;
    case rf::RegChange::kDeleteValue:
      if (auto it = model.find(path); it != model.end()) it->second.values.erase(Upper(c.name));
      break;
    case rf::RegChange::kSetValue:
      Ensure(model, c).values[Upper(c.name)] = Value{c.name, c.type, c.data};
      break;
  }
}

Model ModelOf(const std::vector<rf::RegChange>& changes) {
  Model model;
  for (const rf::RegChange& c : changes) Apply(model, c);
  return model;
}

std::string FileOf(const Model& model, bool unicode) {
  std::string text = rf::FileHeader(unicode);
  for (const auto& [path, key] : model) {
    std::string name = key.root;
    for (const std::string& level : key.levels) name += "\\" + level;
    text += rf::KeyLine(name, unicode);
    for (const auto& [upper, v] : key.values) {
      // The store keeps a string with its terminator; the writer is given what it reads.
      const std::string stored = v.type == rf::kSz ? v.data + '\0' : v.data;
      text += rf::ValueLine(v.name, v.type, stored, unicode) + "\r\n";
    }
    text += "\r\n";
  }
  return rf::FileBytes(text, unicode);
}

bool Utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// Whether version 5.00, which carries text as UTF-16, can hold every name and text as it is.
bool AllUtf8(const Model& model) {
  for (const auto& [path, key] : model) {
    for (const std::string& level : key.levels)
      if (!Utf8(level)) return false;
    for (const auto& [upper, v] : key.values)
      if (!Utf8(v.name) || ((v.type == rf::kSz || v.type == rf::kMultiSz) && !Utf8(v.data)))
        return false;
  }
  return true;
}

bool Writable(const Model& model, bool unicode) {
  for (const auto& [path, key] : model) {
    for (const std::string& level : key.levels)
      if (!rf::WrittenLevelFault(level, unicode).empty()) return false;
    for (const auto& [upper, v] : key.values) {
      const std::string stored = v.type == rf::kSz ? v.data + '\0' : v.data;
      if (!rf::WrittenValueFault(v.name, v.type, stored, unicode).empty()) return false;
    }
  }
  return true;
}

// The store holds exactly the model's keys (each lists the model's subkeys) and values.
void CheckStore(const Model& model) {
  for (const auto& [path, key] : model) {
    CISStringList list;
    for (const std::string& level : key.levels) FUZZ_CHECK(list.Add(level.c_str()) == CISStrOk);
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, key.root.c_str(), &list);
    FUZZ_CHECK(r == CISRegOk);
    std::vector<std::string> expected;
    // Paths below this key sort together (a sibling such as "A B" may sort before them).
    for (auto it = model.lower_bound(path + "\\"); it != model.end(); ++it) {
      if (it->first.compare(0, path.size() + 1, path + "\\") != 0) break;
      if (it->second.levels.size() == key.levels.size() + 1)
        expected.push_back(it->second.levels.back());
    }
    CISStringList names;
    r = reg.Retrieve(&names);
    if (expected.size() < 255) {
      FUZZ_CHECK(r == CISRegOk);
      std::vector<std::string> listed;
      for (unsigned i = 1; i <= names.Count(); ++i)
        listed.emplace_back(names.Find(static_cast<unsigned char>(i)));
      std::sort(listed.begin(), listed.end());
      std::sort(expected.begin(), expected.end());
      FUZZ_CHECK(listed == expected);
    }
    for (const auto& [upper, v] : key.values) {
      if (v.type == rf::kSz) {
        std::string text(rf::kMaxStringChars + 1, '\x7f');
        FUZZ_CHECK(reg.Retrieve(v.name.c_str(), text.data(), rf::kMaxStringChars, nullptr) ==
                   CISRegOk);
        FUZZ_CHECK(text.c_str() == v.data);
        continue;
      }
      const char* type = v.type == rf::kDword     ? "REG_DWORD"
                         : v.type == rf::kMultiSz ? "REG_MULTI_SZ"
                                                  : "REG_BINARY";
      std::string bytes(rf::kMaxValueBytes, '\0');
      unsigned short length = 0;
      FUZZ_CHECK(reg.Retrieve(v.name.c_str(), bytes.data(), rf::kMaxValueBytes, &length, type,
                              nullptr, 0) == CISRegOk);
      FUZZ_CHECK(bytes.substr(0, length) == v.data);
    }
  }
}

// Takes every key the model holds out of the store again, for the next input.
void Clear(const Model& model) {
  for (const auto& [path, key] : model) {
    if (key.levels.size() != 1) continue;
    rf::RegChange gone;
    gone.kind = rf::RegChange::kDeleteKey;
    gone.root = key.root;
    gone.levels = key.levels;
    FUZZ_CHECK(rf::ApplyRegChange(gone) == CISRegOk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string windir = cslib_fuzz::MakeWindowsDirectory();
  (void)windir;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::vector<rf::RegChange> changes;
  try {
    changes = rf::ParseRegFile(raw);
  } catch (const rf::RegFileFault& fault) {
    // A fault names a line of the file (an empty file its line 1).
    std::size_t lines = 1;
    for (char c : raw) lines += c == '\n';
    FUZZ_CHECK(fault.line() >= 1 && fault.line() <= lines);
    return 0;
  }
  for (const rf::RegChange& c : changes) {
    FUZZ_CHECK(c.levels.size() >= 1 && c.levels.size() <= rf::kMaxKeyLevels);
    FUZZ_CHECK(rf::ValueNameFault(c.name).empty());
  }

  const Model model = ModelOf(changes);
  // Every change the parser let through, the store takes.
  for (const rf::RegChange& c : changes) FUZZ_CHECK(rf::ApplyRegChange(c) == CISRegOk);
  CheckStore(model);
  Clear(model);

  for (const bool unicode : {false, true}) {
    // Version 5.00 may widen text that is not UTF-8 past a limit: csctl's export refuses
    // such a file, and the writer says so.
    if (!Writable(model, unicode)) {
      FUZZ_CHECK(unicode && !AllUtf8(model));
      continue;
    }
    const std::string file = FileOf(model, unicode);
    std::vector<rf::RegChange> again;
    try {
      again = rf::ParseRegFile(file);
    } catch (const rf::RegFileFault& fault) {
      std::fprintf(stderr, "a written file refused at line %zu: %s\n", fault.line(), fault.what());
      cslib_fuzz::Fail("a written file parses", __FILE__, __LINE__);
    }
    if (!unicode || AllUtf8(model)) FUZZ_CHECK(ModelOf(again) == model);
  }
  return 0;
}
