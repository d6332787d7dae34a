// The spooler of SPOOLER.INI: printer data read through the INI engine, so the file
// follows every rule of the profile files (names without regard to case, the file's
// current content at every read). Also holds the choice of the current spooler.
#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/common/ini.h"
#include "port/profile.h"
#include "port/spooler.h"

namespace cslib::port {
namespace {

constexpr char kSpoolerFile[] = "SPOOLER.INI";

// Whether the list holds name (ASCII case ignored, blanks around it too).
bool ListHolds(const std::vector<std::string_view>& list, std::string_view name) {
  const ini::NameEqual equal;
  const std::string_view wanted = ini::Trim(name);
  for (std::string_view item : list)
    if (equal(ini::Trim(item), wanted)) return true;
  return false;
}

class IniPrinter : public SpoolerPrinter {
 public:
  explicit IniPrinter(std::string section) : section_(std::move(section)) {}

  SpoolerAnswer ReadData(const char* name, char* buffer, std::size_t size) override {
    if (!name || !buffer || size == 0) return SpoolerAnswer::kNotThere;
    try {
      return Read(name, buffer, size);
    } catch (const std::bad_alloc&) {
      return SpoolerAnswer::kCouldNotAsk;
    }
  }

 private:
  SpoolerAnswer Read(const char* name, char* buffer, std::size_t size) const {
    const ProfileView spooler(kSpoolerFile);
    if (!spooler.ok()) return SpoolerAnswer::kCouldNotAsk;
    if (!ListHolds(spooler.KeyNames(section_), name)) return SpoolerAnswer::kNotThere;
    const std::string_view value = spooler.Value(section_, name);
    if (value.size() >= size) return SpoolerAnswer::kNotThere;
    value.copy(buffer, value.size());
    buffer[value.size()] = '\0';
    return SpoolerAnswer::kFound;
  }

  std::string section_;
};

class IniSpoolerImpl : public Spooler {
 public:
  SpoolerAnswer OpenPrinter(const char* name, std::unique_ptr<SpoolerPrinter>* printer) override {
    printer->reset();
    if (!name || !*name) return SpoolerAnswer::kNotThere;
    try {
      const ProfileView spooler(kSpoolerFile);
      if (!spooler.ok()) return SpoolerAnswer::kCouldNotAsk;
      if (!ListHolds(spooler.SectionNames(), name)) return SpoolerAnswer::kNotThere;
      printer->reset(new (std::nothrow) IniPrinter(name));
      return *printer ? SpoolerAnswer::kFound : SpoolerAnswer::kCouldNotAsk;
    } catch (const std::bad_alloc&) {
      return SpoolerAnswer::kCouldNotAsk;
    }
  }
};

std::atomic<Spooler*> g_installed{nullptr};

// A namespace-scope object, built before any call can reach it: a function's static
// would be built by a once-only initialisation, which a fork in another thread could
// leave in progress in the child for ever.
IniSpoolerImpl ini_spooler;

}  // namespace

Spooler& IniSpooler() {
  return ini_spooler;
}

Spooler& CurrentSpooler() {
  Spooler* installed = g_installed.load(std::memory_order_acquire);
  if (installed) return *installed;
  return SpoolerChoice() == SpoolerKind::kCups ? CupsSpooler() : IniSpooler();
}

Spooler* UseSpooler(Spooler* spooler) {
  return g_installed.exchange(spooler, std::memory_order_acq_rel);
}

}  // namespace cslib::port
