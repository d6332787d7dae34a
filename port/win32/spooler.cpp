// The system's own print spooler, chosen where CUPS is chosen on Linux (CSLIB_SPOOLER or
// ChooseSpooler "cups"): printers open with OpenPrinterA and their data is read with
// GetPrinterDataA; the printer list is WIN.INI's [devices] section as the system's
// profile calls give it (on NT kept in the registry), which gives no port for a printer
// known only by name, as WIN.INI's list never did.
#include "port/spooler.h"

#include <windows.h>
#include <winspool.h>
// The spooler interface has a member of that name; the system function is called by its
// ANSI name here.
#undef OpenPrinter

#include <new>
#include <string>
#include <vector>

#include "port/devices.h"

namespace cslib::port {
namespace {

constexpr char kDevices[] = "devices";

// Errors that say the printer or its value is not there (or does not fit); any other
// failure means the spooler could not be asked.
bool IsNotThere(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_MORE_DATA:
    case ERROR_INVALID_PRINTER_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

class SystemPrinter final : public SpoolerPrinter {
 public:
  explicit SystemPrinter(HANDLE printer) noexcept : printer_(printer) {}
  ~SystemPrinter() override { ClosePrinter(printer_); }
  SystemPrinter(const SystemPrinter&) = delete;
  SystemPrinter& operator=(const SystemPrinter&) = delete;

  SpoolerAnswer ReadData(const char* name, char* buffer, std::size_t size) override {
    if (!name || !buffer || size == 0) return SpoolerAnswer::kNotThere;
    const DWORD room = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD type = 0, needed = 0;
    const DWORD rc = GetPrinterDataA(printer_, const_cast<char*>(name), &type,
                                     reinterpret_cast<BYTE*>(buffer), room, &needed);
    if (rc != ERROR_SUCCESS)
      return IsNotThere(rc) ? SpoolerAnswer::kNotThere : SpoolerAnswer::kCouldNotAsk;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return SpoolerAnswer::kNotThere;
    // A text stored without its terminator fits only with room for one.
    if (needed < room && (needed == 0 || buffer[needed - 1] != '\0')) buffer[needed++] = '\0';
    if (needed == 0 || needed > room || buffer[needed - 1] != '\0') return SpoolerAnswer::kNotThere;
    return SpoolerAnswer::kFound;
  }

 private:
  HANDLE printer_;
};

class SystemSpooler final : public Spooler, public Devices {
 public:
  SpoolerAnswer OpenPrinter(const char* name, std::unique_ptr<SpoolerPrinter>* printer) override {
    printer->reset();
    if (!name || !*name) return SpoolerAnswer::kNotThere;
    PRINTER_DEFAULTSA defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE handle = nullptr;
    if (!::OpenPrinterA(const_cast<char*>(name), &handle, &defaults)) {
      const DWORD error = GetLastError();
      return IsNotThere(error) ? SpoolerAnswer::kNotThere : SpoolerAnswer::kCouldNotAsk;
    }
    printer->reset(new (std::nothrow) SystemPrinter(handle));
    if (!*printer) {
      ClosePrinter(handle);
      return SpoolerAnswer::kCouldNotAsk;
    }
    return SpoolerAnswer::kFound;
  }

  SpoolerAnswer List(std::vector<DeviceEntry>* entries) override {
    entries->clear();
    try {
      std::string keys;
      // A key list that does not fit comes back cut, two short of the room.
      for (DWORD room = 1024;; room *= 2) {
        keys.assign(room, '\0');
        const DWORD got = GetProfileStringA(kDevices, nullptr, "", keys.data(), room);
        if (got + 2 < room || room >= (1u << 24)) {
          keys.resize(got);
          break;
        }
      }
      for (std::size_t at = 0; at < keys.size();) {
        const std::size_t end = keys.find('\0', at);
        const std::string key = keys.substr(at, end == std::string::npos ? end : end - at);
        if (key.empty()) break;
        entries->push_back(DeviceEntry{key, Value(key), std::string()});
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return SpoolerAnswer::kFound;
    } catch (const std::bad_alloc&) {
      entries->clear();
      return SpoolerAnswer::kCouldNotAsk;
    }
  }

  SpoolerAnswer PortOf(const char*, std::string* port) override {
    port->clear();
    return SpoolerAnswer::kNotThere;
  }

 private:
  // The value of key in [devices]; a value that does not fit comes back one short.
  static std::string Value(const std::string& key) {
    std::string value;
    for (DWORD room = 256;; room *= 2) {
      value.assign(room, '\0');
      const DWORD got = GetProfileStringA(kDevices, key.c_str(), "", value.data(), room);
      if (got + 1 < room || room >= (1u << 24)) {
        value.resize(got);
        return value;
      }
    }
  }
};

SystemSpooler& TheSpooler() {
  static SystemSpooler spooler;
  return spooler;
}

}  // namespace

Spooler& CupsSpooler() {
  return TheSpooler();
}

Devices& CupsDevices() {
  return TheSpooler();
}

std::string CupsPortText(const std::string& deviceUri) {
  return deviceUri;
}

}  // namespace cslib::port
