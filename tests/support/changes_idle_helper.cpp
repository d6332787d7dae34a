// A watcher for the idle test, run under strace: watches a store section ("store") or
// a registry key ("reg") of the Windows directory it is given in its environment, says
// "armed" once the watch is made, then prints each change as name=value until a value
// "stop" comes.
#include <cslib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int WatchStore() {
  CISErr r = CISErrFailed;
  CISStoreWatch watch(&r, CISTypeMachine, "", "Idle", nullptr);
  if (r != CISOk) return 2;
  std::printf("armed\n");
  std::fflush(stdout);
  for (;;) {
    if (watch.Wait(CIS_WAIT_FOREVER) != CISOk) continue;
    unsigned long count = 0;
    if (watch.Changes(&count) != CISOk) return 3;
    for (unsigned long i = 0; i < count; ++i) {
      const char* key = nullptr;
      const char* value = nullptr;
      watch.Change(i, nullptr, nullptr, &key, &value);
      std::printf("%s=%s\n", key, value ? value : "");
      std::fflush(stdout);
      if (value && std::strcmp(value, "stop") == 0) return 0;
    }
  }
}

int WatchRegistry() {
  CISStringList list;
  if (list.Add("Software\\Idle") != CISStrOk) return 2;
  CISRegErr r = CISRegErrFailed;
  CISRegWatch watch(&r, "HKEY_LOCAL_MACHINE", &list, 1, CISRegWatchAll);
  if (r != CISRegOk) return 2;
  std::printf("armed\n");
  std::fflush(stdout);
  for (;;) {
    if (watch.Wait(CIS_WAIT_FOREVER) != CISRegOk) continue;
    unsigned long count = 0;
    if (watch.Changes(&count) != CISRegOk) return 3;
    for (unsigned long i = 0; i < count; ++i) {
      const char* name = nullptr;
      const void* data = nullptr;
      unsigned long size = 0;
      watch.Change(i, nullptr, nullptr, &name, nullptr, nullptr, &data, &size);
      // A string value's bytes end with its terminator.
      const std::string value = data ? std::string(static_cast<const char*>(data)) : "";
      std::printf("%s=%s\n", name ? name : "", value.c_str());
      std::fflush(stdout);
      if (value == "stop") return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "store") == 0) return WatchStore();
  if (argc == 2 && std::strcmp(argv[1], "reg") == 0) return WatchRegistry();
  std::fprintf(stderr, "usage: changes_idle_helper store|reg\n");
  return 2;
}
