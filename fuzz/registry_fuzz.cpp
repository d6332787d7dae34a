// Fuzzes the registry store: a script chooses key lists below a fresh key of the
// current user's root and stores, reads and deletes string and typed values there,
// and lists subkeys. A model of what each key holds checks every result: a value
// reads back exactly as stored (names without regard to ASCII case), a missing one
// is not found, another type is refused, and a key lists exactly the subkeys made
// under it, in the order of their upper-cased names.
#include <cslib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"

using cslib_fuzz::Op;
using cslib_fuzz::Upper;

namespace {

struct Value {
  bool text = false;  // a string value (stored through the text call)
  std::string type;   // the type name a typed value carries
  std::string bytes;
};

struct Key {
  std::map<std::string, Value> values;          // by upper-cased name
  std::map<std::string, std::string> children;  // upper-cased name -> spelling made
};

const char* const kTypes[] = {"REG_BINARY", "REG_DWORD", "REG_MULTI_SZ", "REG_SZ"};

class Session {
 public:
  explicit Session(unsigned long serial) {
    top_ = "Fuzz" + std::to_string(serial);
    path_ = {top_};
  }

  void Run(const Op& op) {
    const std::string name(op.Field(0).c_str());
    switch (op.code) {
      case 'K': {  // K level|level...: the key list below this input's own key
        std::vector<std::string> path = {top_};
        for (const std::string& f : op.fields) {
          std::string level(f.c_str());
          std::replace(level.begin(), level.end(), '\\', '/');
          if (level.empty() || level.size() > 64) return;
          path.push_back(level);
        }
        if (path.size() > 6) return;
        path_ = path;
        break;
      }
      case 'S':  // S name|text
        StoreText(name, std::string(op.Field(1).c_str()));
        break;
      case 'B':  // B name|type|bytes
        StoreTyped(name, kTypes[op.Number(1, 3)], op.Field(2));
        break;
      case 'R':  // R name
        Read(name);
        break;
      case 'D':  // D name
        DeleteValue(name);
        break;
      case 'L':
        List();
        break;
      default:
        break;
    }
  }

 private:
  // A reg object on the current key list; the list must outlive it.
  struct Bound {
    CISStringList list;
    std::unique_ptr<CISReg> reg;
  };
  void Bind(Bound* b) {
    for (std::size_t i = 0; i < path_.size(); ++i)
      FUZZ_CHECK(b->list.Add(path_[i].c_str()) == CISStrOk);
    CISRegErr r = CISRegErrFailed;
    b->reg.reset(new CISReg(&r, "HKEY_CURRENT_USER", &b->list));
    FUZZ_CHECK(r == CISRegOk);
  }

  // The key the current list names now exists, and so does every key above it.
  void Made() {
    std::string at;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      const std::string up = Upper(path_[i]);
      if (i > 0) keys_[at].children.emplace(up, path_[i]);
      at += (i ? "\\" : "") + up;
      made_.insert(at);
    }
  }
  std::string PathUpTo(std::size_t levels) const {
    std::string at;
    for (std::size_t i = 0; i < levels; ++i) at += (i ? "\\" : "") + Upper(path_[i]);
    return at;
  }
  Key& Current() { return keys_[PathUpTo(path_.size())]; }
  // Whether the key above the current one was made: the store may create only the last
  // level, so a write below a missing key may fail (or make the whole path).
  bool ParentExists() const { return path_.size() == 1 || made_.count(PathUpTo(path_.size() - 1)); }

  void StoreText(const std::string& name, const std::string& text) {
    Bound b;
    Bind(&b);
    const bool parent = ParentExists();
    const CISRegErr r = b.reg->Store(name.c_str(), text.c_str(), CISsamNormal);
    if (!parent && r != CISRegOk) return;
    FUZZ_CHECK(r == CISRegOk);
    Made();
    Current().values[Upper(name)] = Value{true, "", text};
    Read(name);
  }

