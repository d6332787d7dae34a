// The store's change watch: the entries in scope are read whole (as a read of each
// would give them, an empty value counting as missing) whenever the change notice says
// the file may have changed, and compared with the entries last reported. Reading goes
// straight to the profile engine, never through a store, so watching writes nothing
// (no section-map record) and cannot wake the watch itself.
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cslib/changes.h"
#include "csxtor/src/cisfiles.h"
#include "port/changes.h"
#include "port/memprobe.h"
#include "port/profile.h"

namespace {

constexpr long kMaxSection = 193;
constexpr long kMaxKey = 256;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct Entry {
  std::string section;
  std::string key;
  std::string value;
};

// Entries by upper-cased section and key, a zero byte between them: the order reported.
using Snapshot = std::map<std::string, Entry>;

struct Reported {
  CISChangeKind kind;
  Entry entry;
};

}  // namespace

struct CISStoreWatch::State {
  std::string file;  // the database as the profile engine opens it
  bool all_sections = true;
  std::string section;
  bool all_keys = true;
  std::string key;
  std::unique_ptr<cslib::port::ChangeNotice> notice;
  Snapshot reported;  // what the last report left the caller knowing
  Snapshot current;   // what the file held when last read
  bool read_failed = false;
  bool no_memory = false;
  std::vector<Reported> report;
  unsigned long generation = 0;

  // Reads the entries in scope into *out. False when the file cannot be read.
  bool Read(Snapshot* out) {
    out->clear();
    const cslib::port::ProfileView view(file.c_str());
    if (!view.ok()) {
      no_memory = view.no_memory();
      return false;
    }
    // Names as the file spells them: a watch on "live" reports the section "Live".
    const std::string wantedSection = Upper(section);
    const std::string wantedKey = Upper(key);
    for (const std::string_view s : view.SectionNames()) {
      if (!all_sections && Upper(s) != wantedSection) continue;
      std::vector<std::string_view> keys = view.KeyNames(s);
      if (!all_keys) {
        std::vector<std::string_view> named;
        for (const std::string_view k : keys)
          if (Upper(k) == wantedKey) named.push_back(k);
        keys.swap(named);
      }
      for (const std::string_view k : keys) {
        std::string id = Upper(s);
        id.push_back('\0');
        id += Upper(k);
        if (out->count(id)) continue;  // a later like-named line: reads give the first
        const std::string_view value = view.Value(s, k);
        if (value.empty()) continue;  // the store takes an empty entry as a missing one
        out->emplace(std::move(id), Entry{std::string(s), std::string(k), std::string(value)});
      }
    }
    return true;
  }

  // Takes the notice in and, when the file may have changed (or the last read failed),
  // reads it. False when the read failed.
  bool Refresh() {
    if (!notice->Take() && !read_failed) return true;
    read_failed = true;  // until a read succeeds, every call reads again
    Snapshot fresh;
    if (!Read(&fresh)) return false;
    current.swap(fresh);
    read_failed = false;
    return true;
  }

  bool Differs() const {
    if (current.size() != reported.size()) return true;
    for (auto a = current.begin(), b = reported.begin(); a != current.end(); ++a, ++b)
      if (a->first != b->first || a->second.value != b->second.value) return true;
    return false;
  }

  // The differences become the report and the current state the one reported; either
  // both or, when memory runs out, neither.
  void MakeReport() {
    std::vector<Reported> made;
    for (const auto& [id, entry] : current) {
      const auto before = reported.find(id);
      if (before == reported.end())
        made.push_back(Reported{CISChangeAdded, entry});
      else if (before->second.value != entry.value)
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

CISStoreWatch::CISStoreWatch(CISErr* result, CISType type, const char* fileName,
                             const char* section, const char* key)
    : m_State(nullptr), m_Result(CISErrFailed) {
  CISErr r = CISErrInvalid;
  const long sectionLength = section ? cslib::port::ReadableStrlen(section) : 0;
  const long keyLength = key ? cslib::port::ReadableStrlen(key) : 0;
  if (cslib::port::ReadableStrlen(fileName) >= 0 && sectionLength >= 0 && keyLength >= 0 &&
      sectionLength <= kMaxSection && keyLength <= kMaxKey && (!section || sectionLength > 0) &&
      (!key || keyLength > 0)) {
    try {
      auto state = std::make_unique<State>();
      state->file = cslib::cis::FilesOf(type, fileName, CSGetOSVersion()).opened;
      if (section) {
        state->all_sections = false;
        state->section = section;
        if (key) {
          state->all_keys = false;
          state->key = key;
        }
      }
      r = CISErrFailed;
      // The notice first, then the read: a change after the read always fires it.
      state->notice = cslib::port::WatchProfileFile(cslib::port::ProfilePath(state->file.c_str()));
      if (state->notice && state->Read(&state->current)) {
        state->reported = state->current;
        m_State = state.release();
        r = CISOk;
      } else if (state->no_memory) {
        r = CISErrNoMemory;
      }
    } catch (const std::bad_alloc&) {
      r = CISErrNoMemory;
    }
  }
  m_Result = r;
  if (cslib::port::CanWrite(result, sizeof *result)) *result = r;
}

CISStoreWatch::~CISStoreWatch() {
  delete m_State;
}

int CISStoreWatch::Descriptor() const {
  return m_State ? m_State->notice->Descriptor() : -1;
}

void* CISStoreWatch::WaitHandle() const {
  return m_State ? m_State->notice->WaitHandle() : nullptr;
}

CISErr CISStoreWatch::Wait(unsigned long timeoutMs) {
  if (!m_State) return m_Result;
  const auto timeout = timeoutMs >= cslib::port::ChangeNotice::kForever
                           ? cslib::port::ChangeNotice::kForever
                           : static_cast<std::uint32_t>(timeoutMs);
  bool failed = false;
  try {
    const bool ready = cslib::port::WaitForChange(*m_State->notice, timeout, [&] {
      failed = !m_State->Refresh();
      return failed || m_State->Differs();
    });
    if (!failed) return ready ? CISOk : CISErrNotFound;
  } catch (const std::bad_alloc&) {
    return CISErrNoMemory;
  }
  return m_State->no_memory ? CISErrNoMemory : CISErrFailed;
}

CISErr CISStoreWatch::Changes(unsigned long* count) {
  if (!m_State) return m_Result;
  if (count && !cslib::port::CanWrite(count, sizeof *count)) return CISErrInvalid;
  if (count) *count = 0;
  try {
    m_State->report.clear();
    if (!m_State->Refresh()) return m_State->no_memory ? CISErrNoMemory : CISErrFailed;
    m_State->MakeReport();
  } catch (const std::bad_alloc&) {
    // Nothing was taken as reported: the next call compares with the same state.
    return CISErrNoMemory;
  }
  if (count) *count = static_cast<unsigned long>(m_State->report.size());
  return CISOk;
}

CISErr CISStoreWatch::Change(unsigned long index, CISChangeKind* kind, const char** section,
                             const char** key, const char** value) const {
  if (!m_State) return m_Result;
  if (index >= m_State->report.size()) return CISErrNotFound;
  const Reported& r = m_State->report[index];
  if (kind) *kind = r.kind;
  if (section) *section = r.entry.section.c_str();
  if (key) *key = r.entry.key.c_str();
  if (value) *value = r.kind == CISChangeRemoved ? nullptr : r.entry.value.c_str();
  return CISOk;
}

unsigned long CISStoreWatch::Generation() const {
  return m_State ? m_State->generation : 0;
}

unsigned long CISStoreWatch::Interval() const {
  return m_State ? m_State->notice->IntervalMs() : 0;
}
