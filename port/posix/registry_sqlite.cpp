// The registry kept in SQLite databases under "registry" in the Windows directory: one
// file per root (current user: one per user id). Many processes share a file (WAL
// journal, writes under BEGIN IMMEDIATE, a busy database waited for). Connections and
// key look-ups are kept per file and per process; a connection inherited across fork()
// is never touched again, and no registry call is under way in the parent when it forks.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "port/common/forever.h"
#include "port/common/handle_slots.h"
#include "port/environment.h"
#include "port/posix/dirwatch.h"
#include "port/posix/durable.h"
#include "port/posix/fd.h"
#include "port/posix/sidefile.h"
#include "port/registry.h"

namespace cslib::port {
namespace {

constexpr unsigned long kMaxValueName = 16383;
constexpr int kBusyTimeoutMs = 2000;
constexpr int kSchemaVersion = 1;
// Off only in benchmarks (SetRegistryDurableForTesting).
std::atomic<bool> durable_commits{true};

// Names compare as Windows compares them: ASCII letters folded to upper case, so that
// '_' (0x5F) sorts after the letters, then byte by byte, a shorter name first.
int CompareNames(void*, int len1, const void* p1, int len2, const void* p2) {
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  const int n = len1 < len2 ? len1 : len2;
  for (int i = 0; i < n; ++i) {
    unsigned char ca = a[i], cb = b[i];
    if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
    if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return len1 == len2 ? 0 : (len1 < len2 ? -1 : 1);
}

// Key 0 is the root of every database; real keys never reuse an id (AUTOINCREMENT), so
// a handle on a deleted key can never reach a newer key.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE REGNAME,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE REGNAME,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

// Two levels walked in one statement: a read statement is a read transaction of its
// own, and starting one costs more than the index look-ups it runs.
constexpr const char* kFindTwoLevels =
    "SELECT a.id, b.id FROM keys a JOIN keys b ON b.parent = a.id AND b.name = ?3 "
    "WHERE a.parent = ?1 AND a.name = ?2";

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

bool StatFile(const std::string& path, FileId* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The directory of a path: all of it up to its last separator.
std::string DirectoryOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// What a database path leads to, once every link on it is followed.
enum class Located { kFile, kMissing, kFailed };

// `file` with its folder written without links (SQLite, told not to follow links,
// refuses a link in any folder of the path, so a Windows directory reached through a
// link would be a registry that cannot be opened). False when the folder cannot be
// resolved; errno tells why.
bool WithoutLinks(std::string* file) {
  const std::size_t cut = file->rfind('/');
  char resolved[PATH_MAX];
  if (!::realpath(DirectoryOf(*file).c_str(), resolved)) return false;
  std::string whole = resolved;
  if (whole.back() != '/') whole += '/';
  whole.append(*file, cut == std::string::npos ? 0 : cut + 1, std::string::npos);
  *file = std::move(whole);
  return true;
}

// Follows the links at `path` to the regular file they end at: *real is where it is
// and *st its status. kMissing when the chain ends at nothing (*real is where a new file
// goes). kFailed when a step cannot be looked up (a loop of links, a name too long, a
// folder that may not be entered), or ends at something other than a regular file of
// one name: that database cannot be asked, which is not the same as its being absent.
// SQLite and the change counters are both given *real, so every path to one file
// shares them.
Located Locate(const std::string& path, std::string* real, struct stat* st) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain
  std::string at = path;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    if (::lstat(at.c_str(), st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Located::kFailed;
      // A folder still to be made is resolved when the file is looked for again.
      if (!WithoutLinks(&at) && errno != ENOENT && errno != ENOTDIR) return Located::kFailed;
      *real = std::move(at);
      return Located::kMissing;
    }
    if (S_ISREG(st->st_mode)) {
      // A second name (a hard link) would give the file a second journal and
      // shared-memory index beside it: writers through the two names would not see or
      // exclude each other, and each checkpoint would overwrite the other's pages.
      if (st->st_nlink != 1 || !WithoutLinks(&at)) return Located::kFailed;
      *real = std::move(at);
      return Located::kFile;
    }
    if (!S_ISLNK(st->st_mode)) return Located::kFailed;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return Located::kFailed;
    if (target[0] == '/')
      at.assign(target, static_cast<std::size_t>(n));
    else
      at = DirectoryOf(at) + '/' + std::string(target, static_cast<std::size_t>(n));
  }
  return Located::kFailed;
}

// Whether `path` names the current user's own database ("user-<uid>.db"), which is
// kept private to that user; *owner receives the uid.
bool IsCurrentUsersFile(const std::string& path, uid_t* owner) {
  *owner = ::getuid();
  const std::string name = "user-" + std::to_string(*owner) + ".db";
  return path.size() > name.size() &&
         path.compare(path.size() - name.size(), name.size(), name) == 0 &&
         path[path.size() - name.size() - 1] == '/';
}

// Makes a new, empty database file at `real`; true also when another process made it
// first. A shared database takes the mode a new INI file takes (what the umask gives,
// never more open than its folder); the current user's is the user's alone whatever
// the umask, and belongs to that user even when made by a root-owned process. SQLite
// gives its journal and shared-memory files the mode and owner of the database.
bool CreateFile(const std::string& real, bool private_file, uid_t owner) {
  Fd fd(::open(real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               private_file ? 0600 : 0666));
  if (!fd.ok()) return errno == EEXIST;
  struct stat created, folder;
  mode_t mode = 0600;
  if (!private_file && ::fstat(fd.get(), &created) == 0 &&
      ::stat(DirectoryOf(real).c_str(), &folder) == 0)
    mode = created.st_mode & folder.st_mode & 0666;
  if (::fchmod(fd.get(), mode) != 0) return false;
  if (private_file && ::geteuid() == 0 && owner != 0 &&
      ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0)
    return false;
  // The new name survives a power loss once its folder is synced: a first write acknowledged
  // into a database whose name is then lost would be lost with it.
  return ::fsync(fd.get()) == 0 && SyncDirectory(DirectoryOf(real));
}

// The current user's database and its companions: each that exists must be a regular
// file of `owner` (a file another user placed there is never used: its values are not
// this user's, and this user's values must not land in it), and is made private to
// that owner when an older version of the library left it readable to others. Root is
// held to the same rule for its own user-0.db. `st` is the database as located.
bool KeepPrivate(const std::string& real, const struct stat& st, uid_t owner) {
  if (st.st_uid != owner) return false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = real + suffix;
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno == ENOENT && *suffix) continue;
      return false;
    }
    struct stat now;
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_uid != owner) return false;
    if (!*suffix && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) return false;
    if ((now.st_mode & 077) != 0 && ::fchmod(fd.get(), now.st_mode & 0700) != 0) return false;
  }
  return true;
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Resets a cached statement (and drops its bindings) when the scope ends.
class Use {
 public:
  explicit Use(const StmtPtr& s) : s_(s.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return s_; }

