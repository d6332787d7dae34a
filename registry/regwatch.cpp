// The registry's change watch: the watched key (and, for a subtree, every key below
// it) is read whole whenever the change notice says the registry may have changed, and
// compared with what was last reported. Reads only: watching creates no key.
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cslib/changes.h"
#include "cslib/frame.h"
#include "cslib/strlist.h"
#include "port/changes.h"
#include "port/memprobe.h"
#include "port/registry.h"

namespace {

namespace port = cslib::port;

// Pairs a root's name, which the constructor matches exactly and case-sensitively, with the value
// it hands to port::RootHandle.
struct RootRow {
  const char* name;
  std::uintptr_t handle;
};
constexpr RootRow kRoots[] = {
    {"HKEY_LOCAL_MACHINE", port::kRegLocalMachine},
    {"HKEY_CURRENT_USER", port::kRegCurrentUser},
    {"HKEY_USERS", port::kRegUsers},
    {"HKEY_CLASSES_ROOT", port::kRegClassesRoot},
};

// Deeper than any key path the registry can hold (a path is at most 32767 characters
// and every level takes two): a loop of keys cannot exist, this only bounds the stack.
constexpr int kMaxDepth = 512;

// Upper-cases ASCII letters only; every other byte is kept, so ids compare case-insensitively only
// for ASCII.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct Entry {
  std::string key;  // the key's path below the root
  bool subkey = false;
  std::string name;  // the value's name, or the subkey's
  unsigned long type = 0;
  std::string data;
};

// By upper-cased key path, then the key's values before its subkeys, each by name.
using Snapshot = std::map<std::string, Entry>;

// Builds the snapshot id: upper-cased key path, a NUL, '\1' for a value or '\2' for a subkey, then
// the upper-cased name. For key "Sweep" and value "Old" it is "SWEEP\0\1OLD". The NUL sorts below
// '\\', so a key's own entries come before those of "SWEEP\\Sub". Two names differing only in case
// give one id, and emplace keeps the first.
std::string IdOf(const Entry& e) {
  std::string id = Upper(e.key);
  id.push_back('\0');
  id.push_back(e.subkey ? '\2' : '\1');
  id += Upper(e.name);
  return id;
}

// For CISChangeRemoved, entry is the one last reported, since the current state no longer holds
// it.
struct Reported {
  CISChangeKind kind;
  Entry entry;
};

// A handle closed when the scope ends.
class OpenKey {
 public:
  OpenKey() = default;
  // Closes only a handle that was actually opened; out() is filled by the port open call.
  ~OpenKey() {
    if (h_) port::CloseRegistryKey(h_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  port::RegHandle* out() { return &h_; }
  port::RegHandle get() const { return h_; }

 private:
  port::RegHandle h_ = nullptr;
};

}  // namespace

// reported is what Changes last handed out, current the latest complete read; read_failed forces
// the next Refresh to read again even if the notice has not fired.
struct CISRegWatch::State {
  port::RegHandle root = nullptr;
  std::string path;
  bool subtree = false;
  int filter = CISRegWatchAll;
  std::unique_ptr<port::ChangeNotice> notice;
  Snapshot reported;
  Snapshot current;
  bool read_failed = false;
  long failure = port::kRegSuccess;
  std::vector<Reported> report;
  unsigned long generation = 0;

  // Adds what key `rel` below `parent` holds. A key that is missing, or goes while it
  // is read, holds nothing. False (failure set) when the registry cannot be read.
  bool Walk(port::RegHandle parent, const std::string& rel, const std::string& shown, int depth,
            Snapshot* out) {
    OpenKey key;
    long rc = port::OpenRegistryKey(parent, rel.c_str(), key.out());
    // A missing key, or one deleted before it opens, counts as empty rather than as a failure.
    if (rc == port::kRegFileNotFound || rc == port::kRegKeyDeleted) return true;
    if (rc != port::kRegSuccess) return Fail(rc);
    if (filter & CISRegWatchValues) {
      std::vector<port::RegistryValue> values;
      rc = port::ListRegistryValues(key.get(), &values);
      if (rc == port::kRegKeyDeleted) return true;
      if (rc != port::kRegSuccess) return Fail(rc);
      for (port::RegistryValue& v : values) {
        Entry e{shown, false, std::move(v.name), v.type, std::move(v.data)};
        std::string id = IdOf(e);
        out->emplace(std::move(id), std::move(e));
      }
    }
    // Subkeys are listed only when they are reported themselves or must be descended into.
    if (!(filter & CISRegWatchSubkeys) && !subtree) return true;
    std::vector<std::string> names;
    char name[port::kRegMaxKeyName + 1];
    // All names are gathered before any recursion. A key deleted mid-listing ends the list with
    // what was read so far.
    for (unsigned long i = 0;; ++i) {
      rc = port::EnumRegistrySubkey(key.get(), i, name, sizeof name);
      if (rc == port::kRegNoMoreItems || rc == port::kRegKeyDeleted) break;
      if (rc != port::kRegSuccess) return Fail(rc);
      names.emplace_back(name);
    }
    for (const std::string& each : names) {
      if (filter & CISRegWatchSubkeys) {
        Entry e{shown, true, each, 0, std::string()};
        std::string id = IdOf(e);
        out->emplace(std::move(id), std::move(e));
      }
      // Past kMaxDepth the descent stops silently. A failure deeper down makes every level return
      // false.
      if (subtree && depth < kMaxDepth &&
          !Walk(key.get(), each, shown + "\\" + each, depth + 1, out))
        return false;
    }
    return true;
  }

