// Power loss: a writer process runs a script of operations on the forgetful file system
// and marks each one it was told succeeded; then every point of the file system's log
// is taken as the instant the power went, and each state that instant may leave is
// checked: every setting acknowledged before it is there (an operation under way may
// have landed or not), each settings file is a version that file really had (never
// torn, never empty), the section map records every key the database holds, and the
// files beside the settings (locks, counters, journals) let the next writer work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cslib/profile.h"
#include "cslib/store.h"
#include "port/profile.h"
#include "port/registry.h"
#include "support/child.h"
#include "support/forgetfs.h"
#include "support/testenv.h"

namespace {

using cstest::ForgetfulFs;
using cstest::PowerLossReplay;
using Keep = PowerLossReplay::Keep;

// One setting a script leaves behind: where it lives and what it holds ("" = absent).
struct Place {
  std::string file, section, key;
  bool operator<(const Place& o) const {
    return std::tie(file, section, key) < std::tie(o.file, o.section, o.key);
  }
};
using Model = std::map<Place, std::string>;

// A script step: what it does (true when the call reported success) and the settings
// it changes.
struct Step {
  std::function<bool(const std::string& win)> run;
  Model changes;
};

// What the model holds after the first n steps.
Model After(const std::vector<Step>& script, int n) {
  Model m;
  for (int i = 0; i < n && i < static_cast<int>(script.size()); ++i)
    for (const auto& [place, value] : script[static_cast<std::size_t>(i)].changes) m[place] = value;
  return m;
}

const std::vector<Keep> kKeeps = {Keep::kNothing, Keep::kNames, Keep::kData, Keep::kNewest};
const char* KeepName(Keep k) {
  return k == Keep::kNothing ? "nothing pending"
         : k == Keep::kNames ? "pending names"
         : k == Keep::kData  ? "pending data"
                             : "only the newest change";
}

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ForgetfulFs::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    fs_ = std::make_unique<ForgetfulFs>();
    if (!fs_->ok()) GTEST_SKIP() << "cannot mount the forgetful file system: " << fs_->error();
  }

  // Runs the script in a child process whose Windows directory is on the mount; it
  // marks each step that reported success and stops at the first that did not.
  // Returns how many steps succeeded.
  int RunWriter(const std::vector<Step>& script) {
    const std::string win = fs_->mount() + "/win";
    const std::string mount = fs_->mount();
    cstest::Child writer([&]() {
      fs_->InChild();
      ::setenv("CSLIB_WINDIR", win.c_str(), 1);
      for (std::size_t i = 0; i < script.size(); ++i) {
        if (!script[i].run(win)) return static_cast<int>(i);
        ForgetfulFs::Mark(mount, static_cast<int>(i + 1));
      }
      return static_cast<int>(script.size());
    });
    const int done = writer.WaitFor(60);
    fs_->PowerOff();
    return done;
  }

  // Every point of the log, every state kept: check(state's Windows directory, marks,
  // keep) holds. The live content of each `files` path seen so far is collected into
  // *versions for the check's use.
  void EveryLoss(
      const std::vector<std::string>& files,
      const std::function<void(const std::string& win, int marks, Keep keep,
                               const std::map<std::string, std::set<std::string>>&)>& check) {
    PowerLossReplay replay(fs_->log());
    std::map<std::string, std::set<std::string>> versions;
    int states = 0;
    while (replay.Next()) {
      for (const std::string& f : files) {
        std::string content;
        if (replay.Live("win/" + f, &content)) versions[f].insert(content);
      }
      for (const Keep keep : kKeeps) {
        if (!replay.Offers(keep)) continue;
        const std::string dir = fs_->scratch() + "/" + std::to_string(states++);
        ASSERT_TRUE(replay.Materialize(keep, dir));
        SCOPED_TRACE("power lost at log point " + std::to_string(replay.point()) + " after " +
                     std::to_string(replay.marks()) + " acknowledged steps, kept " +
                     KeepName(keep));
        check(dir + "/win", replay.marks(), keep, versions);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (HasFatalFailure() || HasFailure()) return;  // the first loss tells the story
      }
    }
  }

  std::unique_ptr<ForgetfulFs> fs_;
};

