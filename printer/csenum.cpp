// The printers of one driver and model, listed from the machine's printer list (WIN.INI's
// [devices] or the CUPS queues; key: the name users see; value: driver, comma, port
// text); moving a printer's settings section when
// its port changes; numbered entries of the machine's section "DEZU".
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cslib/frame.h"
#include "cslib/percis.h"
#include "cslib/printer.h"
#include "cslib/store.h"
#include "cslib/strlist.h"
#include "cslib/text.h"
#include "port/devices.h"
#include "port/memprobe.h"
#include "port/spooler.h"
#include "printer/perprinter.h"
#include "printer/storename.h"

namespace {

constexpr char kNumberedSection[] = "DEZU";
constexpr char kNoFile[] = "";
constexpr unsigned short kStoreNameRoom = 64;  // a store name read for a move

// Whether a devices value names driver: the driver field, up to the first comma, is
// driver exactly (case counts). *port gets the text after that comma.
bool NamesDriver(std::string_view value, std::string_view driver, std::string_view* port) {
  if (value.size() <= driver.size() || value.compare(0, driver.size(), driver) != 0 ||
      value[driver.size()] != ',')
    return false;
  *port = value.substr(driver.size() + 1);
  return true;
}

// Whether the provider's entries carry the model names the printer identity would ask
// the spooler for: then a list with models is one query, not one per printer.
bool ListCarriesModels(cslib::port::Devices& devices) {
  const cslib::port::Spooler* source = devices.ModelSource();
  return source && source == &cslib::port::CurrentSpooler();
}

// The model name of the listed printer, as a printer identity derives it (the
// spooler's, else its own name, at most 63 characters), into found (kModelRoom + 1
// bytes): from the entry when the list carries it, else asked of the spooler.
PerPrinterErr ModelOf(const cslib::port::DeviceEntry& device, bool listed, char* found) {
  return listed ? cslib::printer::ListedModelName(device.name.c_str(), device.model, found,
                                                  cslib::printer::kModelRoom)
                : cslib::printer::QueryModelName(device.name.c_str(), found,
                                                 cslib::printer::kModelRoom);
}

// Whether the listed printer has model as its model name. False with *failed set when
// the spooler could not be asked.
bool IsOfModel(const cslib::port::DeviceEntry& device, bool listed, const char* model,
               bool* failed) {
  char found[cslib::printer::kModelRoom + 1];
  const PerPrinterErr r = ModelOf(device, listed, found);
  if (r == PerPrinterErrFailed) *failed = true;
  return r == PerPrinterOk && std::strcmp(found, model) == 0;
}

constexpr unsigned kFullList = 255;  // the most entries a string list holds

enum class Added { kYes, kFull, kNoMemory };

// Adds the name and the port text (without a final ':') as entries of the same
// position: when the port cannot be added the name is taken back. kFull, nothing
// added, when a list already holds all it can: the printer cannot be listed.
Added AddPrinter(CISStringList* names, CISStringList* ports, const char* name,
                 std::string_view port) {
  if (names->Count() >= kFullList || ports->Count() >= kFullList) return Added::kFull;
  if (!port.empty() && port.back() == ':') port.remove_suffix(1);
  std::unique_ptr<char[]> portText(new (std::nothrow) char[port.size() + 1]);
  if (!portText) return Added::kNoMemory;
  port.copy(portText.get(), port.size());
  portText[port.size()] = '\0';
  if (names->Add(name) != CISStrOk) return Added::kNoMemory;
  if (ports->Add(portText.get()) == CISStrOk) return Added::kYes;
  names->Replace(nullptr);
  return Added::kNoMemory;
}

// Whether a list can receive the printers: a valid list object without entries.
bool IsEmptyList(CISStringList* list) {
  return list && CSIsValidWritePtr(list, sizeof *list) && list->IsListInvariant() &&
         list->Count() == 0;
}

PerPrinterErr Collect(const char* model, const char* driver, CISStringList* names,
                      CISStringList* ports) {
  const long driverLength = driver ? cslib::port::ReadableStrlen(driver) : 0;
  if (cslib::port::ReadableStrlen(model) < 0 || driverLength < 0) return PerPrinterErrFailed;
  const std::string_view driverName(driver ? driver : "", static_cast<std::size_t>(driverLength));
  try {
    // The whole list is read at once, so all entries come from one content.
    cslib::port::Devices& provider = cslib::port::CurrentDevices();
    std::vector<cslib::port::DeviceEntry> devices;
    if (provider.List(&devices) != cslib::port::SpoolerAnswer::kFound) return PerPrinterErrFailed;
    const bool listed = ListCarriesModels(provider);
    for (const cslib::port::DeviceEntry& device : devices) {
      std::string_view port;
      if (!NamesDriver(device.value, driverName, &port)) continue;
      bool failed = false;
      if (!IsOfModel(device, listed, model, &failed)) {
        if (failed) return PerPrinterErrFailed;
        continue;
      }
      switch (AddPrinter(names, ports, device.name.c_str(), port)) {
        case Added::kYes:
          break;
        case Added::kFull:
          return PerPrinterErrTruncated;
        case Added::kNoMemory:
          return PerPrinterErrFailed;
      }
    }
  } catch (const std::bad_alloc&) {
    return PerPrinterErrFailed;
  }
  return PerPrinterOk;
}

// The printers of model and driver into the lists; a failure leaves both empty, never
// a list that silently lacks printers. A list cut where it is full keeps what it holds.
PerPrinterErr Enumerate(const char* model, const char* driver, CISStringList* names,
                        CISStringList* ports) {
  const PerPrinterErr r = Collect(model, driver, names, ports);
  if (r != PerPrinterOk && r != PerPrinterErrTruncated) {
    while (names->Count() > 0) names->Replace(nullptr);
    while (ports->Count() > 0) ports->Replace(nullptr);
  }
  return r;
}

}  // namespace

