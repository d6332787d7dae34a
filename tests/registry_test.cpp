// The registry store: key lists and roots, following a changed key list, RegKey,
// storing, reading, listing and deleting through CISReg, and two processes writing
// one key at once.
#include "port/registry.h"

#include <cslib.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "support/allocfail.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

namespace port = cslib::port;
using cstest::Child;
using cstest::MappedPages;

// Tests CISReg, RegKey and KeyExists against the registry. Each test builds a CISStringList key
// list and constructs a CISReg from a root name and that list. It then stores, reads, lists or
// deletes through the object. Results are checked through direct port:: calls (Exists, RawValue,
// MakeKey), so what CISReg reports is compared with what the registry actually holds. Failure
// cases use PROT_NONE pages, a failing allocator, objects whose selection failed or that were
// destroyed, concurrent child processes, and a database directory that cannot be looked up.
// kMachine is the root name most tests select.
constexpr const char* kMachine = "HKEY_LOCAL_MACHINE";

// Adds the entries in order and stops at the first one the list refuses, naming it. An ASSERT
// inside a void helper returns only from the helper, so the calling test goes on with a shorter
// list.
void Fill(CISStringList& list, std::initializer_list<const char*> entries) {
  for (const char* e : entries) ASSERT_EQ(list.Add(e), CISStrOk) << e;
}

// Whether `path` exists below a root, asked of the registry directly.
bool Exists(std::uintptr_t root, const char* path) {
  // Only a successful open counts as existing. The handle is closed at once because only existence
  // matters here.
  port::RegHandle key = nullptr;
  if (port::OpenRegistryKey(port::RootHandle(root), path, &key) != port::kRegSuccess) return false;
  port::CloseRegistryKey(key);
  return true;
}

// Shorthand for the local-machine root, which holds the keys of every test except
// RootNamesMatchExactly.
bool Exists(const char* path) {
  return Exists(port::kRegLocalMachine, path);
}

// The tests rely on one call creating each missing level of the path: after
// MakeKey("Del\\Parent\\Child"), Exists("Del\\Parent") is expected to hold.
void MakeKey(const char* path) {
  port::RegHandle key = nullptr;
  ASSERT_EQ(port::CreateRegistryKey(port::RootHandle(port::kRegLocalMachine), path, &key, nullptr),
            port::kRegSuccess);
  port::CloseRegistryKey(key);
}

// The type and bytes of a value, asked of the registry directly.
bool RawValue(const char* path, const char* name, unsigned long* type, std::string* bytes) {
  // Reads without going through CISReg, so a test sees the exact type and bytes that were written,
  // terminating zero included.
  port::RegHandle key = nullptr;
  if (port::OpenRegistryKey(port::RootHandle(port::kRegLocalMachine), path, &key) !=
      port::kRegSuccess)
    return false;
  char buf[512];
  unsigned long size = sizeof buf;
  // The key is closed before rc is checked, so the success path and the failure path both release
  // it.
  const long rc = port::QueryRegistryValue(key, name, type, buf, &size);
  port::CloseRegistryKey(key);
  if (rc != port::kRegSuccess) return false;
  // size goes in as the buffer's capacity and comes back as the stored length, so the bytes are
  // copied by size rather than up to the first zero.
  bytes->assign(buf, size);
  return true;
}

// Passes one byte less than the zero-filled buffer, so a 127-character read plus its terminator
// fits in 128 bytes. A failure comes back as its code in angle brackets, which lets a test compare
// a success and a failure as one string.
std::string GetString(CISReg& reg, const char* name) {
  char buf[128] = {};
  const CISRegErr r = reg.Retrieve(name, buf, sizeof buf - 1, nullptr);
  return r == CISRegOk ? std::string(buf) : "<" + std::to_string(r) + ">";
}

std::vector<std::string> Names(CISStringList& list) {
  std::vector<std::string> names;
  // Find counts from 1 to Count() here, so the names come back in list order; the other tests read
  // Find(0) as the last entry.
  for (int i = 1; i <= list.Count(); ++i) names.push_back(list.Find(static_cast<unsigned char>(i)));
  return names;
}

// Every test uses cstest::WinDirTest unchanged as its fixture.
class RegistryStore : public cstest::WinDirTest {};

// The entries are joined into one path. A separator at either end of an entry is dropped, and an
// entry may hold inner separators. An empty list, a lone or doubled separator, an empty entry, or
// a trailing separator on the last entry is refused with CISRegErrBadKeyList.
TEST_F(RegistryStore, KeyListSyntax) {
  // Store(nullptr) creates only the last level, so the levels above it must exist already. The
  // single-entry cases create Settings right under the root.
  MakeKey("Software\\Example");
  struct Case {
    std::initializer_list<const char*> entries;
    CISRegErr select;
    const char* key;  // where Store(nullptr, ...) creates it
  } cases[] = {
      {{"Software", "Example", "Settings"}, CISRegOk, "Software\\Example\\Settings"},
      {{"Software\\", "Example\\", "Settings"}, CISRegOk, "Software\\Example\\Settings"},
      {{"\\Software", "\\Example\\", "\\Settings"}, CISRegOk, "Software\\Example\\Settings"},
      {{"Software\\Example", "Settings"}, CISRegOk, "Software\\Example\\Settings"},
      {{"Software", "Example\\Settings"}, CISRegOk, "Software\\Example\\Settings"},
      {{"Settings"}, CISRegOk, "Settings"},
      {{"\\Settings"}, CISRegOk, "Settings"},
      {{}, CISRegErrBadKeyList, nullptr},
      {{"\\"}, CISRegErrBadKeyList, nullptr},
      {{"Software", ""}, CISRegErrBadKeyList, nullptr},
      {{"Software", "Settings\\"}, CISRegErrBadKeyList, nullptr},
      {{"Software", "\\\\"}, CISRegErrBadKeyList, nullptr},
  };
  for (const Case& c : cases) {
    CISStringList list;
    Fill(list, c.entries);
    // The list is empty in one case, so Find(0) is guarded.
    SCOPED_TRACE(std::to_string(list.Count()) + " entries, last " +
                 (list.Count() ? list.Find(0) : "none"));
    // r starts as a failure, so the expectation proves the constructor wrote it.
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, kMachine, &list);
    EXPECT_EQ(r, c.select);
    if (c.key) {
      // After each check the key is deleted, so the next case starts from the same tree.
      EXPECT_EQ(reg.Store(nullptr, CISsamNormal), CISRegOk);
      EXPECT_TRUE(Exists(c.key));
      ASSERT_EQ(port::DeleteRegistryKey(port::RootHandle(port::kRegLocalMachine), c.key),
                port::kRegSuccess);
    } else {
      // A refused list leaves nothing selected, and Store repeats the constructor's code.
      EXPECT_EQ(reg.Store(nullptr, CISsamNormal), c.select);
    }
  }
}