  void Bind(int i, sqlite3_int64 v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void BindBlob(int i, const void* data, unsigned long size) {
    // A null pointer would bind SQL NULL; an empty value is an empty blob.
    sqlite3_bind_blob(s_, i, size ? data : "", static_cast<int>(size), SQLITE_STATIC);
  }

  // sqlite3_step, retried while another process keeps the database busy beyond the
  // busy timeout: a busy database is waited for, never reported.
  int Step() {
    for (;;) {
      const int rc = sqlite3_step(s_);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc;
      sqlite3_reset(s_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  sqlite3_stmt* s_;
};

// Counters shared by every process using one database, in a small file beside it, in
// two pairs: key deletions begun and the last one finished, and value changes (writes
// and deletions of values) begun and the last one finished. A process may trust what it
// remembers (key look-ups; for values also the values read) only while no change of
// the kind is under way and none began since it looked: keys are never renamed and
// their ids never reused, so only a deletion can make a remembered look-up wrong, and
// only a value change or a key deletion a remembered value. A process killed mid-change
// leaves a pair unequal, which only stops the remembering until the next such change
// finishes. Changes made to the database by other programs than this library are not
// counted.
class ChangeCounters {
 public:
  enum Kind : std::size_t { kKeyDeletions = 0, kValueChanges = 2 };

  // Maps the counter file beside the database (made whole when missing, grown to four
  // words when an older one has two; a link, a foreign or a sparse file is never
  // mapped); without it nothing is ever remembered. Readable and writable by those who
  // may write the database.
  void Open(const std::string& path, const struct stat& db) {
    Fd fd(OpenOrCreateSideFile(path.c_str(), kBytes, SideFileModeFor(db.st_mode), db.st_uid));
    if (!fd.ok()) return;
    struct stat st;
    // Only ever grown, never written over, so two first users cannot wipe each other's
    // counts; the new words are allocated, never a hole.
    if (::fstat(fd.get(), &st) == 0 && st.st_size < static_cast<off_t>(kBytes) &&
        ::fallocate(fd.get(), 0, 0, static_cast<off_t>(kBytes)) != 0)
      return;
    words_.Map(fd.get(), kBytes / sizeof(std::uint64_t), true);
  }

  // The generation under which what was learnt may be remembered: false while a
  // change of the kind is under way (or the counters are not available).
  bool Stable(Kind kind, std::uint64_t* generation) const {
    if (!words_.mapped()) return false;
    const std::uint64_t begun = words_.Load(kind);
    const std::uint64_t finished = words_.Load(kind + 1);
    *generation = begun;
    return begun == finished;
  }
  bool Unchanged(Kind kind, std::uint64_t generation) const {
    return words_.mapped() && words_.Load(kind) == generation;
  }

  // Called under the database's write lock, before anything is changed, and after the
  // transaction ended whatever its outcome. Finishing keeps the highest ticket, so a
  // change that finishes after a later one does not leave the pair unequal.
  std::uint64_t Begin(Kind kind) { return words_.mapped() ? words_.Add(kind, 1) : 0; }
  void Finish(Kind kind, std::uint64_t ticket) {
    if (words_.mapped()) words_.StoreMax(kind + 1, ticket);
  }

 private:
  static constexpr std::size_t kBytes = 4 * sizeof(std::uint64_t);
  SharedWords words_;
};

class Database {
 public:
  // close_v2 lets the statements, finalized as the members go after this body, end
  // the connection.
  ~Database() { sqlite3_close_v2(db_); }

  // Opens (with `create`, creating it and its directory) the database at `path`, or
  // where the links at `path` lead. Null when it cannot be opened, or is not a
  // database this registry made; *missing tells that it simply does not exist (or is
  // a new, still empty file).
  static std::shared_ptr<Database> Open(const std::string& path, bool create, bool* missing) {
    *missing = false;
    uid_t owner = 0;
    const bool private_file = IsCurrentUsersFile(path, &owner);
    std::string real;
    struct stat st;
    Located found = Locate(path, &real, &st);
    if (found == Located::kMissing && create) {
      if (!MakeFolders(DirectoryOf(path))) return nullptr;
      found = Locate(path, &real, &st);
      if (found == Located::kMissing) {
        if (!CreateFile(real, private_file, owner)) return nullptr;
        found = Locate(path, &real, &st);
      }
    }
    if (found == Located::kMissing) *missing = true;
    if (found != Located::kFile) return nullptr;
    if (private_file && !KeepPrivate(real, st, owner)) return nullptr;
    std::shared_ptr<Database> d(new (std::nothrow) Database);
    if (!d) return nullptr;
    // The file is never created here (CreateFile did, with its mode) and never reached
    // through a link swapped in since it was located.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_PRIVATECACHE;
    if (sqlite3_open_v2(real.c_str(), &d->db_, flags, nullptr) != SQLITE_OK) return nullptr;
    const Schema schema = d->Prepare(create);
    if (schema == Schema::kEmpty) *missing = true;
    if (schema != Schema::kOurs) return nullptr;
    // The journal and shared-memory files exist now: they are checked as well.
    if (private_file && !KeepPrivate(real, st, owner)) return nullptr;
    d->id_.dev = st.st_dev;
    d->id_.ino = st.st_ino;
    d->counters_.Open(real + "-seq", st);
    return d;
  }

  const FileId& id() const { return id_; }
  std::mutex& mutex() { return mutex_; }

  // Runs body inside BEGIN IMMEDIATE ... COMMIT, waiting out other writers; a body
  // that fails rolls everything back.
  template <class Body>
  long Write(Body&& body) {
    {
      Use begin(begin_);
      if (begin.Step() != SQLITE_DONE) return kRegIoFailed;
    }
    long result = kRegNotEnoughMemory;
    try {
      result = body();
    } catch (const std::bad_alloc&) {
      // Rolled back below: a transaction left open would hold every other writer.
    }
    if (result == kRegSuccess) {
      Use commit(commit_);
      if (commit.Step() == SQLITE_DONE) return kRegSuccess;
      // A failed COMMIT leaves the transaction open: it is rolled back below.
    }
    Use rollback(rollback_);
    rollback.Step();
    return result == kRegSuccess ? kRegIoFailed : result;
  }

  // The id of `name` below `parent` into *id: kRegSuccess, kRegFileNotFound or an error.
  long FindChild(sqlite3_int64 parent, std::string_view name, sqlite3_int64* id) {
    Use q(find_child_);
    q.Bind(1, parent);
    q.Bind(2, name);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      *id = sqlite3_column_int64(*q, 0);
      return kRegSuccess;
    }
    return rc == SQLITE_DONE ? kRegFileNotFound : kRegIoFailed;
  }

  // The ids of the keys one and two levels below `parent` (names `first`, `second`).
  long FindTwoLevels(sqlite3_int64 parent, std::string_view first, std::string_view second,
                     sqlite3_int64* middle, sqlite3_int64* id) {
    Use q(find_two_);
    q.Bind(1, parent);
    q.Bind(2, first);
    q.Bind(3, second);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      *middle = sqlite3_column_int64(*q, 0);
      *id = sqlite3_column_int64(*q, 1);
      return kRegSuccess;
    }
    return rc == SQLITE_DONE ? kRegFileNotFound : kRegIoFailed;
  }

  // ---- Remembered key look-ups (see ChangeCounters) ----

  // Whether remembered look-ups may be used now; *generation is handed back to
  // Remember. Forgets everything learnt under an older generation.
  bool CacheUsable(std::uint64_t* generation) {
    if (!counters_.Stable(ChangeCounters::kKeyDeletions, generation)) return false;
    if (*generation != cache_generation_ || cache_.size() > kMaxCached) {
      cache_.clear();
      cache_generation_ = *generation;
    }
    return true;
  }
  bool Cached(sqlite3_int64 parent, std::string_view name, sqlite3_int64* id) {
    const auto it = cache_.find(CacheKey(parent, name));
    if (it == cache_.end()) return false;
    *id = it->second;
    return true;
  }
  // Keeps look-ups made since CacheUsable gave `generation`, unless a deletion began.
  void Remember(std::uint64_t generation,
                const std::vector<std::pair<std::string, sqlite3_int64>>& learnt) {
    if (!counters_.Unchanged(ChangeCounters::kKeyDeletions, generation) ||
        generation != cache_generation_)
      return;
    for (const auto& entry : learnt) cache_[entry.first] = entry.second;
  }
  // Made on every warm look-up: written in place into one string of its final size.
  static std::string CacheKey(sqlite3_int64 parent, std::string_view name) {
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, parent).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    std::string key(length + 1 + name.size(), '\\');
    std::memcpy(key.data(), digits, length);
    char* out = key.data() + length + 1;
    for (char c : name) *out++ = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return key;
  }
  ChangeCounters& counters() { return counters_; }

  // ---- Remembered values (see ChangeCounters) ----

  struct Generations {
    std::uint64_t deletions = 0, values = 0;
  };

  // Value `name` of `key` as last read, handed to `take`, when neither a value change
  // nor a key deletion began since; false when it must be read from the database.
  template <class Take>
  bool CachedValue(sqlite3_int64 key, std::string_view name, Take&& take, long* result) {
    Generations now;
    if (!ValuesStable(&now) || now.deletions != values_generation_.deletions ||
        now.values != values_generation_.values || values_.empty())
      return false;
    try {
      const auto it = values_.find(CacheKey(key, name));
      if (it == values_.end()) return false;
      *result = take(it->second.type, it->second.bytes.data(),
                     static_cast<unsigned long>(it->second.bytes.size()));
      return true;
    } catch (...) {
      return false;
    }
  }

  // Reads value `name` of `key` from the database and, when nothing changed meanwhile,
  // remembers it for CachedValue.
  template <class Take>
  long ReadValue(sqlite3_int64 key, std::string_view name, Take&& take) {
    Generations before;
    const bool stable = ValuesStable(&before);
    std::string key_text;
    unsigned long found_type = 0;
    std::string found_bytes;
    bool keep = false;
    const long rc =
        GetValue(key, name, [&](unsigned long type, const void* data, unsigned long size) {
          if (stable && size <= kMaxCachedValue) {
            try {
              key_text = CacheKey(key, name);
              found_bytes.assign(static_cast<const char*>(data), size);
              found_type = type;
              keep = true;
            } catch (...) {
              keep = false;
            }
          }
          return take(type, data, size);
        });
    Generations after;
    if (!keep || !ValuesStable(&after) || after.deletions != before.deletions ||
        after.values != before.values)
      return rc;
    try {
      if (before.deletions != values_generation_.deletions ||
          before.values != values_generation_.values || values_.size() >= kMaxCached) {
        values_.clear();
        values_generation_ = before;
      }
      values_[std::move(key_text)] = CachedBytes{found_type, std::move(found_bytes)};
    } catch (...) {
      values_.clear();
    }
    return rc;
  }

  // kRegSuccess when key `id` exists (the root always does), kRegKeyDeleted if not.
  long KeyAlive(sqlite3_int64 id) {
    if (id == 0) return kRegSuccess;
    Use q(key_exists_);
    q.Bind(1, id);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return kRegSuccess;
    return rc == SQLITE_DONE ? kRegKeyDeleted : kRegIoFailed;
  }

  long InsertKey(sqlite3_int64 parent, std::string_view name, sqlite3_int64* id) {
    Use q(insert_key_);
    q.Bind(1, parent);
    q.Bind(2, name);
    if (q.Step() != SQLITE_DONE) return kRegIoFailed;
    *id = sqlite3_last_insert_rowid(db_);
    return kRegSuccess;
  }

  // kRegSuccess when key `id` has no subkey, kRegAccessDenied when it has one.
  long NoChildren(sqlite3_int64 id) {
    Use q(has_child_);
    q.Bind(1, id);
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return kRegSuccess;
    return rc == SQLITE_ROW ? kRegAccessDenied : kRegIoFailed;
  }

  long RemoveKey(sqlite3_int64 id) {
    Use values(delete_key_values_);
    values.Bind(1, id);
    if (values.Step() != SQLITE_DONE) return kRegIoFailed;
    Use key(delete_key_);
    key.Bind(1, id);
    return key.Step() == SQLITE_DONE ? kRegSuccess : kRegIoFailed;
  }

  long SetValue(sqlite3_int64 key, std::string_view name, unsigned long type, const void* data,
                unsigned long size) {
    Use q(set_value_);
    q.Bind(1, key);
    q.Bind(2, name);
    q.Bind(3, static_cast<sqlite3_int64>(type));
    q.BindBlob(4, data, size);
    return q.Step() == SQLITE_DONE ? kRegSuccess : kRegIoFailed;
  }

  // Looks value `name` of `key` up and hands its type and bytes to `take`.
  template <class Take>
  long GetValue(sqlite3_int64 key, std::string_view name, Take&& take) {
    Use q(get_value_);
    q.Bind(1, key);
    q.Bind(2, name);
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return kRegFileNotFound;
    if (rc != SQLITE_ROW) return kRegIoFailed;
    const auto type = static_cast<unsigned long>(sqlite3_column_int64(*q, 0));
    const void* data = sqlite3_column_blob(*q, 1);
    const auto size = static_cast<unsigned long>(sqlite3_column_bytes(*q, 1));
    return take(type, data, size);
  }

  long DeleteValue(sqlite3_int64 key, std::string_view name) {
    Use q(delete_value_);
    q.Bind(1, key);
    q.Bind(2, name);
    if (q.Step() != SQLITE_DONE) return kRegIoFailed;
    return sqlite3_changes(db_) ? kRegSuccess : kRegFileNotFound;
  }

  // Every value of key, in one statement (one read transaction). May throw bad_alloc.
  long ListValues(sqlite3_int64 key, std::vector<RegistryValue>* values) {
    values->clear();
    Use q(list_values_);
    q.Bind(1, key);
    for (;;) {
      const int rc = q.Step();
      if (rc == SQLITE_DONE) return kRegSuccess;
      if (rc != SQLITE_ROW) return kRegIoFailed;
      RegistryValue v;
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(*q, 0));
      v.name.assign(name ? name : "", static_cast<std::size_t>(sqlite3_column_bytes(*q, 0)));
      v.type = static_cast<unsigned long>(sqlite3_column_int64(*q, 1));
      const void* data = sqlite3_column_blob(*q, 2);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(*q, 2));
      if (size) v.data.assign(static_cast<const char*>(data), size);
      values->push_back(std::move(v));
    }
  }

  // Name of the index-th subkey of `key`, handed to `take`; kRegNoMoreItems past the end.
  template <class Take>
  long EnumChild(sqlite3_int64 key, unsigned long index, Take&& take) {
    Use q(enum_child_);
    q.Bind(1, key);
    q.Bind(2, static_cast<sqlite3_int64>(index));
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return kRegNoMoreItems;
    if (rc != SQLITE_ROW) return kRegIoFailed;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(*q, 0));
    // SQLite never gives a negative byte count.
    return take(
        std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(*q, 0))));
  }

 private:
  Database() = default;

  bool Exec(const char* sql) {
    for (;;) {
      const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool PrepareOne(StmtPtr* out, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      return false;
    out->reset(s);
    return true;
  }

  // What the file holds: the registry's tables at the library's schema version, nothing
  // yet, or anything else (another version, another program's tables, no database).
  // Nothing is no page at all, or the one page a first user's switch to WAL writes
  // before it makes the tables (version 0, no table, index or view).
  enum class Schema { kOurs, kEmpty, kForeign };

  Schema Inspect() {
    const sqlite3_int64 pages = Number("PRAGMA page_count");
    if (pages == 0) return Schema::kEmpty;
    const sqlite3_int64 version = Number("PRAGMA user_version");
    if (pages == 1 && version == 0 && Number("SELECT count(*) FROM sqlite_master") == 0)
      return Schema::kEmpty;
    if (version != kSchemaVersion) return Schema::kForeign;
    return Number(
               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
               "name IN ('keys', 'vals')") == 2
               ? Schema::kOurs
               : Schema::kForeign;
  }

  // The one number `sql` answers; -1 when it cannot be had.
  sqlite3_int64 Number(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return -1;
    StmtPtr owner(s);
    Use q(owner);
    return q.Step() == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  }

  // The connection's settings, the schema (made once, in an empty file only, under the
  // write lock so that two first users do not race) and the statements every operation
  // uses. A file that is not the registry's is only read, never written: until it is
  // known to be ours, closing the connection must not checkpoint a journal into it.
  Schema Prepare(bool create) {
    if (sqlite3_create_collation_v2(db_, "REGNAME", SQLITE_UTF8, nullptr, CompareNames, nullptr) !=
        SQLITE_OK)
      return Schema::kForeign;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Schema schema = Inspect();
    if (schema == Schema::kEmpty && create) {
      if (!Exec("PRAGMA journal_mode=WAL") || !Exec("BEGIN IMMEDIATE")) return Schema::kForeign;
      // Another first user may have made it meanwhile, or something else written it.
      schema = Inspect();
      bool ok = schema == Schema::kOurs;
      if (schema == Schema::kEmpty) {
        ok = Exec(kSchema);
        schema = Schema::kOurs;
      }
      if (!ok || !Exec("COMMIT")) {
        Exec("ROLLBACK");
        return Schema::kForeign;
      }
    }
    if (schema != Schema::kOurs) return schema;
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // FULL syncs the journal at every commit: a commit reported done survives a power
    // loss too (NORMAL would keep it only through a crash of the process).
    if (!Exec("PRAGMA journal_mode=WAL") ||
        !Exec(durable_commits.load() ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"))
      return Schema::kForeign;
    const bool prepared =
        PrepareOne(&begin_, "BEGIN IMMEDIATE") && PrepareOne(&commit_, "COMMIT") &&
        PrepareOne(&rollback_, "ROLLBACK") &&
        PrepareOne(&find_child_, "SELECT id FROM keys WHERE parent=?1 AND name=?2") &&
        PrepareOne(&find_two_, kFindTwoLevels) &&
        PrepareOne(&key_exists_, "SELECT 1 FROM keys WHERE id=?1") &&
        PrepareOne(&insert_key_, "INSERT INTO keys(parent, name) VALUES(?1, ?2)") &&
        PrepareOne(&has_child_, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1") &&
        PrepareOne(&delete_key_, "DELETE FROM keys WHERE id=?1") &&
        PrepareOne(&delete_key_values_, "DELETE FROM vals WHERE key=?1") &&
        PrepareOne(&set_value_,
                   "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, "
                   "data=excluded.data") &&
        PrepareOne(&get_value_, "SELECT type, data FROM vals WHERE key=?1 AND name=?2") &&
        PrepareOne(&delete_value_, "DELETE FROM vals WHERE key=?1 AND name=?2") &&
        PrepareOne(&enum_child_,
                   "SELECT name FROM keys WHERE parent=?1 ORDER BY name LIMIT 1 OFFSET ?2") &&
        PrepareOne(&list_values_, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY name");
    return prepared ? Schema::kOurs : Schema::kForeign;
  }

  bool ValuesStable(Generations* g) const {
    return counters_.Stable(ChangeCounters::kKeyDeletions, &g->deletions) &&
           counters_.Stable(ChangeCounters::kValueChanges, &g->values);
  }

  struct CachedBytes {
    unsigned long type = 0;
    std::string bytes;
  };

  static constexpr std::size_t kMaxCached = 4096;
  static constexpr unsigned long kMaxCachedValue = 4096;

  sqlite3* db_ = nullptr;
  FileId id_;
  ChangeCounters counters_;
  std::unordered_map<std::string, sqlite3_int64> cache_;
  std::uint64_t cache_generation_ = 0;
  std::unordered_map<std::string, CachedBytes> values_;
  Generations values_generation_;
  std::mutex mutex_;
  StmtPtr begin_, commit_, rollback_, find_child_, find_two_, key_exists_, insert_key_, has_child_,
      delete_key_, delete_key_values_, set_value_, get_value_, delete_value_, enum_child_,
      list_values_;
};

// Counts the fork()s this process came out of, so that a connection made before one
// is recognised after it without a system call per operation.
std::atomic<unsigned long> fork_generation{0};

unsigned long ForkGeneration() {
  return fork_generation.load(std::memory_order_relaxed);
}

// Every registry call runs inside this gate (shared); fork() takes it exclusively, so a
// child never inherits a registry mutex, or one of SQLite's own, held by a thread that
// does not exist in the child. Writers go first, so that a thread calling the registry
// in a loop cannot keep a fork waiting; a thread therefore never enters the gate twice.
// A fork waits for the calls under way to end (a call waits out a database another
// process keeps busy).
pthread_rwlock_t fork_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void CloseGateForFork() {
  pthread_rwlock_wrlock(&fork_gate);
}
void OpenGateInParent() {
  pthread_rwlock_unlock(&fork_gate);
}
// The lock was taken by a thread id the child does not have: it is made afresh rather
// than unlocked.
void OpenGateInChild() {
  static const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  std::memcpy(static_cast<void*>(&fork_gate), &fresh, sizeof fork_gate);
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

void RegisterForkHandlers() {
  pthread_atfork(CloseGateForFork, OpenGateInParent, OpenGateInChild);
}

// Held for the whole of one registry call. The handlers are registered before the
// first call touches any state (pthread_once starts afresh in a child forked while it
// ran).
class InsideRegistry {
 public:
  InsideRegistry() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, RegisterForkHandlers);
    pthread_rwlock_rdlock(&fork_gate);
  }
  ~InsideRegistry() { pthread_rwlock_unlock(&fork_gate); }
  InsideRegistry(const InsideRegistry&) = delete;
  InsideRegistry& operator=(const InsideRegistry&) = delete;
};

// What a handle stands for: a key of one database file, and the connection it was
// opened on (used directly while the process has not forked since).
struct OpenKey {
  // Shared by every handle opened below one root: a handle is copied on each call
  // that uses it, and the path is never changed.
  std::shared_ptr<const std::string> path;
  FileId file;  // the file the key id belongs to (unused for key 0)
  sqlite3_int64 key = 0;
  std::shared_ptr<Database> db;  // null when the database did not exist yet
  unsigned long generation = 0;
};

// Process-wide state: open connections by file path and live handles by value. It is
// never destroyed, so a handle closed during static destruction still finds it.
class Registry {
 public:
  static Registry& Get() { return the_.value; }

  // The database at `path` for this process. Without `create` a missing file gives
  // null with *missing set. A connection is used again while its file is still the one
  // at `path`: known without a system call of its own while nothing in the file's
  // directory (or on the path to it) changed since the file was last looked at, else
  // by the file's identity. A database that is a link is replaced where the link
  // leads, unseen in its directory: its identity is compared every time.
  std::shared_ptr<Database> Connect(const std::string& path, bool create, bool* missing) {
    std::lock_guard<std::mutex> lock(mutex_);
    *missing = false;
    ForgetInheritedConnections();
    auto it = dbs_.find(path);
    if (it != dbs_.end()) {
      Connection& c = it->second;
      // Taken before the file is looked at: a change after this moves the epoch on.
      const std::uint64_t epoch = DirectoryWatcher::ForRegistry().Epoch(c.dir);
      if (epoch != 0 && epoch == c.epoch && !c.linked) return c.db;
      FileId now;
      if (StatFile(path, &now) && now == c.db->id()) {
        c.epoch = epoch;
        c.linked = IsLink(path);
        return c.db;
      }
      // The file was removed (or replaced) under us: its connection is of no use.
      dbs_.erase(it);
    }
    // A file found missing is missing still while the directory where it (or the
    // first folder on the way to it) would appear has not changed.
    if (create) {
      absent_.erase(path);
    } else {
      const auto gone = absent_.find(path);
      if (gone != absent_.end()) {
        const std::uint64_t epoch = DirectoryWatcher::ForRegistry().Epoch(gone->second.dir);
        if (epoch != 0 && epoch == gone->second.epoch) {
          *missing = true;
          return nullptr;
        }
        absent_.erase(gone);
      }
    }
    Connection c;
    c.dir = DirectoryOf(path);
    // The directory nearest the file that exists, and the first name below it on the
    // file's way, which was missing before the epoch was taken if it is missing after.
    std::string appears = path;
    std::string watched = c.dir;
    if (!create) {
      struct stat st;
      while (watched.size() > 1 && ::stat(watched.c_str(), &st) != 0 && errno == ENOENT) {
        appears = watched;
        watched = DirectoryOf(watched);
      }
    }
    const std::uint64_t watched_epoch = DirectoryWatcher::ForRegistry().Epoch(watched);
    c.epoch = watched == c.dir ? watched_epoch : 0;
    c.db = Database::Open(path, create, missing);
    if (!c.db) {
      struct stat st;
      if (*missing && watched_epoch != 0 && ::lstat(appears.c_str(), &st) != 0 && errno == ENOENT) {
        if (absent_.size() >= 16) absent_.clear();
        absent_[path] = Absent{watched, watched_epoch};
      }
      return nullptr;
    }
    c.linked = IsLink(path);
    if (dbs_.size() >= 16) DropVanished();
    std::shared_ptr<Database> d = c.db;
    dbs_[path] = std::move(c);
    return d;
  }

  // A new handle for `key`, or null when none can be had (memory, or every slot taken).
  RegHandle AddHandle(OpenKey key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.Add(std::move(key));
  }

  bool FindHandle(RegHandle h, OpenKey* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const OpenKey* key = handles_.Find(h);
    if (!key) return false;
    *out = *key;
    return true;
  }

  bool RemoveHandle(RegHandle h) {
    OpenKey closed;  // released out of the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handles_.Remove(h, &closed)) return false;
    // A connection from before a fork() must not be closed here either.
    if (closed.db && closed.generation != ForkGeneration())
      inherited_.push_back(std::move(closed.db));
    return true;
  }

  void SetNextTag(std::uint32_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.SetNextTag(tag);
  }

 private:
  friend union Forever<Registry>;
  Registry() noexcept : generation_(ForkGeneration()) {}

  // A connection must never be used on both sides of a fork(). The child keeps the
  // parent's connections alive but untouched (closing them could disturb the parent's
  // locks) and opens its own.
  void ForgetInheritedConnections() {
    const unsigned long now = ForkGeneration();
    if (now == generation_) return;
    generation_ = now;
    for (auto& entry : dbs_) inherited_.push_back(std::move(entry.second.db));
    dbs_.clear();
    absent_.clear();
  }

  // Closes the connections whose file no longer exists, so that a process working in
  // many scratch Windows directories does not pile up open files.
  void DropVanished() {
    for (auto it = dbs_.begin(); it != dbs_.end();) {
      FileId now;
      if (!StatFile(it->first, &now) || now != it->second.db->id())
        it = dbs_.erase(it);
      else
        ++it;
    }
  }

  std::mutex mutex_;
  unsigned long generation_;
  // A process's connection to one database file, and the epoch of the file's
  // directory when the file was last found to be the connection's.
  struct Connection {
    std::shared_ptr<Database> db;
    std::string dir;
    std::uint64_t epoch = 0;
    bool linked = false;  // the path is a link: always checked through the file
  };
  std::unordered_map<std::string, Connection> dbs_;
  // Database files found missing: the directory their arrival would change, and its
  // epoch when they were looked for.
  struct Absent {
    std::string dir;
    std::uint64_t epoch = 0;
  };
  std::unordered_map<std::string, Absent> absent_;
  std::vector<std::shared_ptr<Database>> inherited_;
  HandleSlots<OpenKey> handles_;
  static Forever<Registry> the_;
};

// Made when the library is loaded, never in a first call: a once-only initialisation in
// progress in another thread when a thread forks would stay in progress in the child for
// ever.
Forever<Registry> Registry::the_;

bool IsRoot(RegHandle h) {
  return IsRootValue(reinterpret_cast<std::uintptr_t>(h));
}

// A handle resolved to its database and key. `db` is null when the database does
// not exist yet and nothing was to be created: the root of such a database is empty.
struct Target {
  std::shared_ptr<const std::string> path;
  std::shared_ptr<Database> db;
  sqlite3_int64 key = 0;
};

long Resolve(RegHandle h, bool create, Target* t) {
  OpenKey k;
  if (!Registry::Get().FindHandle(h, &k)) {
    if (!IsRoot(h)) return kRegInvalidHandle;
    k.path = std::make_shared<const std::string>(RegistryFile(h));
  }
  t->path = std::move(k.path);
  t->key = k.key;
  if (k.db && k.generation == ForkGeneration()) {
    t->db = std::move(k.db);
    return kRegSuccess;
  }
  bool missing = false;
  t->db = Registry::Get().Connect(*t->path, create, &missing);
  if (!t->db) {
    if (!missing) return kRegCannotOpen;
    return k.key == 0 ? kRegSuccess : kRegKeyDeleted;
  }
  if (k.key != 0 && t->db->id() != k.file) return kRegKeyDeleted;
  return kRegSuccess;
}

// Splits a key path into its levels. Null or empty: no level.
long SplitPath(const char* path, std::vector<std::string_view>* levels) {
  levels->clear();
  if (!path || !*path) return kRegSuccess;
  std::string_view rest(path);
  levels->reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\\')) + 1);
  if (rest.back() == '\\') rest.remove_suffix(1);
  for (;;) {
    const std::size_t cut = rest.find('\\');
    const std::string_view level = rest.substr(0, cut);
    if (level.empty()) return kRegBadPathname;
    if (level.size() > kRegMaxKeyName) return kRegInvalidParameter;
    levels->push_back(level);
    if (cut == std::string_view::npos) return kRegSuccess;
    rest.remove_prefix(cut + 1);
  }
}

std::string_view ValueName(const char* name) {
  return name ? std::string_view(name) : "";
}

// Walks `levels` down from `key`; kRegFileNotFound at the first missing level, or
// kRegKeyDeleted when the starting key itself is gone.
long Walk(Database& db, sqlite3_int64 key, const std::vector<std::string_view>& levels,
          sqlite3_int64* found) {
  std::uint64_t generation = 0;
  const bool cached = db.CacheUsable(&generation);
  std::size_t i = 0;
  if (cached)
    while (i < levels.size() && db.Cached(key, levels[i], &key)) ++i;
  std::vector<std::pair<std::string, sqlite3_int64>> learnt;
  // Two levels a statement while all is found (each statement is a read transaction,
  // whose locking costs more than its look-ups); a miss is walked again level by
  // level to tell where it lies.
  while (levels.size() - i >= 2) {
    sqlite3_int64 middle = 0, child = 0;
    const long rc = db.FindTwoLevels(key, levels[i], levels[i + 1], &middle, &child);
    if (rc == kRegFileNotFound) break;
    if (rc != kRegSuccess) return rc;
    if (cached) {
      learnt.emplace_back(Database::CacheKey(key, levels[i]), middle);
      learnt.emplace_back(Database::CacheKey(middle, levels[i + 1]), child);
    }
    key = child;
    i += 2;
  }
  for (; i < levels.size(); ++i) {
    sqlite3_int64 child = 0;
    const long rc = db.FindChild(key, levels[i], &child);
    if (rc == kRegFileNotFound && i == 0) {
      const long alive = db.KeyAlive(key);
      if (alive != kRegSuccess) return alive;
    }
    if (rc != kRegSuccess) {
      if (cached) db.Remember(generation, learnt);
      return rc;
    }
    if (cached) learnt.emplace_back(Database::CacheKey(key, levels[i]), child);
    key = child;
  }
  if (cached) db.Remember(generation, learnt);
  *found = key;
  return levels.empty() ? db.KeyAlive(key) : kRegSuccess;
}

RegHandle NewHandle(const Target& t, sqlite3_int64 key) {
  OpenKey k;
  k.path = t.path;
  if (t.db) k.file = t.db->id();
  k.key = key;
  k.db = t.db;
  k.generation = ForkGeneration();
  return Registry::Get().AddHandle(std::move(k));
}

}  // namespace

void SetNextRegistryHandleTag(std::uint32_t tag) {
  const InsideRegistry inside;
  Registry::Get().SetNextTag(tag);
}

void SetRegistryDurableForTesting(bool durable) {
  durable_commits.store(durable);
}

// The levels of the path an open walks, kept by each thread from one open to the next:
// opening a key is the warm path of every read, and then allocates nothing for them.
thread_local std::vector<std::string_view> open_levels;

static long OpenRegistryKeyUnguarded(RegHandle parent, const char* path, RegHandle* key) {
  if (!key) return kRegInvalidParameter;
  *key = nullptr;
  std::vector<std::string_view>& levels = open_levels;
  if (levels.capacity() > 64) levels = {};  // a path of many levels once keeps nothing
  if (const long rc = SplitPath(path, &levels); rc != kRegSuccess) return rc;
  Target t;
  if (const long rc = Resolve(parent, false, &t); rc != kRegSuccess) return rc;
  sqlite3_int64 found = 0;
  if (!t.db) {
    if (!levels.empty()) return kRegFileNotFound;
  } else {
    std::lock_guard<std::mutex> lock(t.db->mutex());
    if (const long rc = Walk(*t.db, t.key, levels, &found); rc != kRegSuccess) return rc;
  }
  *key = NewHandle(t, found);
  return *key ? kRegSuccess : kRegNotEnoughMemory;
}

static long CreateRegistryKeyUnguarded(RegHandle parent, const char* path, RegHandle* key,
                                       bool* created) {
  if (!key) return kRegInvalidParameter;
  *key = nullptr;
  if (created) *created = false;
  std::vector<std::string_view> levels;
  if (const long rc = SplitPath(path, &levels); rc != kRegSuccess) return rc;
  Target t;
  if (const long rc = Resolve(parent, true, &t); rc != kRegSuccess) return rc;
  sqlite3_int64 found = t.key;
  bool made = false;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  // Most keys to create exist already: looking first spares a write transaction.
  if (const long rc = Walk(*t.db, t.key, levels, &found); rc != kRegFileNotFound) {
    if (rc != kRegSuccess) return rc;
    *key = NewHandle(t, found);
    return *key ? kRegSuccess : kRegNotEnoughMemory;
  }
  const long rc = t.db->Write([&]() -> long {
    found = t.key;
    made = false;
    if (const long alive = t.db->KeyAlive(found); alive != kRegSuccess) return alive;
    for (std::string_view level : levels) {
      sqlite3_int64 child = 0;
      long step = made ? kRegFileNotFound : t.db->FindChild(found, level, &child);
      if (step == kRegFileNotFound) {
        step = t.db->InsertKey(found, level, &child);
        made = true;
      }
      if (step != kRegSuccess) return step;
      found = child;
    }
    return kRegSuccess;
  });
  if (rc != kRegSuccess) return rc;
  if (created) *created = made;
  *key = NewHandle(t, found);
  return *key ? kRegSuccess : kRegNotEnoughMemory;
}

static long CloseRegistryKeyUnguarded(RegHandle key) {
  if (Registry::Get().RemoveHandle(key)) return kRegSuccess;
  return IsRoot(key) ? kRegSuccess : kRegInvalidHandle;
}

static long SetRegistryValueUnguarded(RegHandle key, const char* name, unsigned long type,
                                      const void* data, unsigned long size) {
  const std::string_view value = ValueName(name);
  if (value.size() > kMaxValueName || (!data && size) || size > 0x7fffffffUL)
    return kRegInvalidParameter;
  Target t;
  if (const long rc = Resolve(key, true, &t); rc != kRegSuccess) return rc;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  std::uint64_t ticket = 0;
  const long rc = t.db->Write([&]() -> long {
    ticket = t.db->counters().Begin(ChangeCounters::kValueChanges);
    if (const long alive = t.db->KeyAlive(t.key); alive != kRegSuccess) return alive;
    return t.db->SetValue(t.key, value, type, data, size);
  });
  t.db->counters().Finish(ChangeCounters::kValueChanges, ticket);
  return rc;
}

static long QueryRegistryValueUnguarded(RegHandle key, const char* name, unsigned long* type,
                                        void* data, unsigned long* size) {
  if (data && !size) return kRegInvalidParameter;
  Target t;
  if (const long rc = Resolve(key, false, &t); rc != kRegSuccess) return rc;
  if (!t.db) return kRegFileNotFound;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  const auto take = [&](unsigned long stored, const void* bytes, unsigned long count) {
    if (type) *type = stored;
    long result = kRegSuccess;
    if (data) {
      if (count > *size)
        result = kRegMoreData;
      else if (count)
        std::memcpy(data, bytes, count);
    }
    if (size) *size = count;
    return result;
  };
  long rc = kRegSuccess;
  if (t.db->CachedValue(t.key, ValueName(name), take, &rc)) return rc;
  rc = t.db->ReadValue(t.key, ValueName(name), take);
  return rc == kRegFileNotFound ? (t.db->KeyAlive(t.key) == kRegSuccess ? rc : kRegKeyDeleted) : rc;
}

static long EnumRegistrySubkeyUnguarded(RegHandle key, unsigned long index, char* name,
                                        unsigned long size) {
  if (!name || !size) return kRegInvalidParameter;
  Target t;
  if (const long rc = Resolve(key, false, &t); rc != kRegSuccess) return rc;
  if (!t.db) return kRegNoMoreItems;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  const long rc = t.db->EnumChild(t.key, index, [&](std::string_view found) {
    if (found.size() + 1 > size) return kRegMoreData;
    std::memcpy(name, found.data(), found.size());
    name[found.size()] = '\0';
    return kRegSuccess;
  });
  return rc == kRegNoMoreItems ? (t.db->KeyAlive(t.key) == kRegSuccess ? rc : kRegKeyDeleted) : rc;
}

static long ListRegistryValuesUnguarded(RegHandle key, std::vector<RegistryValue>* values) {
  if (!values) return kRegInvalidParameter;
  values->clear();
  Target t;
  if (const long rc = Resolve(key, false, &t); rc != kRegSuccess) return rc;
  if (!t.db) return kRegSuccess;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  const long rc = t.db->ListValues(t.key, values);
  if (rc != kRegSuccess) return rc;
  return values->empty() ? t.db->KeyAlive(t.key) : kRegSuccess;
}

static long DeleteRegistryValueUnguarded(RegHandle key, const char* name) {
  Target t;
  if (const long rc = Resolve(key, false, &t); rc != kRegSuccess) return rc;
  if (!t.db) return kRegFileNotFound;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  std::uint64_t ticket = 0;
  const long rc = t.db->Write([&]() -> long {
    ticket = t.db->counters().Begin(ChangeCounters::kValueChanges);
    if (const long alive = t.db->KeyAlive(t.key); alive != kRegSuccess) return alive;
    return t.db->DeleteValue(t.key, ValueName(name));
  });
  t.db->counters().Finish(ChangeCounters::kValueChanges, ticket);
  return rc;
}

static long DeleteRegistryKeyUnguarded(RegHandle parent, const char* path) {
  std::vector<std::string_view> levels;
  if (const long rc = SplitPath(path, &levels); rc != kRegSuccess) return rc;
  if (levels.empty()) return kRegInvalidParameter;
  Target t;
  if (const long rc = Resolve(parent, false, &t); rc != kRegSuccess) return rc;
  if (!t.db) return kRegFileNotFound;
  std::lock_guard<std::mutex> lock(t.db->mutex());
  std::uint64_t ticket = 0;
  const long deleted = t.db->Write([&]() -> long {
    ticket = t.db->counters().Begin(ChangeCounters::kKeyDeletions);
    sqlite3_int64 victim = 0;
    if (const long rc = Walk(*t.db, t.key, levels, &victim); rc != kRegSuccess) return rc;
    if (const long rc = t.db->NoChildren(victim); rc != kRegSuccess) return rc;
    return t.db->RemoveKey(victim);
  });
  t.db->counters().Finish(ChangeCounters::kKeyDeletions, ticket);
  return deleted;
}

// The interface: memory that runs out on the way is a result code, never an exception.
template <class Body>
long Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kRegNotEnoughMemory;
  } catch (...) {
    // Nothing the registry calls is meant to throw anything else; should it, the
    // question could not be asked, and the caller's process goes on.
    return kRegIoFailed;
  }
}

long OpenRegistryKey(RegHandle parent, const char* path, RegHandle* key) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return OpenRegistryKeyUnguarded(parent, path, key); });
}