  bool Fail(long rc) {
    failure = rc;
    return false;
  }

  // The watched path is both the relative open and the shown key, so every entry's key starts with
  // it.
  bool Read(Snapshot* out) {
    out->clear();
    failure = port::kRegSuccess;
    return Walk(root, path, path, 0, out);
  }

  // Reads only when the notice fired or the last read failed. On failure current keeps the
  // previous good read.
  bool Refresh() {
    if (!notice->Take() && !read_failed) return true;
    read_failed = true;  // until a read succeeds, every call reads again
    Snapshot fresh;
    if (!Read(&fresh)) return false;
    current.swap(fresh);
    read_failed = false;
    return true;
  }

  static bool Same(const Entry& a, const Entry& b) { return a.type == b.type && a.data == b.data; }

  // Both maps are ordered by id, so equal sizes let them be walked in step; the size check keeps b
  // within reported.
  bool Differs() const {
    if (current.size() != reported.size()) return true;
    for (auto a = current.begin(), b = reported.begin(); a != current.end(); ++a, ++b)
      if (a->first != b->first || !Same(a->second, b->second)) return true;
    return false;
  }

  // Only out-of-memory keeps its own code; every other registry error becomes CISRegErrFailed.
  CISRegErr FailureCode() const {
    return failure == port::kRegNotEnoughMemory ? CISRegErrNoMemory : CISRegErrFailed;
  }

