// Which file holds each registry root on Windows: none. The registry is the system's
// own, so there is no database file for a tool to read beside the library.
#include "port/registry.h"

namespace cslib::port {

std::string RegistryFile(RegHandle) { return std::string(); }

}  // namespace cslib::port