PerPrinterErr CSGetAllPrinters(CISStringList* names, CISStringList* drivers, CISStringList* ports) {
  if (!IsEmptyList(names) || !IsEmptyList(drivers) || !IsEmptyList(ports) || names == drivers ||
      names == ports || drivers == ports)
    return PerPrinterErrFailed;
  PerPrinterErr r = PerPrinterOk;
  try {
    std::vector<cslib::port::DeviceEntry> devices;
    if (cslib::port::CurrentDevices().List(&devices) != cslib::port::SpoolerAnswer::kFound)
      r = PerPrinterErrFailed;
    for (const cslib::port::DeviceEntry& device : devices) {
      if (r != PerPrinterOk) break;
      const std::size_t comma = device.value.find(',');
      const std::string driver = device.value.substr(0, comma);
      const std::string_view port = comma == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(device.value).substr(comma + 1);
      const Added added = AddPrinter(names, ports, device.name.c_str(), port);
      if (added != Added::kYes) {
        r = added == Added::kFull ? PerPrinterErrTruncated : PerPrinterErrFailed;
      } else if (names->Count() > drivers->Count() && drivers->Add(driver.c_str()) != CISStrOk) {
        // The name and port without their driver would shift every later entry.
        names->Replace(nullptr);
        ports->Replace(nullptr);
        r = PerPrinterErrFailed;
      }
    }
  } catch (const std::bad_alloc&) {
    r = PerPrinterErrFailed;
  }
  if (r != PerPrinterOk && r != PerPrinterErrTruncated)
    for (CISStringList* list : {names, drivers, ports})
      while (list->Count() > 0) list->Replace(nullptr);
  return r;
}

