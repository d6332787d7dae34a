// How-to: keep one printer's settings where a second program sees them. The driver
// stores the printer's resolution and tray under the printer's store name; a
// configuration program (this same file, run again with "configure") changes the tray,
// and the driver reads the new value at once. Exits non-zero on any difference.
#include <cslib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern char** environ;

namespace {

int failures = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "printer_settings: %s\n", what);
    ++failures;
  }
}

// The printer as the driver sees it: a name and its port. Settings of a printer go to
// the section of its store name ("LPT1:,Model 500" style), shared by every process.
int Configure() {
  PerPrinterErr result = PerPrinterOk;
  CSPerPrinter printer(result, "LPT1:", "Front Desk");
  if (result != PerPrinterOk) return 2;
  PerFriendlyName settings(result, printer);
  if (result != PerPrinterOk) return 2;
  return settings.StoreStr("Tray", "Manual") == PerPrinterOk ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "configure") == 0) return Configure();

  // Everything below lives in a scratch Windows directory, never in your own settings.
  const char* tmp = std::getenv("TMPDIR");
  std::string dirName = std::string(tmp && *tmp ? tmp : "/tmp") + "/cslib-example-XXXXXX";
  const char* dir = mkdtemp(dirName.data());
  if (!dir) return 1;
  setenv("CSLIB_WINDIR", dir, 1);
  setenv("CSLIB_SPOOLER", "ini", 1);

  PerPrinterErr result = PerPrinterOk;
  CSPerPrinter printer(result, "LPT1:", "Front Desk");
  Check(result == PerPrinterOk, "the printer could not be set up");
  PerFriendlyName settings(result, printer);
  Check(result == PerPrinterOk, "the printer's settings could not be bound");

  // Numbers go in typed: StoreDWord keeps them as hex text every component reads alike.
  unsigned long resolution = 600;
  Check(settings.StoreDWord("Resolution", resolution) == PerPrinterOk, "StoreDWord failed");
  Check(settings.StoreStr("Tray", "Auto") == PerPrinterOk, "StoreStr failed");

  // A first read of a missing value stores the default, so every later reader agrees.
  char buffer[64];
  Check(settings.RetrieveOrStoreStr("Paper", buffer, sizeof buffer, "A4") == PerPrinterOk &&
            std::strcmp(buffer, "A4") == 0,
        "the default was not handed back");

  // The second program changes the tray; this process sees it without reopening.
  pid_t child = 0;
  char* childArgs[] = {argv[0], const_cast<char*>("configure"), nullptr};
  int status = 0;
  Check(posix_spawn(&child, argv[0], nullptr, nullptr, childArgs, environ) == 0 &&
            waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "the configuration program failed");
  Check(settings.RetrieveStr("Tray", buffer, sizeof buffer) == PerPrinterOk &&
            std::strcmp(buffer, "Manual") == 0,
        "the other program's tray was not seen");
  Check(settings.RetrieveDWord("Resolution") == 600, "the resolution did not read back");

  // A missing value is -742, told apart from a failure (-740).
  Check(settings.RetrieveStr("Duplex", buffer, sizeof buffer) == PerPrinterErrNotFound,
        "a missing value was not -742");

  std::filesystem::remove_all(dir);
  if (failures == 0) std::puts("printer_settings: ok");
  return failures == 0 ? 0 : 1;
}