// However the key list spells the path, a read finds the key its selection names, and
// a level missing anywhere on the way reads as a missing value.
TEST_F(RegistryStore, ReadsFindTheKeyHoweverTheListSpellsIt) {
  // The value is stored once under the plain spelling. Each case then reads it through a
  // differently spelled list.
  MakeKey("Software\\Example");
  {
    CISStringList list;
    Fill(list, {"Software", "Example", "Settings"});
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, kMachine, &list);
    ASSERT_EQ(reg.Store("Port", "LPT1:", CISsamNormal), CISRegOk);
  }
  // What GetString returns for a read that finds nothing.
  const std::string missing = "<" + std::to_string(CISRegErrNotFound) + ">";
  // Case is ignored when the path is matched. A doubled separator after a middle entry, or a level
  // below Settings, still passes the list check (r is CISRegOk) but names a key that does not
  // exist.
  struct Case {
    std::initializer_list<const char*> entries;
    std::string read;
  } cases[] = {
      {{"Software", "Example", "Settings"}, "LPT1:"},
      {{"Software\\", "Example\\", "Settings"}, "LPT1:"},
      {{"\\Software", "\\Example\\", "\\Settings"}, "LPT1:"},
      {{"Software\\Example", "Settings"}, "LPT1:"},
      {{"Software", "Example\\Settings"}, "LPT1:"},
      {{"software", "EXAMPLE", "settings"}, "LPT1:"},
      {{"Missing", "Example", "Settings"}, missing},
      {{"Software", "Missing", "Settings"}, missing},
      {{"Software", "Example", "Missing"}, missing},
      {{"Software", "Example\\\\", "Settings"}, missing},
      {{"Software", "Example", "Settings\\Deeper"}, missing},
  };
  for (const Case& c : cases) {
    CISStringList list;
    Fill(list, c.entries);
    // Every case here has at least two entries, so Find(2) always has an entry to show.
    SCOPED_TRACE(std::to_string(list.Count()) + " entries, second " + list.Find(2));
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, kMachine, &list);
    ASSERT_EQ(r, CISRegOk);
    EXPECT_EQ(GetString(reg, "Port"), c.read);
    // A REG_BINARY read separates the outcomes: a string value that is found fails on its type,
    // and a missing one fails as not found. This confirms that a matching case really reached the
    // key.
    unsigned short length = 0;
    char bytes[8];
    EXPECT_EQ(reg.Retrieve("Port", bytes, sizeof bytes, &length, "REG_BINARY", nullptr, 0),
              c.read == missing ? CISRegErrNotFound : CISRegErrType);
  }
  // Reads under missing levels create nothing.
  EXPECT_FALSE(Exists("Software\\Missing"));
  EXPECT_FALSE(Exists("Missing"));
}

// Each root name has to reach its own root. The value is written through CISReg, then read back
// with port:: under that root's handle.
TEST_F(RegistryStore, RootNamesMatchExactly) {
  const struct {
    const char* name;
    std::uintptr_t root;
  } known[] = {{"HKEY_LOCAL_MACHINE", port::kRegLocalMachine},
               {"HKEY_CURRENT_USER", port::kRegCurrentUser},
               {"HKEY_USERS", port::kRegUsers},
               {"HKEY_CLASSES_ROOT", port::kRegClassesRoot}};
  CISStringList list;
  Fill(list, {"Rooted"});
  for (const auto& k : known) {
    SCOPED_TRACE(k.name);
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, k.name, &list);
    ASSERT_EQ(r, CISRegOk);
    // The root's own name is stored as the value, so the read-back shows which root received it.
    ASSERT_EQ(reg.Store("root", k.name, CISsamNormal), CISRegOk);
    port::RegHandle key = nullptr;
    ASSERT_EQ(port::OpenRegistryKey(port::RootHandle(k.root), "Rooted", &key), port::kRegSuccess);
    char buf[32] = {};
    unsigned long size = sizeof buf;
    EXPECT_EQ(port::QueryRegistryValue(key, "root", nullptr, buf, &size), port::kRegSuccess);
    EXPECT_STREQ(buf, k.name);
    port::CloseRegistryKey(key);
  }
  // Lower case, a trailing blank, extra or missing characters, the empty name, and a root name not
  // in the table are all unknown roots. Every later call on the object repeats that code, and
  // KeyExists answers 0.
  for (const char* bad : {"hkey_local_machine", "HKEY_LOCAL_MACHINE ", "HKEY_LOCAL_MACHINEX",
                          "HKEY_LOCAL", "", "HKEY_CURRENT_CONFIG"}) {
    SCOPED_TRACE(bad);
    // r starts at CISRegOk, so only a constructor that reports the failure passes.
    CISRegErr r = CISRegOk;
    CISReg reg(&r, bad, &list);
    EXPECT_EQ(r, CISRegErrUnknownRoot);
    EXPECT_EQ(reg.Store("v", "x", CISsamNormal), CISRegErrUnknownRoot);
    CISStringList names;
    EXPECT_EQ(reg.Retrieve(&names), CISRegErrUnknownRoot);
    EXPECT_EQ(CISReg::KeyExists(bad, &list), 0);
  }
}