  // As the store watch's: the report and the new reported state, both or neither.
  void MakeReport() {
    // Everything is built in locals, and the swaps at the end cannot throw. A bad_alloc therefore
    // leaves report and reported as before. Example: reported {A=1}, current {A=2, B=3} gives
    // Changed A and Added B, and generation goes up once.
    std::vector<Reported> made;
    for (const auto& [id, entry] : current) {
      const auto before = reported.find(id);
      if (before == reported.end())
        made.push_back(Reported{CISChangeAdded, entry});
      else if (!Same(before->second, entry))
        made.push_back(Reported{CISChangeChanged, entry});
    }
    for (const auto& [id, entry] : reported)
      if (!current.count(id)) made.push_back(Reported{CISChangeRemoved, entry});
    Snapshot now = current;
    report.swap(made);
    reported.swap(now);
    if (!report.empty()) ++generation;
  }
};

CISRegWatch::CISRegWatch(CISRegErr* result, const char* root, const CISStringList* keyList,
                         int subtree, CISRegWatchFilter filter)
    : m_State(nullptr), m_Result(CISRegErrFailed) {
  CISRegErr r = CISRegErrBadArg;
  try {
    // An unreadable root or key list leaves r at CISRegErrBadArg.
    if (port::ReadableStrlen(root) >= 0 && CSIsValidReadPtr(keyList, sizeof *keyList)) {
      // A copy: the caller's list stays untouched, and its cursor too.
      CISStringList list(*keyList);
      const RootRow* row = nullptr;
      for (const RootRow& each : kRoots)
        if (std::string_view(root) == each.name) row = &each;
      r = CISRegErrBadKeyList;
      const unsigned char count = list.Count();
      std::string path;
      bool sound = count > 0 && list.IsListInvariant();
      for (unsigned char i = 1; sound && i <= count; ++i) {
        const char* entry = list.Find(i);
        if (!entry) {
          sound = false;
          break;
        }
        while (*entry == '\\') ++entry;
        const std::string_view text(entry);
        // Only the last entry must be non-empty and must not end in a backslash.
        if (i == count && (text.empty() || text.back() == '\\')) sound = false;
        path += text;
        // Entries are joined with one backslash: {"Sweep","Sub"} gives "Sweep\\Sub". An empty
        // middle entry adds nothing, and an empty first one adds no separator.
        if (i < count && !path.empty() && path.back() != '\\') path += '\\';
      }
      // An unknown root takes precedence. Otherwise a bad list or an empty filter both give
      // CISRegErrBadKeyList.
      const int wanted = filter & CISRegWatchAll;
      if (!row) {
        r = CISRegErrUnknownRoot;
      } else if (sound && wanted) {
        auto state = std::make_unique<State>();
        state->root = port::RootHandle(row->handle);
        state->path = path;
        state->subtree = subtree != 0;
        state->filter = wanted;
        // If the notice cannot be made, r stays CISRegErrFailed.
        r = CISRegErrFailed;
        // The notice first, then the read: a change after the read always fires it.
        state->notice = port::WatchRegistryKey(state->root, path, state->subtree);
        if (state->notice) {
          if (state->Read(&state->current)) {
            // The first read is taken as already reported, so Changes reports only later
            // differences.
            state->reported = state->current;
            // Ownership passes to the watch only on success; otherwise the unique_ptr deletes the
            // state.
            m_State = state.release();
            r = CISRegOk;
          } else {
            r = state->FailureCode();
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    r = CISRegErrNoMemory;
  }
  // Kept so that every later call on a watch that failed to build returns this code.
  m_Result = r;
  if (port::CanWrite(result, sizeof *result)) *result = r;
}

CISRegWatch::~CISRegWatch() {
  delete m_State;
}

// -1 when construction failed; WaitHandle likewise gives null.
int CISRegWatch::Descriptor() const {
  return m_State ? m_State->notice->Descriptor() : -1;
}

void* CISRegWatch::WaitHandle() const {
  return m_State ? m_State->notice->WaitHandle() : nullptr;
}

// The predicate refreshes and compares with what was last reported, without making a report. A
// refresh failure stops the wait and yields FailureCode; a timeout gives CISRegErrNotFound.
CISRegErr CISRegWatch::Wait(unsigned long timeoutMs) {
  if (!m_State) return m_Result;
  const auto timeout = timeoutMs >= port::ChangeNotice::kForever
                           ? port::ChangeNotice::kForever
                           : static_cast<std::uint32_t>(timeoutMs);
  bool failed = false;
  try {
    const bool ready = port::WaitForChange(*m_State->notice, timeout, [&] {
      failed = !m_State->Refresh();
      return failed || m_State->Differs();
    });
    if (!failed) return ready ? CISRegOk : CISRegErrNotFound;
  } catch (const std::bad_alloc&) {
    return CISRegErrNoMemory;
  }
  return m_State->FailureCode();
}

CISRegErr CISRegWatch::Changes(unsigned long* count) {
  if (!m_State) return m_Result;
  if (count && !port::CanWrite(count, sizeof *count)) return CISRegErrBadArg;
  if (count) *count = 0;
  try {
    // Cleared first, so after a failed refresh Change finds no entries.
    m_State->report.clear();
    if (!m_State->Refresh()) return m_State->FailureCode();
    m_State->MakeReport();
  } catch (const std::bad_alloc&) {
    return CISRegErrNoMemory;
  }
  if (count) *count = static_cast<unsigned long>(m_State->report.size());
  return CISRegOk;
}

// The returned pointers point into report and stay valid only until the next Changes. A removed
// entry gives type 0, null data and size 0. A subkey entry gives a null name and null data.
CISRegErr CISRegWatch::Change(unsigned long index, CISChangeKind* kind, const char** key,
                              const char** name, const char** subkey, unsigned long* type,
                              const void** data, unsigned long* size) const {
  if (!m_State) return m_Result;
  if (index >= m_State->report.size()) return CISRegErrNotFound;
  const Reported& r = m_State->report[index];
  const bool removed = r.kind == CISChangeRemoved;
  if (kind) *kind = r.kind;
  if (key) *key = r.entry.key.c_str();
  if (name) *name = r.entry.subkey ? nullptr : r.entry.name.c_str();
  if (subkey) *subkey = r.entry.subkey ? r.entry.name.c_str() : nullptr;
  if (type) *type = removed ? 0 : r.entry.type;
  if (data) *data = removed || r.entry.subkey ? nullptr : r.entry.data.data();
  if (size) *size = removed ? 0 : static_cast<unsigned long>(r.entry.data.size());
  return CISRegOk;
}

// Counts the calls to Changes that reported at least one change; 0 for a watch that failed to
// build.
unsigned long CISRegWatch::Generation() const {
  return m_State ? m_State->generation : 0;
}

unsigned long CISRegWatch::Interval() const {
  return m_State ? m_State->notice->IntervalMs() : 0;
}
