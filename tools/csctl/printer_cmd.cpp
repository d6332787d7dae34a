// csctl printer: one printer as a driver component sees it (its names, store name,
// ports and where output goes), worked out by CSPerPrinter from the name and port given
// or, without a port, the one the printer list records for it (WIN.INI's devices
// section, or the CUPS queue); and the installed printers, all or of a driver and model.
// Describing reads only: the model's file name, which is read through the store and
// would be recorded in the section map, is left out.
#include <cslib.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>

#include "csctl.h"

namespace csctl {
namespace {

struct PrinterOptions {
  std::string name;
  std::optional<std::string> port;
  std::optional<std::string> driver;
  std::string model;
  std::optional<std::string> spooler;
};

bool OnCups() {
  return std::string(CSGetSpooler()) == "cups";
}

// Where the printer list comes from, for messages.
const char* ListName() {
  return OnCups() ? "the CUPS queues" : "WIN.INI [devices]";
}

void ApplySpooler(const PrinterOptions& o) {
  if (o.spooler && !CSSelectSpooler(o.spooler->c_str()))
    throw Failure("printer: unknown spooler '" + *o.spooler + "' (ini or cups)");
}

struct Entry {
  std::string name;
  std::string driver;
  std::string ports;
  std::string model;
};

int AddEntry(const char* name, const char* driver, const char* ports, const char* model,
             void* context) {
  static_cast<std::vector<Entry>*>(context)->push_back(Entry{name, driver, ports, model});
  return 0;
}

// Every printer of the list with its driver, ports and model, however many: one
// reading of the printer list (one query to CUPS).
std::vector<Entry> AllPrinters() {
  std::vector<Entry> all;
  const PerPrinterErr r = CSForEachPrinter(AddEntry, &all);
  if (r != PerPrinterOk)
    throw Failure::Code(std::string("printer: ") + ListName() + " cannot be read", r);
  return all;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CSiStrcmpi(a.c_str(), b.c_str()) == 0;
}

// The port text of WIN.INI's [devices] entry for the printer: the value after the
// driver name and its comma. Read from the file's text, as the spooler's own listing is:
// reading it through a store would record the entry in the section map.
std::optional<std::string> DevicesPort(const std::string& printer) {
  if (OnCups()) {
    // Queue names match as CUPS matches them, without regard to ASCII case.
    for (const Entry& e : AllPrinters())
      if (SameName(e.name, printer)) return e.ports;
    return std::nullopt;
  }
  IniText win;
  const std::string file = DatabaseFile("WIN.INI");
  if (!win.Load(file)) throw Failure("printer: " + file + " cannot be read");
  const IniText::Section* devices = win.Find("devices");
  const std::string* value = devices ? IniText::Value(*devices, printer) : nullptr;
  if (!value) return std::nullopt;
  const std::size_t comma = value->find(',');
  if (comma == std::string::npos) return std::nullopt;
  return value->substr(comma + 1);
}

// The selector's whole text; nullopt for a value the printer does not have.
std::optional<std::string> Text(CSPerPrinter& printer, CSPerPrinterWellKnown selector,
                                const char* label) {
  const unsigned short length = printer.GetStrLen(selector);
  std::string buffer(static_cast<std::size_t>(length) + 1, '\0');
  const PerPrinterErr r = printer.GetStr(selector, buffer.data(), length);
  if (r == PerPrinterErrNotFound) return std::nullopt;
  if (r != PerPrinterOk) throw Failure::Code(std::string("printer show: ") + label, r);
  return buffer.substr(0, buffer.find('\0'));
}

Json OrNull(const std::optional<std::string>& s) {
  return s ? Json(ToUtf8(*s)) : Json(nullptr);
}

void Show(const Global& g, const PrinterOptions& o) {
  ApplySpooler(o);
  std::string port;
  const char* portFrom = "given";
  if (o.port) {
    port = *o.port;
  } else if (std::optional<std::string> found = DevicesPort(o.name)) {
    port = *found;
    portFrom = OnCups() ? "CUPS" : "WIN.INI [devices]";
  } else {
    throw Failure::Code("printer show: '" + o.name + "' has no entry in " + ListName() +
                            "; give its port with --port",
                        PerPrinterErrNotFound);
  }

  PerPrinterErr result = PerPrinterOk;
  auto printer = std::make_unique<CSPerPrinter>(result, port.c_str(), o.name.c_str());
  if (result != PerPrinterOk)
    throw Failure::Code("printer show: '" + o.name + "' on '" + port + "' is refused", result);

  const std::optional<std::string> name = Text(*printer, CSWKPrinterName, "name");
  const std::optional<std::string> real = Text(*printer, CSWKRealName, "real name");
  const std::optional<std::string> store = Text(*printer, CSWKCISPrinterName, "store name");
  const std::optional<std::string> output = Text(*printer, CSWKOutputPort, "output port");

  std::vector<std::string> ports;
  const unsigned short listLength = printer->GetStrLen(CSWKPortName);
  std::string buffer(static_cast<std::size_t>(listLength) + 2, '\0');
  if (printer->FindFirstPort(buffer.data())) {
    do {
      ports.push_back(buffer.substr(0, buffer.find('\0')));
    } while (printer->FindNextPort(ports.back().c_str(), buffer.data()));
  }
  const bool pooled = printer->IsPrinterPooled() == 1;
  const bool networked = printer->IsNetworked() == 1;
  const bool toFile = printer->IsPrintToFile() == 1;

  if (g.json) {
    Json list = Json::array();
    for (const std::string& p : ports) list.push_back(ToUtf8(p));
    PrintJson(Json{{"name", OrNull(name)},
                   {"port_given", ToUtf8(port)},
                   {"port_from", portFrom},
                   {"real_name", OrNull(real)},
                   {"store_name", OrNull(store)},
                   {"output_port", OrNull(output)},
                   {"ports", std::move(list)},
                   {"pooled", pooled},
                   {"networked", networked},
                   {"print_to_file", toFile}});
    return;
  }
  std::string joined;
  for (const std::string& p : ports) joined += (joined.empty() ? "" : ", ") + p;
  std::cout << "Name:           " << name.value_or("") << '\n'
            << "Real name:      " << real.value_or("") << '\n'
            << "Store name:     " << store.value_or("") << '\n'
            << "Output port:    " << output.value_or("") << '\n'
            << "Ports:          " << joined << "  (" << portFrom << ")\n"
            << "Pooled:         " << (pooled ? "yes" : "no") << '\n'
            << "Networked:      " << (networked ? "yes" : "no") << '\n'
            << "Print to file:  " << (toFile ? "yes" : "no") << '\n';
}

struct Listed {
  std::string name;
  std::string ports;
};

// Every printer of the list.
void ListAll(const Global& g) {
  const std::vector<Entry> all = AllPrinters();
  if (g.json) {
    Json list = Json::array();
    for (const Entry& e : all)
      list.push_back(Json{{"name", ToUtf8(e.name)},
                          {"driver", ToUtf8(e.driver)},
                          {"ports", ToUtf8(e.ports)},
                          {"model", ToUtf8(e.model)}});
    PrintJson(Json{{"spooler", CSGetSpooler()}, {"printers", std::move(list)}});
    return;
  }
  for (const Entry& e : all)
    std::cout << e.name << "  (" << e.ports << ")  model: " << e.model << "  driver: " << e.driver
              << '\n';
  if (all.empty()) std::cout << "No printer in " << ListName() << ".\n";
}

// The printers of the driver and model past the enumeration's full list: the whole
// list filtered as the enumeration filters it (driver field and model name exact; on the
// INI spooler, only [devices] lines with the comma after the driver).
std::vector<Listed> AllOf(const PrinterOptions& o) {
  IniText win;
  const IniText::Section* devices = nullptr;
  const bool cups = OnCups();
  if (!cups) {
    const std::string file = DatabaseFile("WIN.INI");
    if (!win.Load(file)) throw Failure("printer: " + file + " cannot be read");
    devices = win.Find("devices");
  }
  std::vector<Listed> printers;
  for (const Entry& e : AllPrinters()) {
    if (e.driver != *o.driver || e.model != o.model) continue;
    if (!cups) {
      const std::string* value = devices ? IniText::Value(*devices, e.name) : nullptr;
      if (!value || value->find(',') == std::string::npos) continue;
    }
    printers.push_back(Listed{e.name, e.ports});
  }
  return printers;
}

void List(const Global& g, const PrinterOptions& o) {
  ApplySpooler(o);
  if (!o.driver) return ListAll(g);
  CISStringList names;
  CISStringList ports;
  const PerPrinterErr r =
      CSGetAllFriendlyNamesAndPorts(o.model.c_str(), o.driver->c_str(), &names, &ports);
  if (r != PerPrinterOk && r != PerPrinterErrTruncated) throw Failure::Code("printer list", r);
  std::vector<Listed> printers;
  const unsigned count = names.Count();
  for (unsigned i = 1; i <= count; ++i) {
    const char* name = names.Find(static_cast<unsigned char>(i));
    const char* port = ports.Find(static_cast<unsigned char>(i));
    if (!name) break;
    printers.push_back(Listed{name, port ? port : ""});
  }
  // The enumeration's list is full: the whole list, filtered here, has the rest.
  if (r == PerPrinterErrTruncated) printers = AllOf(o);
  if (g.json) {
    Json list = Json::array();
    for (const Listed& p : printers)
      list.push_back(Json{{"name", ToUtf8(p.name)}, {"ports", ToUtf8(p.ports)}});
    PrintJson(Json{
        {"driver", ToUtf8(*o.driver)}, {"model", ToUtf8(o.model)}, {"printers", std::move(list)}});
    return;
  }
  for (const Listed& p : printers) std::cout << p.name << "  (" << p.ports << ")\n";
  if (printers.empty())
    std::cout << "No printer in " << ListName() << " uses driver '" << *o.driver << "' with model '"
              << o.model << "'.\n";
}

}  // namespace

void AddPrinterCommand(CLI::App& app, Global& global) {
  auto o = std::make_shared<PrinterOptions>();
  CLI::App* printer = app.add_subcommand("printer", "Describe printers as the drivers see them");
  printer->require_subcommand(1);

  CLI::App* show = printer->add_subcommand("show", "Describe one printer from its name and port");
  show->add_option("name", o->name, "The printer's name")->required();
  show->add_option("--port", o->port,
                   "Port or pooled port list (default: the printer's entry in the printer list)");
  show->add_option("--spooler", o->spooler, "ini or cups (default: $CSLIB_SPOOLER, else ini)");
  show->callback([&global, o] { Show(global, *o); });

  CLI::App* list = printer->add_subcommand(
      "list",
      "List the installed printers (WIN.INI [devices] or CUPS), all or of a driver and model");
  CLI::Option* driver =
      list->add_option("--driver", o->driver, "Driver name, as the printer list gives it");
  list->add_option("--model", o->model, "Model name, as the spooler gives it")->needs(driver);
  driver->needs(list->get_option("--model"));
  list->add_option("--spooler", o->spooler, "ini or cups (default: $CSLIB_SPOOLER, else ini)");
  list->callback([&global, o] { List(global, *o); });
}

}  // namespace csctl
