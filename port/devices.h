// The machine's printer list, as WIN.INI's [devices] section presents it: one entry per
// printer, key = the name users see, value = driver, comma, port text. Two providers:
// WIN.INI itself (the default) and the CUPS queues; the printer services ask only this.
#ifndef CSLIB_PORT_DEVICES_H
#define CSLIB_PORT_DEVICES_H

// Supplied by port/common/devices_ini.cpp (WIN.INI's list, and the choice of provider) and
// each home's scheduler provider (POSIX: the CUPS one in port/posix/spooler_cups.cpp).

#include <string>
#include <vector>

#include "port/spooler.h"

namespace cslib::port {

struct DeviceEntry {
  std::string name;   // the printer's name, as the provider spells it
  std::string value;  // driver, comma, port text (one port or a comma-separated pool)
  // The printer's "Printer Model Name" as ModelSource() would give it, read in the same
  // query as the list; meaningful only when ModelSource() is not null.
  std::string model;
};

class Devices {
 public:
  virtual ~Devices() = default;
  // Every entry, in the provider's order, into *entries (emptied first); one entry a
  // printer, whose names match without regard to ASCII case. kFound, or kCouldNotAsk
  // (nothing listed) when the provider could not be read.
  virtual SpoolerAnswer List(std::vector<DeviceEntry>* entries) = 0;
  // The port text of the printer called name, for a printer object given no port.
  // kNotThere when the provider gives no port for it.
  virtual SpoolerAnswer PortOf(const char* name, std::string* port) = 0;
  // The spooler whose model names List puts in each entry's model, so that a caller
  // listing printers with their models asks once instead of opening every printer; null
  // when the entries carry none.
  virtual Spooler* ModelSource() { return nullptr; }
};

// WIN.INI's [devices] section, read at every call; a name repeated in another case is
// listed once, with its first line's value. It gives no port for a printer
// known only by name (a printer object made without a port stays without one), as
// the library has always behaved on this provider.
Devices& IniDevices();

// The CUPS queues (see CupsSpooler for how the scheduler is reached): each queue is
// one entry, key = queue name, driver = the base name, upper case and without
// extension, of its PPD's *PCFileName (empty for a queue without a PPD), port = the
// port text of its device-uri (CupsPortText), model = its printer-make-and-model (the
// model source is CupsSpooler()). One query lists every queue, over one connection.
Devices& CupsDevices();

// The provider of the chosen spooler (SpoolerChoice()).
Devices& CurrentDevices();

// The port text of a CUPS device URI: the URI without user name or password, with
// ',', '\\', '[', ']', blanks and control characters written as %XX, so that it never
// holds a comma (pooled ports are comma-separated) nor a character a store section
// name may not hold. A text longer than 127 characters is cut to 118 and ends with
// '~' and 8 hex digits of a hash of the whole text, so it stays within the port limit,
// is the same at every run and still tells long URIs apart.
std::string CupsPortText(const std::string& deviceUri);

}  // namespace cslib::port

#endif  // CSLIB_PORT_DEVICES_H