  void StoreTyped(const std::string& name, const char* type, const std::string& bytes) {
    if (bytes.empty() || bytes.size() > 0xFFFF) return;
    Bound b;
    Bind(&b);
    const bool parent = ParentExists();
    const CISRegErr r = b.reg->Store(name.c_str(), bytes.data(),
                                     static_cast<unsigned short>(bytes.size()), type, CISsamNormal);
    if (!parent && r == CISRegErrFailed) return;
    const bool known = std::strcmp(type, "REG_SZ") != 0;
    FUZZ_CHECK(r == (known ? CISRegOk : CISRegErrType));
    Made();
    // An unknown type name stores the bytes as binary.
    Current().values[Upper(name)] = Value{false, known ? type : "REG_BINARY", bytes};
    Read(name);
  }

  void Read(const std::string& name) {
    Bound b;
    Bind(&b);
    const auto& values = Current().values;
    const auto it = values.find(Upper(name));
    std::vector<char> text(70000, '\x7f');
    const CISRegErr rt = b.reg->Retrieve(name.c_str(), text.data(), 65535, nullptr);
    std::vector<unsigned char> data(70000, 0xEE);
    unsigned short length = 0;
    const char* type =
        it != values.end() && !it->second.text ? it->second.type.c_str() : "REG_BINARY";
    const CISRegErr rb =
        b.reg->Retrieve(name.c_str(), data.data(), 65535, &length, type, nullptr, 0);
    if (it == values.end()) {
      FUZZ_CHECK(rt == CISRegErrNotFound);
      FUZZ_CHECK(rb == CISRegErrNotFound);
      return;
    }
    const Value& v = it->second;
    if (v.text) {
      FUZZ_CHECK(rt == CISRegOk);
      FUZZ_CHECK(std::string(text.data()) == v.bytes);
      FUZZ_CHECK(rb == CISRegErrType);
      return;
    }
    FUZZ_CHECK(rt == CISRegErrType);
    FUZZ_CHECK(rb == CISRegOk);
    FUZZ_CHECK(length == v.bytes.size());
    FUZZ_CHECK(std::memcmp(data.data(), v.bytes.data(), v.bytes.size()) == 0);
    // Too little room: nothing read, and the size the value needs.
    length = 0;
    const CISRegErr small =
        b.reg->Retrieve(name.c_str(), data.data(), static_cast<unsigned short>(v.bytes.size() - 1),
                        &length, type, nullptr, 0);
    FUZZ_CHECK(small == CISRegErrNotFound);
    FUZZ_CHECK(length == v.bytes.size());
  }

  void DeleteValue(const std::string& name) {
    Bound b;
    Bind(&b);
    const bool parent = ParentExists();
    const CISRegErr r = b.reg->Delete(name.c_str(), nullptr);
    if (!parent && r == CISRegErrFailed) return;
    FUZZ_CHECK(r == CISRegOk);
    Made();  // a missing key is made by the deletion
    Current().values.erase(Upper(name));
    Read(name);
  }

  void List() {
    Bound b;
    Bind(&b);
    CISStringList names;
    const CISRegErr r = b.reg->Retrieve(&names);
    const Key& key = Current();
    if (r != CISRegOk) {
      // Only a key never made may be missing.
      FUZZ_CHECK(key.children.empty() && key.values.empty());
      return;
    }
    std::vector<std::string> got;
    // Entries are counted from 1 (Find(0) is the last one).
    for (int i = 1; i <= names.Count(); ++i)
      got.emplace_back(names.Find(static_cast<unsigned char>(i)));
    std::vector<std::string> want;
    for (const auto& [upper, spelling] : key.children) want.push_back(spelling);
    // std::map orders by the upper-cased name, bytes unsigned as the store orders them.
    FUZZ_CHECK(got == want);
  }

  std::string top_;
  std::vector<std::string> path_;
  std::map<std::string, Key> keys_;  // by upper-cased path
  std::set<std::string> made_;       // upper-cased paths of the keys that exist
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cslib_fuzz::MakeWindowsDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned long serial = 0;
  const cslib_fuzz::Script script = cslib_fuzz::ReadScript(data, size, 24);
  Session session(++serial);
  for (const Op& op : script.ops) session.Run(op);
  return 0;
}
