// A system mutex of the given name, made or opened by the named objects' rule
// (port/win32/named.cpp): in the Global\ namespace all sessions share where the caller
// may, with the security that lets the system account and interactive users use it.
#ifndef CSLIB_PORT_WIN32_SYSTEM_MUTEX_H
#define CSLIB_PORT_WIN32_SYSTEM_MUTEX_H

#include <windows.h>

#include <string_view>

namespace cslib::port {

// The mutex's handle (the caller closes it), or null with the system's last error set.
HANDLE CreateOrOpenSystemMutex(std::string_view name) noexcept;

}  // namespace cslib::port

#endif  // CSLIB_PORT_WIN32_SYSTEM_MUTEX_H
