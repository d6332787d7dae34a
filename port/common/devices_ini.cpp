// WIN.INI's [devices] section as the machine's printer list, and the choice between
// the INI files and CUPS that every printer query makes afresh.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>
#include <unordered_set>

#include "port/common/ini.h"
#include "port/devices.h"
#include "port/profile.h"
#include "port/spooler.h"

namespace cslib::port {
namespace {

constexpr char kDevices[] = "devices";

class IniDevicesImpl : public Devices {
 public:
  SpoolerAnswer List(std::vector<DeviceEntry>* entries) override {
    entries->clear();
    try {
      // One view for the names and every value, so all come from one content.
      const ProfileView win(nullptr);
      if (!win.ok()) return SpoolerAnswer::kCouldNotAsk;
      // The key list shows a name repeated in another case again, but a look-up of either
      // spelling finds the first line only: that line is the printer, listed once.
      std::unordered_set<std::string_view, ini::NameHash, ini::NameEqual> listed;
      for (std::string_view key : win.KeyNames(kDevices))
        if (listed.insert(key).second)
          entries->push_back(
              DeviceEntry{std::string(key), std::string(win.Value(kDevices, key)), std::string()});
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
};

// 0: follow $CSLIB_SPOOLER; else 1 + the SpoolerKind a host program chose.
std::atomic<int> g_chosen{0};

bool IsText(const char* text, std::string_view wanted) {
  return ini::NameEqual()(std::string_view(text), wanted);
}

// A namespace-scope object, built before any call can reach it: a function's static
// would be built by a once-only initialisation, which a fork in another thread could
// leave in progress in the child for ever.
IniDevicesImpl ini_devices;

}  // namespace

Devices& IniDevices() {
  return ini_devices;
}

SpoolerKind SpoolerChoice() {
  const int chosen = g_chosen.load(std::memory_order_acquire);
  if (chosen != 0) return static_cast<SpoolerKind>(chosen - 1);
  const char* value = std::getenv("CSLIB_SPOOLER");
  return value && IsText(value, "cups") ? SpoolerKind::kCups : SpoolerKind::kIni;
}

bool ChooseSpooler(const char* kind) {
  int chosen = 0;
  if (kind && IsText(kind, "ini"))
    chosen = 1 + static_cast<int>(SpoolerKind::kIni);
  else if (kind && IsText(kind, "cups"))
    chosen = 1 + static_cast<int>(SpoolerKind::kCups);
  else if (kind)
    return false;
  g_chosen.store(chosen, std::memory_order_release);
  return true;
}

Devices& CurrentDevices() {
  return SpoolerChoice() == SpoolerKind::kCups ? CupsDevices() : IniDevices();
}

}  // namespace cslib::port