long CreateRegistryKey(RegHandle parent, const char* path, RegHandle* key, bool* created) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return CreateRegistryKeyUnguarded(parent, path, key, created); });
}

long CloseRegistryKey(RegHandle key) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return CloseRegistryKeyUnguarded(key); });
}

long SetRegistryValue(RegHandle key, const char* name, unsigned long type, const void* data,
                      unsigned long size) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return SetRegistryValueUnguarded(key, name, type, data, size); });
}

long QueryRegistryValue(RegHandle key, const char* name, unsigned long* type, void* data,
                        unsigned long* size) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return QueryRegistryValueUnguarded(key, name, type, data, size); });
}

long EnumRegistrySubkey(RegHandle key, unsigned long index, char* name,
                        unsigned long size) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return EnumRegistrySubkeyUnguarded(key, index, name, size); });
}

long ListRegistryValues(RegHandle key, std::vector<RegistryValue>* values) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return ListRegistryValuesUnguarded(key, values); });
}

long DeleteRegistryValue(RegHandle key, const char* name) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return DeleteRegistryValueUnguarded(key, name); });
}

long DeleteRegistryKey(RegHandle parent, const char* path) noexcept {
  const InsideRegistry inside;
  return Guarded([&] { return DeleteRegistryKeyUnguarded(parent, path); });
}

}  // namespace cslib::port
