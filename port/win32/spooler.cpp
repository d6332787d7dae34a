// The Windows spooler: not yet done. The CUPS names stand for the machine's own
// spooler here; until it is asked, it cannot be asked.
#include "port/devices.h"
#include "port/spooler.h"

namespace cslib::port {
namespace {

class Unavailable final : public Spooler, public Devices {
 public:
  SpoolerAnswer OpenPrinter(const char*, std::unique_ptr<SpoolerPrinter>* printer) override {
    printer->reset();
    return SpoolerAnswer::kCouldNotAsk;
  }
  SpoolerAnswer List(std::vector<DeviceEntry>* entries) override {
    entries->clear();
    return SpoolerAnswer::kCouldNotAsk;
  }
  SpoolerAnswer PortOf(const char*, std::string*) override { return SpoolerAnswer::kCouldNotAsk; }
};

Unavailable& TheSpooler() {
  static Unavailable spooler;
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