// The list is not copied at selection. Each operation reads the caller's list again, so a Replace
// or an Add between calls changes where the next call goes.
TEST_F(RegistryStore, FollowsTheCallersKeyListBetweenOperations) {
  MakeKey("App");
  CISStringList list;
  Fill(list, {"App", "One"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);
  // App exists, so One is created under it to hold the value.
  ASSERT_EQ(reg.Store("v", "in one", CISsamNormal), CISRegOk);

  // A replaced last entry moves to the sibling, an added one a level down.
  ASSERT_EQ(list.Replace("Two"), CISStrOk);
  // The list is now App, Two; the store creates Two beside One.
  ASSERT_EQ(reg.Store("v", "in two", CISsamNormal), CISRegOk);
  ASSERT_EQ(list.Add("Deeper"), CISStrOk);
  ASSERT_EQ(reg.Store("v", "in deeper", CISsamNormal), CISRegOk);
  // Replacing the last entry by an equal text still counts as a change.
  ASSERT_EQ(list.Replace("Deeper"), CISStrOk);
  EXPECT_EQ(GetString(reg, "v"), "in deeper");

  std::string bytes;
  unsigned long type = 0;
  ASSERT_TRUE(RawValue("App\\One", "v", &type, &bytes));
  // The stored string has six characters but seven bytes, because RawValue includes the
  // terminator.
  EXPECT_EQ(bytes, std::string("in one", 7));
  ASSERT_TRUE(RawValue("App\\Two", "v", &type, &bytes));
  EXPECT_EQ(bytes, std::string("in two", 7));
  // Only the existence of the value is checked here; reading it back through reg was checked
  // above.
  ASSERT_TRUE(RawValue("App\\Two\\Deeper", "v", &type, &bytes));

  // A list made invalid is refused until it is corrected.
  ASSERT_EQ(list.Replace("Bad\\"), CISStrOk);
  // A trailing separator on the last entry breaks the list's rule, so stores and reads are both
  // refused while it stands.
  EXPECT_EQ(reg.Store("v", "x", CISsamNormal), CISRegErrBadKeyList);
  EXPECT_EQ(GetString(reg, "v"), "<-723>");
  // Replace(nullptr) removes the last entry, which leaves App, Two again.
  ASSERT_EQ(list.Replace(nullptr), CISStrOk);
  EXPECT_EQ(GetString(reg, "v"), "in two");

  // A copy follows the same list.
  CISRegErr r2 = CISRegErrFailed;
  CISStringList other;
  Fill(other, {"Elsewhere"});
  // copy starts on another list. Assigning reg makes it follow reg's list instead, so the Replace
  // below also moves the copy.
  CISReg copy(&r2, kMachine, &other);
  copy = reg;
  ASSERT_EQ(list.Replace("One"), CISStrOk);
  EXPECT_EQ(GetString(copy, "v"), "in one");
}

// Whatever argument is at fault, a failed selection drops any earlier one. Store then reports
// CISRegErrUnknownRoot and a read fails, until a good SelectSection is made.
TEST_F(RegistryStore, FailedSelectionSelectsNothing) {
  MakeKey("Kept");
  CISStringList good;
  Fill(good, {"Kept"});
  // Memory the size of a list that is not one: it fails the list's self-check.
  alignas(CISStringList) unsigned char not_a_list[sizeof(CISStringList)] = {};
  // A zero-filled block the size of a list, passed where a list is expected.
  const auto* bogus = reinterpret_cast<const CISStringList*>(not_a_list);
  // A page that can be neither read nor written. Reading the list through it has to come back as
  // CISRegErrBadArg.
  MappedPages none(1, PROT_NONE);
  const auto* unreadable = reinterpret_cast<const CISStringList*>(none.data());

  const struct {
    const char* what;
    const char* root;
    const CISStringList* list;
    CISRegErr select;
  } cases[] = {
      {"null list", kMachine, nullptr, CISRegErrBadArg},
      {"unreadable list", kMachine, unreadable, CISRegErrBadArg},
      {"null root", nullptr, &good, CISRegErrBadArg},
      {"list failing its self-check", kMachine, bogus, CISRegErrBadKeyList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // r starts at CISRegOk, so each failing case has to report its own code.
    CISRegErr r = CISRegOk;
    CISReg fresh(&r, c.root, c.list);
    EXPECT_EQ(r, c.select);
    // A freshly built object whose selection failed stores nothing, and the code is the same
    // whichever argument was at fault.
    EXPECT_EQ(fresh.Store("v", "x", CISsamNormal), CISRegErrUnknownRoot);

    // A store that had a key does not go on with it after a failed selection.
    CISReg moved(&r, kMachine, &good);
    ASSERT_EQ(r, CISRegOk);
    EXPECT_EQ(moved.SelectSection(c.root, c.list), c.select);
    EXPECT_EQ(moved.Store("v", "x", CISsamNormal), CISRegErrUnknownRoot);
    EXPECT_EQ(GetString(moved, "v"), "<-724>");
    // A good selection brings the object back. Each pass leaves v = "back" under Kept.
    EXPECT_EQ(moved.SelectSection(kMachine, &good), CISRegOk);
    EXPECT_EQ(moved.Store("v", "back", CISsamNormal), CISRegOk);
  }
  // A null result pointer still selects; only the outcome is not reported. The read finds the
  // value the loop wrote.
  CISReg no_result(nullptr, kMachine, &good);  // the outcome is dropped
  EXPECT_EQ(GetString(no_result, "v"), "back");
}

// The object is destroyed in place and then called through the same pointer. Each operation is
// expected to answer CISRegErrFailed, except Sync, which answers CISRegErrBadArg.
TEST_F(RegistryStore, InvalidObjectAnswersEveryOperation) {
  CISStringList list;
  Fill(list, {"Gone"});
  // Raw storage lets placement new build the object and the destructor run without freeing the
  // memory, so the calls below still have an object to reach.
  alignas(CISReg) unsigned char storage[sizeof(CISReg)];
  CISRegErr r = CISRegErrFailed;
  CISReg* reg = new (storage) CISReg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);
  reg->~CISReg();
  char buf[8];
  unsigned short len = 0;
  EXPECT_EQ(reg->SelectSection(kMachine, &list), CISRegErrFailed);
  EXPECT_EQ(reg->Store("text", CISsamNormal), CISRegErrFailed);
  EXPECT_EQ(reg->Store("n", "text", CISsamNormal), CISRegErrFailed);
  EXPECT_EQ(reg->Store("n", buf, 1, "REG_BINARY", CISsamNormal), CISRegErrFailed);
  EXPECT_EQ(reg->Retrieve(&list), CISRegErrFailed);
  EXPECT_EQ(reg->Retrieve("n", buf, 4, nullptr), CISRegErrFailed);
  EXPECT_EQ(reg->Retrieve("n", buf, 4, &len, "REG_BINARY", nullptr, 0), CISRegErrFailed);
  EXPECT_EQ(reg->Delete("n", nullptr), CISRegErrFailed);
  EXPECT_EQ(reg->Delete(kMachine, &list, CISsamNormal), CISRegErrFailed);
  EXPECT_EQ(reg->Sync("FILE.INI"), CISRegErrBadArg);
  // Construction only selects, so no key was ever created for Gone.
  EXPECT_FALSE(Exists("Gone"));
}

// RegKey opens subkey under root, then leaf under that when one is given. REGattribCreate creates
// only the leaf, never a missing path. A missing path under CISsamExtended, or under create, gives
// CISRegErrFailed rather than CISRegErrNotFound.
TEST_F(RegistryStore, RegKeyOpensAndCreates) {
  MakeKey("Path");
  void* const root = port::RootHandle(port::kRegLocalMachine);
  const struct {
    const char* what;
    const char* subkey;
    CISsam sam;
    REGattrib attrib;
    const char* leaf;
    CISRegErr result;
  } cases[] = {
      {"path only", "Path", CISsamNormal, REGattribOpen, nullptr, CISRegOk},
      {"missing path, open", "Nope", CISsamNormal, REGattribOpen, nullptr, CISRegErrNotFound},
      {"missing path, extended", "Nope", CISsamExtended, REGattribOpen, nullptr, CISRegErrFailed},
      {"missing path, create", "Nope", CISsamNormal, REGattribCreate, nullptr, CISRegErrFailed},
      {"missing leaf, open", "Path", CISsamNormal, REGattribOpen, "Leaf", CISRegErrNotFound},
      {"missing path, leaf opened", "Nope", CISsamNormal, REGattribOpen, "Leaf", CISRegErrNotFound},
      {"missing path, leaf created", "Nope", CISsamNormal, REGattribCreate, "Leaf",
       CISRegErrFailed},
      {"missing leaf, create", "Path", CISsamNormal, REGattribCreate, "Leaf", CISRegOk},
      {"leaf now there, open", "Path", CISsamNormal, REGattribOpen, "Leaf", CISRegOk},
      {"leaf under the root", nullptr, CISsamNormal, REGattribOpen, "Path", CISRegOk},
      {"neither path nor leaf", nullptr, CISsamNormal, REGattribCreate, nullptr, CISRegErrBadArg},
  };
  // Order matters: the "missing leaf, create" case makes Path\\Leaf, and the next case opens it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CISRegErr r = CISRegOk;
    RegKey key(&r, root, c.subkey, c.sam, c.attrib, c.leaf);
    EXPECT_EQ(r, c.result);
    // m_Key is non-null exactly when the result is CISRegOk.
    EXPECT_EQ(key.m_Key != nullptr, c.result == CISRegOk);
  }
  EXPECT_TRUE(Exists("Path\\Leaf"));
  EXPECT_FALSE(Exists("Nope"));

  MappedPages none(1, PROT_NONE);
  CISRegErr r = CISRegOk;
  // An unreadable leaf or path string is reported as a bad argument, whichever position it is in.
  RegKey bad_leaf(&r, root, "Path", CISsamNormal, REGattribCreate, none.data());
  EXPECT_EQ(r, CISRegErrBadArg);
  RegKey bad_path(&r, root, none.data(), CISsamNormal, REGattribCreate, "Leaf");
  EXPECT_EQ(r, CISRegErrBadArg);
  // With no result pointer nothing is opened, although the same arguments succeed in the first
  // case above.
  RegKey no_result(nullptr, root, "Path", CISsamNormal, REGattribOpen, nullptr);
  EXPECT_EQ(no_result.m_Key, nullptr);

  // Copies hold handles of their own: each closes only its own.
  RegKey* original = new RegKey(&r, root, "Path", CISsamNormal, REGattribOpen, "Leaf");
  ASSERT_EQ(r, CISRegOk);
  // The copy gets its own handle on Path\\Leaf.
  RegKey copy(*original);
  RegKey assigned(&r, root, nullptr, CISsamNormal, REGattribOpen, "Path");
  // The handle on Path that assigned held is replaced by its own handle on Path\\Leaf.
  assigned = *original;
  const RegKey& same = assigned;
  // Assigning an object to itself has to keep its handle open.
  assigned = same;  // assigned to itself
  // Deleting the original closes its handle, but both copies must still be able to write through
  // theirs.
  delete original;
  for (RegKey* k : {&copy, &assigned}) {
    ASSERT_NE(k->m_Key, nullptr);
    EXPECT_EQ(port::SetRegistryValue(k->m_Key, "v", port::kRegBinary, "x", 1), port::kRegSuccess);
  }
}

