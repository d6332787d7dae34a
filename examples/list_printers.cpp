// How-to: list the installed printers. With the INI spooler the printers are WIN.INI's
// [devices] entries ("name=driver,port") and their model names SPOOLER.INI's; this
// program writes both into a scratch Windows directory, then lists every printer and
// those of one driver and model. With CSLIB_SPOOLER=cups the same calls list the queues.
#include <cslib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int failures = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "list_printers: %s\n", what);
    ++failures;
  }
}

// A string list's entries are read by a one-based index.
std::vector<std::string> Texts(CISStringList& list) {
  std::vector<std::string> texts;
  for (unsigned i = 1; i <= list.Count(); ++i) texts.emplace_back(list.Find(static_cast<unsigned char>(i)));
  return texts;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dirName = std::string(tmp && *tmp ? tmp : "/tmp") + "/cslib-example-XXXXXX";
  const char* dir = mkdtemp(dirName.data());
  if (!dir) return 1;
  setenv("CSLIB_WINDIR", dir, 1);
  Check(CSSelectSpooler("ini") == 1, "the INI spooler could not be chosen");
  std::ofstream(std::string(dir) + "/WIN.INI")
      << "[devices]\nFront Desk=QZDRV,LPT1:\nBack Office=QZDRV,LPT2:,LPT3:\nLabels=LBLDRV,COM1:\n";
  std::ofstream(std::string(dir) + "/SPOOLER.INI")
      << "[Front Desk]\nPrinter Model Name=Model 500\n"
      << "[Back Office]\nPrinter Model Name=Model 500\n"
      << "[Labels]\nPrinter Model Name=Label 20\n";

  // Every printer, with its driver and port text (a pooled printer lists its ports).
  CISStringList names, drivers, ports;
  Check(CSGetAllPrinters(&names, &drivers, &ports) == PerPrinterOk, "CSGetAllPrinters failed");
  Check(Texts(names) == std::vector<std::string>{"Front Desk", "Back Office", "Labels"},
        "wrong printer names");
  Check(Texts(drivers) == std::vector<std::string>{"QZDRV", "QZDRV", "LBLDRV"}, "wrong drivers");
  Check(Texts(ports) == std::vector<std::string>{"LPT1", "LPT2:,LPT3", "COM1"}, "wrong ports");

  // The printers of one driver and model; the lists must be empty when passed.
  CISStringList mine, minePorts;
  Check(CSGetAllFriendlyNamesAndPorts("Model 500", "QZDRV", &mine, &minePorts) == PerPrinterOk,
        "CSGetAllFriendlyNamesAndPorts failed");
  Check(Texts(mine) == std::vector<std::string>{"Front Desk", "Back Office"}, "wrong selection");

  // One printer's model name and ports, as a driver component sees them.
  PerPrinterErr result = PerPrinterOk;
  CSPerPrinter printer(result, "LPT2:,LPT3:", "Back Office");
  char text[256];
  Check(result == PerPrinterOk &&
            printer.GetStr(CSWKRealName, text, sizeof text - 1) == PerPrinterOk &&
            std::string(text) == "Model 500",
        "the model name was not found");
  Check(printer.IsPrinterPooled() == 1 && printer.PortCount() == 2, "the pool was not seen");

  std::filesystem::remove_all(dir);
  if (failures == 0) std::puts("list_printers: ok");
  return failures == 0 ? 0 : 1;
}
