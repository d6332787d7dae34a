// How-to: a settings dialog that refreshes itself while another program writes. The
// dialog shows the [Printer] section of the store; a second copy of this program (run
// with "writer") changes the settings a number of times in a row. The dialog's event
// loop waits on the watch's descriptor beside its own (here a pipe standing in for the
// window system's connection), and after each wake-up asks what changed and updates
// only those fields. Rapid writes may arrive as one report: the dialog always ends up
// showing the last values written.
#include <cslib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

extern char** environ;

namespace {

constexpr int kRounds = 50;

// The other program: a driver's own tool, say, adjusting the settings.
int Writer() {
  CISErr result = CISOk;
  CrossInstanceStore store(result, "Printer", CISTypeMachine, "");
  if (result != CISOk) return 2;
  for (int i = 1; i <= kRounds; ++i) {
    if (store.StoreStr("Copies", std::to_string(i).c_str()) != CISOk) return 3;
    if (store.StoreStr("Paper", i % 2 ? "A4" : "Letter") != CISOk) return 3;
  }
  return store.StoreStr("Status", "done") == CISOk ? 0 : 3;
}

// What the dialog shows: one field per key.
using Fields = std::map<std::string, std::string>;

void Apply(const CISStoreWatch& watch, unsigned long count, Fields* fields) {
  for (unsigned long i = 0; i < count; ++i) {
    CISChangeKind kind = CISChangeAdded;
    const char* key = nullptr;
    const char* value = nullptr;
    if (watch.Change(i, &kind, nullptr, &key, &value) != CISOk) continue;
    if (kind == CISChangeRemoved)
      fields->erase(key);
    else
      (*fields)[key] = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "writer") == 0) return Writer();

  const char* tmp = std::getenv("TMPDIR");
  std::string dirName = std::string(tmp && *tmp ? tmp : "/tmp") + "/cslib-example-XXXXXX";
  const char* dir = mkdtemp(dirName.data());
  if (!dir) return 1;
  setenv("CSLIB_WINDIR", dir, 1);

  // The watch is made before the dialog reads its first values: nothing written after
  // that can be missed.
  CISErr result = CISOk;
  CISStoreWatch watch(&result, CISTypeMachine, "", "Printer", nullptr);
  if (result != CISOk) return 1;
  Fields fields;

  int ui[2];  // the window system's connection, in a real dialog
  if (pipe(ui) != 0) return 1;

  pid_t writer = 0;
  char* args[] = {argv[0], const_cast<char*>("writer"), nullptr};
  if (posix_spawn(&writer, argv[0], nullptr, nullptr, args, environ) != 0) return 1;

  int refreshes = 0;
  while (fields["Status"] != "done") {
    struct pollfd wait[2] = {{ui[0], POLLIN, 0}, {watch.Descriptor(), POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) continue;
    if (wait[1].revents & POLLIN) {
      unsigned long count = 0;
      if (watch.Changes(&count) != CISOk) return 1;
      if (count == 0) continue;  // woken, but nothing differs from what is shown
      Apply(watch, count, &fields);
      ++refreshes;
    }
  }
  int status = 0;
  const bool writerOk =
      waitpid(writer, &status, 0) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool last = fields["Copies"] == std::to_string(kRounds) &&
                    fields["Paper"] == (kRounds % 2 ? "A4" : "Letter");
  if (!writerOk || !last || refreshes < 1 || refreshes > 2 * kRounds + 1) {
    std::fprintf(stderr, "settings_dialog: writer %d, Copies %s, Paper %s, %d refreshes\n",
                 writerOk, fields["Copies"].c_str(), fields["Paper"].c_str(), refreshes);
    return 1;
  }
  std::printf("settings_dialog: ok (%d writes shown in %d refreshes)\n", 2 * kRounds + 1,
              refreshes);
  std::filesystem::remove_all(dir);
  return 0;
}