TEST_F(RegistryStore, StringValues) {
  MakeKey("Strings");
  CISStringList list;
  Fill(list, {"Strings", "Leaf"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);

  EXPECT_EQ(reg.Store(nullptr, CISsamNormal), CISRegOk);  // only creates the key
  EXPECT_TRUE(Exists("Strings\\Leaf"));
  // An empty name is the unnamed value, and nothing has been stored as that value yet.
  EXPECT_EQ(GetString(reg, ""), "<-722>");

  // The two-argument Store writes its text as the key's unnamed value.
  EXPECT_EQ(reg.Store("unnamed value", CISsamNormal), CISRegOk);
  EXPECT_EQ(reg.Store("Name", "text", CISsamNormal), CISRegOk);
  EXPECT_EQ(GetString(reg, ""), "unnamed value");
  // Value names are matched without regard to case, so NAME reads Name and RawValue finds it as
  // name.
  EXPECT_EQ(GetString(reg, "NAME"), "text");
  std::string bytes;
  unsigned long type = 0;
  ASSERT_TRUE(RawValue("Strings\\Leaf", "name", &type, &bytes));
  EXPECT_EQ(type, port::kRegSz);
  // Stored as REG_SZ with its terminator: 5 bytes for "text".
  EXPECT_EQ(bytes, std::string("text", 5));

  // Profile-file mapping entries, in either case of their prefix, are stored as given.
  for (const char* text : {"USR:Software\\Example", "SYS:Software\\Example", "usr:lower"}) {
    EXPECT_EQ(reg.Store("map", text, CISsamNormal), CISRegOk);
    EXPECT_EQ(GetString(reg, "map"), text);
  }

  // Sync accepts a name and refuses null; its effect is not checked here.
  EXPECT_EQ(reg.Sync("Leaf"), CISRegOk);
  EXPECT_EQ(reg.Sync(nullptr), CISRegErrBadArg);

  // exact holds 4 characters and the zero. A size of 4 fits "text", while 3 is too small and comes
  // back as CISRegErrNotFound, the same code as a missing value.
  char exact[5];
  EXPECT_EQ(reg.Retrieve("name", exact, 4, nullptr), CISRegOk);
  EXPECT_STREQ(exact, "text");
  EXPECT_EQ(reg.Retrieve("name", exact, 3, nullptr), CISRegErrNotFound);  // too long
  EXPECT_EQ(reg.Retrieve("missing", exact, 4, nullptr), CISRegErrNotFound);

  MappedPages none(1, PROT_NONE);
  // An unreadable value, an unreadable name, or a null buffer is refused as a bad argument.
  EXPECT_EQ(reg.Store("n", none.data(), CISsamNormal), CISRegErrBadArg);
  EXPECT_EQ(reg.Store(none.data(), "t", CISsamNormal), CISRegErrBadArg);
  EXPECT_EQ(reg.Retrieve(none.data(), exact, 4, nullptr), CISRegErrBadArg);
  EXPECT_EQ(reg.Retrieve("name", nullptr, 4, nullptr), CISRegErrBadArg);

  // A missing path key is not created.
  CISStringList orphan;
  Fill(orphan, {"NoSuchPath", "Leaf"});
  CISReg lost(&r, kMachine, &orphan);
  // Neither CISsamNormal nor CISsamExtended creates the missing NoSuchPath level, and the read
  // fails as well.
  EXPECT_EQ(lost.Store(nullptr, CISsamNormal), CISRegErrFailed);
  EXPECT_EQ(lost.Store("v", "x", CISsamExtended), CISRegErrFailed);
  EXPECT_EQ(GetString(lost, "v"), "<-722>");
  EXPECT_FALSE(Exists("NoSuchPath"));
}

// The size passed to the string Retrieve counts characters, so the buffer must hold size + 1
// bytes, and the call checks that whole span before writing.
TEST_F(RegistryStore, StringRetrieveWritesNoByteBeyondTheCheckedBuffer) {
  CISStringList list;
  Fill(list, {"Edge"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(reg.Store("v", "12345678", CISsamNormal), CISRegOk);

  // Buffers that end right before an inaccessible page.
  MappedPages pages(2, PROT_READ | PROT_WRITE);
  const std::size_t page = MappedPages::PageSize();
  ASSERT_EQ(cstest::ProtectPages(pages.data() + page, page, PROT_NONE), 0);
  // end is the first byte of the protected page. At end - 8 the ninth byte would fall on that
  // page, so the call is refused. At end - 9 the eight digits and the zero end exactly at the
  // boundary.
  char* const end = pages.data() + page;
  // size characters need size + 1 bytes.
  EXPECT_EQ(reg.Retrieve("v", end - 8, 8, nullptr), CISRegErrBadArg);
  ASSERT_EQ(reg.Retrieve("v", end - 9, 8, nullptr), CISRegOk);
  EXPECT_STREQ(end - 9, "12345678");
}

TEST_F(RegistryStore, TypedValues) {
  CISStringList list;
  Fill(list, {"Typed"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);
  const unsigned char dword[4] = {0x78, 0x56, 0x34, 0x12};
  // The literal adds its own zero, so multi is 9 bytes: "one", a zero, "two", a zero, and the
  // closing zero.
  const char multi[] = "one\0two\0";
  EXPECT_EQ(reg.Store("dw", dword, 4, "REG_DWORD", CISsamNormal), CISRegOk);
  EXPECT_EQ(reg.Store("multi", multi, sizeof multi, "REG_MULTI_SZ", CISsamNormal), CISRegOk);
  EXPECT_EQ(reg.Store("bin", "\0\1\2", 3, "REG_BINARY", CISsamNormal), CISRegOk);
  // A typed store takes only exact upper-case type names. REG_SZ, lower case, empty and null are
  // all refused with CISRegErrType, yet the bytes are still written, as REG_BINARY.
  for (const char* odd : {"REG_SZ", "reg_dword", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(odd ? odd : "null");
    EXPECT_EQ(reg.Store("odd", "\7\7", 2, odd, CISsamNormal), CISRegErrType);
    std::string bytes;
    unsigned long type = 0;
    ASSERT_TRUE(RawValue("Typed", "odd", &type, &bytes));
    EXPECT_EQ(type, port::kRegBinary);
    EXPECT_EQ(bytes, "\7\7");
  }

  unsigned char buf[16] = {};
  unsigned short len = 0;
  // len receives the stored length, 4.
  EXPECT_EQ(reg.Retrieve("dw", buf, sizeof buf, &len, "REG_DWORD", nullptr, 0), CISRegOk);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::memcmp(buf, dword, 4), 0);
  EXPECT_EQ(reg.Retrieve("multi", buf, sizeof buf, &len, "REG_MULTI_SZ", nullptr, 0), CISRegOk);
  EXPECT_EQ(len, sizeof multi);
  // A DWORD read as REG_BINARY is a type mismatch, even though the buffer is large enough.
  EXPECT_EQ(reg.Retrieve("dw", buf, sizeof buf, &len, "REG_BINARY", nullptr, 0), CISRegErrType);
  EXPECT_EQ(reg.Retrieve("odd", buf, sizeof buf, &len, "REG_SZ", nullptr, 0), CISRegErrType);
  EXPECT_EQ(len, 2);  // an unknown type name reads, and still reports the type
  // A 3-byte buffer is too small: the code is CISRegErrNotFound, and len still tells the caller
  // how much to allocate.
  EXPECT_EQ(reg.Retrieve("dw", buf, 3, &len, "REG_DWORD", nullptr, 0), CISRegErrNotFound);
  EXPECT_EQ(len, 4);  // the size the value needs
  // len may be null when the caller does not need the length.
  EXPECT_EQ(reg.Retrieve("dw", buf, 4, nullptr, "REG_DWORD", nullptr, 0), CISRegOk);
  EXPECT_EQ(reg.Retrieve("none", buf, 4, &len, "REG_DWORD", nullptr, 0), CISRegErrNotFound);

  char text[16];
  // The string read refuses any value that is not a string.
  EXPECT_EQ(reg.Retrieve("dw", text, 8, nullptr), CISRegErrType);

  MappedPages none(1, PROT_NONE);
  // An unreadable name, null data and a null buffer are refused as bad arguments on both the typed
  // store and the typed read.
  EXPECT_EQ(reg.Store(none.data(), dword, 4, "REG_DWORD", CISsamNormal), CISRegErrBadArg);
  EXPECT_EQ(reg.Store("dw", nullptr, 4, "REG_DWORD", CISsamNormal), CISRegErrBadArg);
  EXPECT_EQ(reg.Retrieve("dw", nullptr, 4, &len, "REG_DWORD", nullptr, 0), CISRegErrBadArg);
}

// A null value name is the key's unnamed value for every call, as the empty name is:
// what one call writes under it the others read and delete.
TEST_F(RegistryStore, NullValueNameIsTheUnnamedValueEverywhere) {
  CISStringList list;
  Fill(list, {"Unnamed"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);
  // Stored under a null name, then read back as both null and empty.
  ASSERT_EQ(reg.Store(nullptr, "text", CISsamNormal), CISRegOk);
  EXPECT_EQ(GetString(reg, nullptr), "text");
  EXPECT_EQ(GetString(reg, ""), "text");
  // Deleting the null name removes the same value, so neither spelling finds it afterwards.
  ASSERT_EQ(reg.Delete(nullptr, nullptr), CISRegOk);
  EXPECT_EQ(GetString(reg, ""), "<-722>");
  EXPECT_EQ(GetString(reg, nullptr), "<-722>");

  const unsigned char dword[4] = {1, 2, 3, 4};
  ASSERT_EQ(reg.Store(nullptr, dword, 4, "REG_DWORD", CISsamNormal), CISRegOk);
  std::string bytes;
  unsigned long type = 0;
  // The raw read under "" sees the DWORD written with a null name.
  ASSERT_TRUE(RawValue("Unnamed", "", &type, &bytes));
  EXPECT_EQ(type, port::kRegDword);
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(name ? "empty" : "null");
    unsigned char buf[4] = {};
    unsigned short len = 0;
    EXPECT_EQ(reg.Retrieve(name, buf, 4, &len, "REG_DWORD", nullptr, 0), CISRegOk);
    EXPECT_EQ(std::memcmp(buf, dword, 4), 0);
    EXPECT_EQ(len, 4);
  }
}

// A value answers for its type before its size: a value of another type is a type
// mismatch whatever the buffer, and only a value of the type asked for is too large.
TEST_F(RegistryStore, TypeIsCheckedBeforeSize) {
  // The string is 23 characters. In the cases below, only a matching type meets the size check, so
  // just the undersized matching reads give CISRegErrNotFound.
  CISStringList list;
  Fill(list, {"Order"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);
  const unsigned char dword[4] = {1, 2, 3, 4};
  const unsigned char bin[10] = {};
  ASSERT_EQ(reg.Store("str", "a string of some length", CISsamNormal), CISRegOk);
  ASSERT_EQ(reg.Store("dw", dword, 4, "REG_DWORD", CISsamNormal), CISRegOk);
  ASSERT_EQ(reg.Store("bin", bin, sizeof bin, "REG_BINARY", CISsamNormal), CISRegOk);
  const struct {
    const char* name;
    const char* type;  // null: the string read
    unsigned short size;
    CISRegErr expected;
  } cases[] = {
      {"str", "REG_DWORD", 4, CISRegErrType},
      {"str", "REG_DWORD", 64, CISRegErrType},
      {"str", "REG_BINARY", 1, CISRegErrType},
      {"bin", "REG_DWORD", 4, CISRegErrType},
      {"dw", "REG_BINARY", 2, CISRegErrType},
      {"bin", "REG_SZ", 2, CISRegErrType},
      {"dw", nullptr, 1, CISRegErrType},
      {"bin", nullptr, 4, CISRegErrType},
      {"dw", nullptr, 16, CISRegErrType},
      {"dw", "REG_DWORD", 3, CISRegErrNotFound},
      {"bin", "REG_BINARY", 9, CISRegErrNotFound},
      {"str", nullptr, 4, CISRegErrNotFound},
      {"dw", "REG_DWORD", 4, CISRegOk},
      {"missing", "REG_DWORD", 4, CISRegErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + (c.type ? c.type : "string") + " in " +
                 std::to_string(c.size));
    // 80 bytes cover the largest size used, 64, plus the string read's terminator.
    char buf[80];
    unsigned short len = 0;
    const CISRegErr got = c.type ? reg.Retrieve(c.name, buf, c.size, &len, c.type, nullptr, 0)
                                 : reg.Retrieve(c.name, buf, c.size, nullptr);
    EXPECT_EQ(got, c.expected);
  }
}

// Another program may store values larger than the typed read's 16-bit length: such a
// value is too large for any buffer, and its length is never given cut to 16 bits.
TEST_F(RegistryStore, TypedReadOfAValueLargerThanItsLengthCanSay) {
  MakeKey("Large");
  port::RegHandle key = nullptr;
  ASSERT_EQ(port::OpenRegistryKey(port::RootHandle(port::kRegLocalMachine), "Large", &key),
            port::kRegSuccess);
  // Written directly, because these sizes go past what CISReg's 16-bit length can pass. Each value
  // is named by its own size.
  for (std::size_t size : {65535ul, 65536ul, 70000ul}) {
    const std::string bytes(size, 'b');
    ASSERT_EQ(port::SetRegistryValue(key, std::to_string(size).c_str(), port::kRegBinary,
                                     bytes.data(), static_cast<unsigned long>(bytes.size())),
              port::kRegSuccess);
  }
  port::CloseRegistryKey(key);

  CISStringList list;
  Fill(list, {"Large"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(r, CISRegOk);
  std::vector<unsigned char> buf(65535);
  // len starts at 1, so a write of 0 shows.
  unsigned short len = 1;
  // 65535 bytes is the largest value that fits the 16-bit length exactly.
  EXPECT_EQ(reg.Retrieve("65535", buf.data(), 65535, &len, "REG_BINARY", nullptr, 0), CISRegOk);
  EXPECT_EQ(len, 65535);
  EXPECT_EQ(reg.Retrieve("65535", buf.data(), 100, &len, "REG_BINARY", nullptr, 0),
            CISRegErrNotFound);
  EXPECT_EQ(len, 65535);  // the size it needs, which the length can say
  for (const char* name : {"65536", "70000"}) {
    SCOPED_TRACE(name);
    len = 1;
    EXPECT_EQ(reg.Retrieve(name, buf.data(), 65535, &len, "REG_BINARY", nullptr, 0),
              CISRegErrNotFound);
    // len is set to 0 rather than the size cut to 16 bits. Cut, 65536 would read as 0 anyway, but
    // 70000 would read as 4464.
    EXPECT_EQ(len, 0);
  }
}

TEST_F(RegistryStore, ListingSubkeys) {
  MakeKey("Parent\\Empty");
  // Names made in mixed order, case and leading characters, so the sort of the listing is tested.
  for (const char* name : {"beta", "_under", "Alpha", "ZULU", "9"}) {
    MakeKey(("Parent\\Full\\" + std::string(name)).c_str());
  }
  CISStringList list;
  Fill(list, {"Parent", "Full"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  CISStringList names;
  Fill(names, {"already here"});
  // Listing appends to the list and keeps what it already held. The expected order ignores case
  // and puts _under after ZULU.
  ASSERT_EQ(reg.Retrieve(&names), CISRegOk);
  EXPECT_EQ(Names(names),
            (std::vector<std::string>{"already here", "9", "Alpha", "beta", "ZULU", "_under"}));

  // A key with no subkeys adds nothing and leaves the list as it was.
  ASSERT_EQ(list.Replace("Empty"), CISStrOk);
  CISStringList none;
  Fill(none, {"kept"});
  EXPECT_EQ(reg.Retrieve(&none), CISRegOk);
  EXPECT_EQ(Names(none), std::vector<std::string>{"kept"});

  ASSERT_EQ(list.Replace("Missing"), CISStrOk);
  // A missing key is reported as not found, and a null list as a bad argument.
  EXPECT_EQ(reg.Retrieve(&none), CISRegErrNotFound);
  EXPECT_EQ(reg.Retrieve(nullptr), CISRegErrBadArg);

  // KeyExists answers 1 or 0, here for Parent\\Missing.
  EXPECT_EQ(CISReg::KeyExists(kMachine, &list), 0);
  ASSERT_EQ(list.Replace("Full"), CISStrOk);
  EXPECT_EQ(CISReg::KeyExists(kMachine, &list), 1);
  // Parent, Full, 9 exists, so a key one level deeper is found too.
  ASSERT_EQ(list.Add("9"), CISStrOk);
  EXPECT_EQ(CISReg::KeyExists(kMachine, &list), 1);
  ASSERT_EQ(list.Replace(nullptr), CISStrOk);
  ASSERT_EQ(list.Replace(nullptr), CISStrOk);
  EXPECT_EQ(CISReg::KeyExists(kMachine, &list), 1);  // "Parent"
  // A null list answers 0, not an error code.
  EXPECT_EQ(CISReg::KeyExists(kMachine, nullptr), 0);
}

TEST_F(RegistryStore, KeyWithMoreSubkeysThanAListHolds) {
  // Names k1000 to k1299 all have four digits, so their order as text matches their numeric order.
  for (int i = 0; i < 300; ++i) MakeKey(("Crowd\\k" + std::to_string(1000 + i)).c_str());
  CISStringList list;
  Fill(list, {"Crowd"});
  EXPECT_EQ(CISReg::KeyExists(kMachine, &list), 1);

  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  CISStringList names;
  // A list holds at most 255 entries. The 256th Add is refused, so Retrieve stops there, reports
  // CISRegErrNotFound and keeps the 255 it took. The last of these is k1000 + 254 = k1254.
  EXPECT_EQ(reg.Retrieve(&names), CISRegErrNotFound);  // the list refused the 256th
  EXPECT_EQ(names.Count(), 255);
  EXPECT_STREQ(names.Find(255), "k1254");

  // A key with subkeys is not deleted, however many subkeys there are.
  EXPECT_EQ(reg.Delete(kMachine, &list, CISsamNormal), CISRegErrFailed);
  EXPECT_TRUE(Exists("Crowd\\k1299"));
}

TEST_F(RegistryStore, DeletingValuesAndKeys) {
  MakeKey("Del\\Parent\\Child");
  CISStringList list;
  Fill(list, {"Del", "Parent"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  ASSERT_EQ(reg.Store("v", "x", CISsamNormal), CISRegOk);
  ASSERT_EQ(reg.Store("unnamed", CISsamNormal), CISRegOk);

  EXPECT_EQ(reg.Delete("v", nullptr), CISRegOk);
  EXPECT_EQ(GetString(reg, "v"), "<-722>");
  EXPECT_EQ(reg.Delete("v", nullptr), CISRegOk);  // already gone
  // The empty name deletes the unnamed value stored above.
  EXPECT_EQ(reg.Delete("", nullptr), CISRegOk);
  EXPECT_EQ(GetString(reg, ""), "<-722>");
  MappedPages none(1, PROT_NONE);
  EXPECT_EQ(reg.Delete(none.data(), nullptr), CISRegErrBadArg);

  // Deleting a value of a missing key creates the key.
  CISStringList fresh;
  Fill(fresh, {"Del", "Fresh"});
  CISReg other(&r, kMachine, &fresh);
  // Del exists already, so only the Fresh level is created.
  EXPECT_EQ(other.Delete("v", nullptr), CISRegOk);
  EXPECT_TRUE(Exists("Del\\Fresh"));

  // A key with a subkey stays; without, it goes with its values.
  EXPECT_EQ(reg.Delete(kMachine, &list, CISsamNormal), CISRegErrFailed);
  EXPECT_TRUE(Exists("Del\\Parent\\Child"));
  // reg still selects Del\\Parent. v is stored again so the later delete of the key can be seen to
  // remove the values with it.
  ASSERT_EQ(reg.Store("v", "value", CISsamNormal), CISRegOk);
  CISStringList child;
  Fill(child, {"Del", "Parent", "Child"});
  // Child has no subkeys, so it is removed.
  EXPECT_EQ(reg.Delete(kMachine, &child, CISsamExtended), CISRegOk);
  // A key that is already missing is not an error.
  EXPECT_EQ(reg.Delete(kMachine, &child, CISsamNormal), CISRegOk);  // missing: nothing to do
  // Parent now has no subkey, so it goes, along with its value v.
  EXPECT_EQ(reg.Delete(kMachine, &list, CISsamNormal), CISRegOk);
  EXPECT_FALSE(Exists("Del\\Parent"));
  // Recreating the key empty shows that v went with the old key rather than being hidden.
  MakeKey("Del\\Parent");
  EXPECT_EQ(GetString(reg, "v"), "<-722>");

  // One entry: the key right under the root.
  CISStringList top;
  Fill(top, {"Del"});
  // Del still holds Fresh and Parent, so it stays.
  EXPECT_EQ(reg.Delete(kMachine, &top, CISsamNormal), CISRegErrFailed);
  MakeKey("Top");
  ASSERT_EQ(top.Replace("Top"), CISStrOk);
  EXPECT_EQ(reg.Delete(kMachine, &top, CISsamNormal), CISRegOk);
  EXPECT_FALSE(Exists("Top"));

  EXPECT_EQ(reg.Delete("HKEY_NOWHERE", &top, CISsamNormal), CISRegErrUnknownRoot);
  // A null list gives CISRegErrFailed here, not CISRegErrBadArg as in Retrieve.
  EXPECT_EQ(reg.Delete(kMachine, nullptr, CISsamNormal), CISRegErrFailed);
}

TEST_F(RegistryStore, NoMemoryForThePathOrTheKey) {
  MakeKey("Mem\\Leaf");
  CISStringList deep, top;
  Fill(deep, {"Mem", "Leaf"});
  Fill(top, {"Mem"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg_deep(&r, kMachine, &deep);
  CISReg reg_top(&r, kMachine, &top);
  char buf[8];
  // The results are saved and checked after the failing scopes end, so the assertions run with
  // allocation working again.
  CISRegErr no_path, no_key, no_top_key;
  {
    // With nothing allocatable, the two-entry list already fails on joining its path. The
    // one-entry list needs no joining, so its failure comes at the key object.
    cstest::FailingAllocations fail(0);
    no_path = reg_deep.Retrieve("v", buf, 4, nullptr);
    no_top_key = reg_top.Store("v", "x", CISsamNormal);
  }
  {
    cstest::FailingAllocations fail(1);  // the joined path, then no key object
    no_key = reg_deep.Store("v", "x", CISsamNormal);
  }
  EXPECT_EQ(no_path, CISRegErrNoMemory);
  EXPECT_EQ(no_key, CISRegErrNoMemory);
  EXPECT_EQ(no_top_key, CISRegErrNoMemory);
  // The failed store wrote nothing. With allocation back, the same store succeeds.
  EXPECT_EQ(GetString(reg_deep, "v"), "<-722>");
  EXPECT_EQ(reg_deep.Store("v", "x", CISsamNormal), CISRegOk);
}

// args: which writer it is (its values are named after it).
CSTEST_CHILD_BODY(SharedKeyWriter) {
  // Each exit code names the step that failed: 1 for the list, 2 for the selection, 3 for a store,
  // 0 for all 500 stores done.
  CISStringList list;
  if (list.Add("Shared") != CISStrOk || list.Add("Values") != CISStrOk) return 1;
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  if (r != CISRegOk) return 2;
  for (int i = 0; i < 500; ++i) {
    // Each name is also its value, and the writer's number keeps the two writers' names apart.
    const std::string name = "p" + args.at(0) + "-" + std::to_string(i);
    if (reg.Store(name.c_str(), name.c_str(), CISsamNormal) != CISRegOk) return 3;
  }
  return 0;
}

TEST_F(RegistryStore, TwoProcessesWriteOneKeyAtOnce) {
  MakeKey("Shared");
  // Both children exist before either is waited for, so their stores into Shared\\Values can
  // overlap.
  Child first("SharedKeyWriter", {"1"});
  Child second("SharedKeyWriter", {"2"});
  ASSERT_EQ(first.Wait(), 0);
  ASSERT_EQ(second.Wait(), 0);

  CISStringList list;
  Fill(list, {"Shared", "Values"});
  CISRegErr r = CISRegErrFailed;
  CISReg reg(&r, kMachine, &list);
  int found = 0;
  for (int who = 1; who <= 2; ++who)
    for (int i = 0; i < 500; ++i) {
      const std::string name = "p" + std::to_string(who) + "-" + std::to_string(i);
      // A name counts only when it reads back as itself. 2 × 500 = 1000 means neither writer lost
      // a store to the other.
      found += GetString(reg, name.c_str()) == name;
    }
  EXPECT_EQ(found, 1000);
}

#ifndef _WIN32
// A database that cannot even be looked up (a link to itself, a name too long, a folder
// the caller may not enter) is a store that cannot be asked: every operation answers
// CISRegErrFailed, and the program goes on. Each case runs in a child, so that one
// that ends the process shows as its status.
TEST_F(RegistryStore, ADatabaseThatCannotBeLookedUpIsAFailureNotACrash) {
  // Under euid 0 the permission case has to switch to another user, because root is not stopped by
  // mode bits.
  const bool root = geteuid() == 0;
  // As root, a folder of another user is entered as yet another user; otherwise the
  // folder is the caller's own with every permission taken away, which refuses the
  // same look-up.
  constexpr uid_t kOwner = 61001, kCaller = 61002;
  constexpr gid_t kGroup = 61000;
  struct Case {
    const char* name;
    // Given the scratch directory, sets up the broken state and returns the Windows directory the
    // child should use.
    std::function<std::string(const std::string& windir)> plant;  // the Windows directory
    bool as_other_user;
  };
  // The second case returns a path under a 300-character name that is never created, so looking it
  // up fails on the name itself.
  const Case cases[] = {
      {"machine.db a link to itself",
       [](const std::string& windir) {
         // registry/machine.db is a link to its own name, so resolving it loops.
         EXPECT_EQ(mkdir((windir + "/registry").c_str(), 0755), 0);
         EXPECT_EQ(symlink("machine.db", (windir + "/registry/machine.db").c_str()), 0);
         return windir;
       },
       false},
      {"a Windows directory of a 300-byte name",
       [](const std::string& windir) { return windir + "/" + std::string(300, 'w'); }, false},
      {"registry/ of mode 0700 owned by another user",
       [root](const std::string& windir) {
         const std::string dir = windir + "/registry";
         EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
         if (root) {
           // windir is opened to 0755 so the other user can reach registry/, which is owned by
           // kOwner with mode 0700 and so stays closed to kCaller.
           EXPECT_EQ(chmod(windir.c_str(), 0755), 0);
           EXPECT_EQ(chown(dir.c_str(), kOwner, kGroup), 0);
         } else {
           // Without root, taking every permission from the caller's own directory refuses the
           // look-up in the same way.
           EXPECT_EQ(chmod(dir.c_str(), 0), 0);
         }
         return windir;
       },
       root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cstest::TempDir scratch;
    const std::string windir = c.plant(scratch.path());
    // Each case runs in its own process, so a crash shows as the exit status rather than ending
    // the test run. Codes 1 to 3 name the step that did not answer as expected.
    Child child([&] {
      // setgroups and setgid come before setuid, because once root is dropped the group changes
      // would be refused. Codes 10 and 11 mark failures of the setup itself.
      if (c.as_other_user &&
          (setgroups(1, &kGroup) != 0 || setgid(kGroup) != 0 || setuid(kCaller) != 0))
        return 10;
      // Points the library at the planted directory for this child only.
      cstest::ScopedEnv env("CSLIB_WINDIR", windir.c_str());
      CISStringList list;
      if (list.Add("Software") != CISStrOk) return 11;
      CISRegErr r = CISRegOk;
      CISReg reg(&r, kMachine, &list);
      char buf[16];
      // Reading, asking whether the key exists, and storing must each report failure and return.
      if (reg.Retrieve("v", buf, sizeof buf - 1, nullptr) != CISRegErrFailed) return 1;
      if (CISReg::KeyExists(kMachine, &list) != 0) return 2;
      if (reg.Store("v", "text", CISsamNormal) != CISRegErrFailed) return 3;
      return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    // Where a case made no registry/, this call simply fails, and its result is ignored.
    chmod((scratch.path() + "/registry").c_str(), 0700);  // for the scratch's removal
  }
}
#endif

}  // namespace