// The file system itself: each unsafe way of writing leaves, at some point of its log,
// a state where what it acknowledged is lost or torn; the safe way never does.
void Put(const std::string& path, std::size_t at, const std::string& bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  if (sync) {
    EXPECT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}
void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir;
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
}

TEST_F(PowerLoss, FileSystemShowsEachUnsafeWriteItsLoss) {
  fs_.reset();  // each writer gets a file system of its own
  // After "old" was made durable (mark 1), a writer writes and acknowledges (mark 2); a
  // state is sound when it holds "new", or "old" before the acknowledgement.
  const auto replaced = [](const std::string& now, int marks) {
    return now == "new" || (marks < 2 && now == "old");
  };
  struct Writer {
    const char* what;
    bool safe;
    std::function<void(const std::string& m)> run;
    std::function<bool(const std::string& now, int marks)> sound;
  };
  const auto replace = [](bool sync_data, bool sync_folder) {
    return [=](const std::string& m) {
      Put(m + "/f.tmp", 0, "new", sync_data);
      EXPECT_EQ(::rename((m + "/f.tmp").c_str(), (m + "/f").c_str()), 0);
      if (sync_folder) SyncFolder(m);
    };
  };
  const Writer writers[] = {
      {"temporary not synced before its rename", false, replace(false, true), replaced},
      {"folder not synced after the rename", false, replace(true, false), replaced},
      {"rewritten in place, not synced", false,
       [](const std::string& m) {
         EXPECT_EQ(::truncate((m + "/f").c_str(), 0), 0);
         Put(m + "/f", 0, "new", false);
       },
       replaced},
      // A body, then a header on another page saying it is there, with one sync for
      // both: the header's page may reach the disk first.
      {"header written after its body, one sync", false,
       [](const std::string& m) {
         Put(m + "/f", 8192, "body", false);
         Put(m + "/f", 0, "new", true);
       },
       [](const std::string& now, int) {
         return now.compare(0, 3, "new") != 0 ||
                now.substr(std::min<std::size_t>(now.size(), 8192)) == "body";
       }},
      {"replaced, synced, folder synced", true, replace(true, true), replaced},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    ForgetfulFs fs;
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string m = fs.mount();
    Put(m + "/f", 0, "old", true);
    SyncFolder(m);
    ForgetfulFs::Mark(m, 1);
    w.run(m);
    ForgetfulFs::Mark(m, 2);
    fs.PowerOff();
    PowerLossReplay replay(fs.log());
    bool lost = false;
    int states = 0;
    while (replay.Next() && !lost) {
      for (const Keep keep : kKeeps) {
        if (!replay.Offers(keep) || replay.marks() < 1) continue;
        const std::string dir = fs.scratch() + "/" + std::to_string(states++);
        ASSERT_TRUE(replay.Materialize(keep, dir));
        lost = lost || !w.sound(cstest::ReadFile(dir + "/f"), replay.marks());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
    EXPECT_EQ(lost, !w.safe) << (w.safe ? "a safe write showed a loss" : "the loss was not shown");
  }
}

// The settings files the INI script writes.
constexpr char kDatabase[] = "QZFMRC15.INI";
constexpr char kMap[] = "QZFCSS15.INI";
constexpr char kWinIni[] = "WIN.INI";
constexpr char kOther[] = "OTHER.INI";

bool Store(const char* section, const char* key, const char* value) {
  CISErr err;
  CrossInstanceStore store(err, section, CISTypeMachine, "");
  if (err != CISOk) return false;
  return (value ? store.StoreStr(key, value) : store.Delete(key)) == CISOk;
}

std::vector<Step> IniScript() {
  const auto db = [](const char* s, const char* k) { return Place{kDatabase, s, k}; };
  return {
      // The first write makes the Windows directory, the database and the map.
      {[](const std::string&) { return Store("Common", "alpha", "one"); },
       {{db("Common", "alpha"), "one"}}},
      {[](const std::string&) { return Store("Common", "alpha", "two"); },
       {{db("Common", "alpha"), "two"}}},
      {[](const std::string&) { return Store("Common", "beta", "three"); },
       {{db("Common", "beta"), "three"}}},
      {[](const std::string&) { return Store("Common", "beta", nullptr); },
       {{db("Common", "beta"), ""}}},
      {[](const std::string& win) {
         return CISWritePrivateProfileString("Prof", "k", "v", (win + "/" + kOther).c_str()) == 1;
       },
       {{Place{kOther, "Prof", "k"}, "v"}}},
      {[](const std::string&) { return CISWriteProfileInt("Ints", "n", 1) == 1; },
       {{Place{kWinIni, "Ints", "n"}, "01000000"}}},
      {[](const std::string&) {
         CISErr err;
         CrossInstanceStore store(err, "Common", CISTypeMachine, "");
         return err == CISOk && store.MoveSection("Common", "Moved") == CISOk;
       },
       {{db("Common", "alpha"), ""}, {db("Moved", "alpha"), "two"}}},
      {[](const std::string&) { return Store("Moved", "gamma", "four"); },
       {{db("Moved", "gamma"), "four"}}},
      {[](const std::string& win) {
         return CISWritePrivateProfileString("Prof", "k", nullptr, (win + "/" + kOther).c_str()) ==
                1;
       },
       {{Place{kOther, "Prof", "k"}, ""}}},
      {[](const std::string&) { return Store("Common", "delta", "five"); },
       {{db("Common", "delta"), "five"}}},
  };
}

std::string ValueIn(const std::string& path, const std::string& section, const std::string& key) {
  const cslib::port::ProfileView view(path.c_str());
  EXPECT_TRUE(view.ok()) << path << " cannot be read";
  return std::string(view.Value(section, key));
}

TEST_F(PowerLoss, IniStoreKeepsEveryAcknowledgedSettingWhole) {
  const std::vector<Step> script = IniScript();
  ASSERT_EQ(RunWriter(script), static_cast<int>(script.size()));
  const std::vector<std::string> files = {kDatabase, kMap, kWinIni, kOther};
  EveryLoss(files, [&](const std::string& win, int marks, Keep,
                       const std::map<std::string, std::set<std::string>>& versions) {
    // Each settings file is missing or a version it really had: a whole write.
    for (const std::string& f : files) {
      const std::string path = win + "/" + f;
      if (!cstest::FileExists(path)) continue;
      const auto seen = versions.find(f);
      EXPECT_TRUE(seen != versions.end() && seen->second.count(cstest::ReadFile(path)))
          << f << " holds content it never had:\n"
          << cstest::ReadFile(path);
    }
    // Every acknowledged setting is there; the step under way may have landed or not.
    const Model acked = After(script, marks);
    const Model next = After(script, marks + 1);
    for (const auto& [place, value] : next) {
      const std::string now = ValueIn(win + "/" + place.file, place.section, place.key);
      const auto was = acked.find(place);
      const std::string before = was == acked.end() ? "" : was->second;
      EXPECT_TRUE(now == before || now == value)
          << place.file << " [" << place.section << "] " << place.key << " = \"" << now
          << "\", acknowledged \"" << before << "\"";
      // The map records every key the database or a profile file holds.
      if (!now.empty() && now == before) {
        EXPECT_FALSE(ValueIn(win + "/" + kMap, "DefMap;" + place.section, place.key).empty())
            << "the map lost " << place.section << "/" << place.key;
      }
    }
    // The lock and counter beside the files, whatever state they were left in, let the
    // next writer in.
    const cstest::ScopedEnv dir("CSLIB_WINDIR", win.c_str());
    EXPECT_TRUE(Store("Common", "after", "loss"));
    EXPECT_EQ(ValueIn(win + "/" + kDatabase, "Common", "after"), "loss");
  });
}

// A write whose file is already as asked still has to leave it on the disk: the writer
// that renamed it there may have died (or failed its folder sync) before its folder was
// synced, and the caller that stores the value again is told it is kept. The first step
// plays that writer (no folder sync, not acknowledged); the second stores the same value.
TEST_F(PowerLoss, ValueStoredAgainIsKeptThoughItsFirstWriteWasNotSynced) {
  const Place alpha{kDatabase, "Common", "alpha"};
  const Place other{kOther, "Prof", "k"};
  const std::vector<Step> script = {
      {[](const std::string& win) {
         cslib::port::SetProfileDurableForTesting(false);
         const bool done =
             Store("Common", "alpha", "one") &&
             CISWritePrivateProfileString("Prof", "k", "v", (win + "/" + kOther).c_str()) == 1;
         cslib::port::SetProfileDurableForTesting(true);
         return done;
       },
       {}},
      {[](const std::string&) { return Store("Common", "alpha", "one"); }, {{alpha, "one"}}},
      {[](const std::string& win) {
         return CISWritePrivateProfileString("Prof", "k", "v", (win + "/" + kOther).c_str()) == 1;
       },
       {{other, "v"}}},
  };
  ASSERT_EQ(RunWriter(script), static_cast<int>(script.size()));
  EveryLoss({}, [&](const std::string& win, int marks, Keep,
                    const std::map<std::string, std::set<std::string>>&) {
    const Model acked = After(script, marks);
    for (const auto& [place, value] : acked) {
      const std::string path = win + "/" + place.file;
      const std::string now =
          cstest::FileExists(path) ? ValueIn(path, place.section, place.key) : std::string();
      EXPECT_EQ(now, value) << place.file << " [" << place.section << "] " << place.key;
    }
  });
}

// The registry script: keys as paths below the machine root, values as "key|name".
using cslib::port::RegHandle;

struct OpenKey {
  RegHandle h = nullptr;
  ~OpenKey() {
    if (h) cslib::port::CloseRegistryKey(h);
  }
};

bool SetValue(const char* key, const char* name, const std::string& text) {
  OpenKey k;
  return cslib::port::CreateRegistryKey(cslib::port::RootHandle(cslib::port::kRegLocalMachine), key,
                                        &k.h, nullptr) == cslib::port::kRegSuccess &&
         cslib::port::SetRegistryValue(k.h, name, cslib::port::kRegSz, text.data(), text.size()) ==
             cslib::port::kRegSuccess;
}

bool DeleteValue(const char* key, const char* name) {
  OpenKey k;
  return cslib::port::OpenRegistryKey(cslib::port::RootHandle(cslib::port::kRegLocalMachine), key,
                                      &k.h) == cslib::port::kRegSuccess &&
         cslib::port::DeleteRegistryValue(k.h, name) == cslib::port::kRegSuccess;
}

bool CreateKey(const char* key) {
  OpenKey k;
  return cslib::port::CreateRegistryKey(cslib::port::RootHandle(cslib::port::kRegLocalMachine), key,
                                        &k.h, nullptr) == cslib::port::kRegSuccess;
}

// In the registry's model a key that exists holds the value "" under the name "*";
// absent: "". Values hold their text.
Place Key(const char* path) {
  return Place{"key", path, "*"};
}
Place Val(const char* path, const char* name) {
  return Place{"value", path, name};
}

std::vector<Step> RegistryScript() {
  return {
      {[](const std::string&) { return SetValue("Software\\Power", "a", "one"); },
       {{Key("SOFTWARE"), "+"},
        {Key("SOFTWARE\\POWER"), "+"},
        {Val("SOFTWARE\\POWER", "a"), "one"}}},
      {[](const std::string&) { return SetValue("Software\\Power", "a", "two"); },
       {{Val("SOFTWARE\\POWER", "a"), "two"}}},
      {[](const std::string&) { return SetValue("Software\\Power", "b", "three"); },
       {{Val("SOFTWARE\\POWER", "b"), "three"}}},
      {[](const std::string&) { return DeleteValue("Software\\Power", "b"); },
       {{Val("SOFTWARE\\POWER", "b"), ""}}},
      {[](const std::string&) { return CreateKey("Software\\Power\\Sub"); },
       {{Key("SOFTWARE\\POWER\\SUB"), "+"}}},
      {[](const std::string&) { return SetValue("Software\\Power\\Sub", "c", "four"); },
       {{Val("SOFTWARE\\POWER\\SUB", "c"), "four"}}},
      {[](const std::string&) {
         return cslib::port::DeleteRegistryKey(
                    cslib::port::RootHandle(cslib::port::kRegLocalMachine),
                    "Software\\Power\\Sub") == cslib::port::kRegSuccess;
       },
       {{Key("SOFTWARE\\POWER\\SUB"), ""}, {Val("SOFTWARE\\POWER\\SUB", "c"), ""}}},
      {[](const std::string&) { return SetValue("Software\\Power", "a", "five"); },
       {{Val("SOFTWARE\\POWER", "a"), "five"}}},
  };
}

int UpperCompare(void*, int n1, const void* p1, int n2, const void* p2) {
  const std::string a(static_cast<const char*>(p1), static_cast<std::size_t>(n1));
  const std::string b(static_cast<const char*>(p2), static_cast<std::size_t>(n2));
  std::string ua = a, ub = b;
  for (char& c : ua) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : ub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ua.compare(ub) < 0 ? -1 : ua == ub ? 0 : 1;
}

// The machine database of a lost state, read with SQLite itself: whole (its own
// check), and its keys and values as the model names them. Null when it is missing.
std::optional<Model> ReadRegistry(const std::string& win) {
  const std::string path = win + "/registry/machine.db";
  if (!cstest::FileExists(path)) return std::nullopt;
  sqlite3* db = nullptr;
  Model m;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_create_collation(db, "REGNAME", SQLITE_UTF8, nullptr, UpperCompare);
  const auto rows = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& each) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) each(s);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(s);
  };
  const auto text = [](sqlite3_stmt* s, int i) {
    const auto* p = sqlite3_column_text(s, i);
    return std::string(p ? reinterpret_cast<const char*>(p) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  };
  rows("PRAGMA integrity_check", [&](sqlite3_stmt* s) { EXPECT_EQ(text(s, 0), "ok"); });
  // A database that lost everything but its first page has no tables yet: no keys.
  bool tables = false;
  rows("SELECT 1 FROM sqlite_master WHERE name = 'keys'", [&](sqlite3_stmt*) { tables = true; });
  if (tables) {
    std::map<sqlite3_int64, std::string> paths = {{0, ""}};
    rows("SELECT id, parent, name FROM keys ORDER BY id", [&](sqlite3_stmt* s) {
      std::string name = text(s, 2);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string& parent = paths[sqlite3_column_int64(s, 1)];
      const std::string key = parent.empty() ? name : parent + "\\" + name;
      paths[sqlite3_column_int64(s, 0)] = key;
      m[Place{"key", key, "*"}] = "+";
    });
    rows("SELECT key, name, data FROM vals", [&](sqlite3_stmt* s) {
      m[Place{"value", paths[sqlite3_column_int64(s, 0)], text(s, 1)}] = text(s, 2);
    });
  }
  sqlite3_close(db);
  return m;
}

TEST_F(PowerLoss, RegistryKeepsEveryAcknowledgedKeyAndValue) {
  const std::vector<Step> script = RegistryScript();
  ASSERT_EQ(RunWriter(script), static_cast<int>(script.size()));
  EveryLoss({}, [&](const std::string& win, int marks, Keep,
                    const std::map<std::string, std::set<std::string>>&) {
    const Model acked = After(script, marks);
    const Model next = After(script, marks + 1);
    const std::optional<Model> found = ReadRegistry(win);
    if (HasFailure()) return;
    const Model now = found ? *found : Model{};
    for (const auto& [place, value] : next) {
      const auto was = acked.find(place);
      const std::string before = was == acked.end() ? "" : was->second;
      const auto it = now.find(place);
      const std::string there = it == now.end() ? "" : it->second;
      EXPECT_TRUE(there == before || there == value)
          << place.file << " " << place.section << " " << place.key << " = \"" << there
          << "\", acknowledged \"" << before << "\"";
    }
    // The counters, journal and index beside the database let the next writer in.
    const cstest::ScopedEnv dir("CSLIB_WINDIR", win.c_str());
    EXPECT_TRUE(SetValue("Software\\After", "x", "y"));
  });
}

}  // namespace