PerPrinterErr CSForEachPrinter(CSPrinterVisitor visit, void* context) {
  if (!visit) return PerPrinterErrFailed;
  struct Printer {
    std::string name;
    std::string driver;
    std::string ports;
    std::string model;
  };
  std::vector<Printer> printers;
  try {
    cslib::port::Devices& provider = cslib::port::CurrentDevices();
    std::vector<cslib::port::DeviceEntry> devices;
    if (provider.List(&devices) != cslib::port::SpoolerAnswer::kFound) return PerPrinterErrFailed;
    const bool listed = ListCarriesModels(provider);
    printers.reserve(devices.size());
    for (const cslib::port::DeviceEntry& device : devices) {
      char model[cslib::printer::kModelRoom + 1];
      const PerPrinterErr r = ModelOf(device, listed, model);
      if (r != PerPrinterOk && r != PerPrinterErrTruncated) return PerPrinterErrFailed;
      const std::string_view value(device.value);
      const std::size_t comma = value.find(',');
      std::string_view port =
          comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (!port.empty() && port.back() == ':') port.remove_suffix(1);
      printers.push_back(
          Printer{device.name, std::string(value.substr(0, comma)), std::string(port), model});
    }
  } catch (const std::bad_alloc&) {
    return PerPrinterErrFailed;
  }
  try {
    for (const Printer& p : printers)
      if (visit(p.name.c_str(), p.driver.c_str(), p.ports.c_str(), p.model.c_str(), context) != 0)
        break;
  } catch (...) {
    return PerPrinterErrFailed;
  }
  return PerPrinterOk;
}

int CSSelectSpooler(const char* spooler) {
  if (spooler && cslib::port::ReadableStrlen(spooler) < 0) return 0;
  return cslib::port::ChooseSpooler(spooler) ? 1 : 0;
}

const char* CSGetSpooler(void) {
  return cslib::port::SpoolerChoice() == cslib::port::SpoolerKind::kCups ? "cups" : "ini";
}

PerPrinterErr CSGetAllFriendlyNames(const char* model, const char* driver, CISStringList* names) {
  if (!IsEmptyList(names)) return PerPrinterErrFailed;
  CISStringList ports;
  return Enumerate(model, driver, names, &ports);
}

PerPrinterErr CSGetAllFriendlyNamesAndPorts(const char* model, const char* driver,
                                            CISStringList* names, CISStringList* ports) {
  if (!IsEmptyList(names) || !IsEmptyList(ports) || names == ports) return PerPrinterErrFailed;
  return Enumerate(model, driver, names, ports);
}

// Both store names are read whole or not at all: a cut name would move another
// printer's section, or make a section no printer names.
PerPrinterErr SwitchPort(CSPerPrinter& from, CSPerPrinter& to) {
  if (CSGetOSVersion() == CSOSWinNT) return PerPrinterErrFailed;
  char fromName[kStoreNameRoom + 1];
  char toName[kStoreNameRoom + 1];
  PerPrinterErr r =
      cslib::printer::ReadSectionName(from, CSWKCISPrinterName, fromName, kStoreNameRoom);
  if (r != PerPrinterOk) return r;
  r = cslib::printer::ReadSectionName(to, CSWKCISPrinterName, toName, kStoreNameRoom);
  if (r != PerPrinterOk) return r;
  CISErr opened = CISOk;
  CrossInstanceStore store(opened, fromName, CISTypeMachine, kNoFile);
  return store.MoveSection(fromName, toName) == CISOk ? PerPrinterOk : PerPrinterErrFailed;
}

PerPrinterErr FindDEZUEnum(const char* prefix, unsigned short index, char* buffer,
                           unsigned short size) {
  CISErr opened = CISOk;
  CrossInstanceStore store(opened, kNumberedSection, CISTypeMachine, kNoFile);
  return store.FindStringEnum(prefix, index, buffer, size) == CISOk ? PerPrinterOk
                                                                    : PerPrinterErrFailed;
}

// The prefix is checked before it is formatted: the formatter would print an unreadable
// one as "(null)" and the value would land under a key nobody asked for.
PerPrinterErr SetDEZUEnum(const char* prefix, unsigned short index, const char* value) {
  const long prefixLength = cslib::port::ReadableStrlen(prefix);
  if (prefixLength < 0) return PerPrinterErrFailed;
  CISErr opened = CISOk;
  CrossInstanceStore store(opened, kNumberedSection, CISTypeMachine, kNoFile);
  if (opened != CISOk) return PerPrinterErrFailed;
  // The prefix, the five digits of the largest index and the terminator.
  std::unique_ptr<char[]> key(new (std::nothrow) char[static_cast<std::size_t>(prefixLength) + 6]);
  if (!key) return PerPrinterErrFailed;
  CSiSprintf(key.get(), "%s%d", prefix, static_cast<int>(index));
  return store.StoreStr(key.get(), value) == CISOk ? PerPrinterOk : PerPrinterErrFailed;
}
