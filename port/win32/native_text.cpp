// UTF-16 beside the library's texts on Windows, which are in the ANSI code page.
#include "port/native_text.h"

#include <windows.h>

#include <climits>

namespace cslib::port {

bool WideToNative(std::u16string_view wide, std::string* text) {
  text->clear();
  if (wide.empty()) return true;
  if (wide.size() > INT_MAX / 4) return false;
  const auto* units = reinterpret_cast<const WCHAR*>(wide.data());
  const int count = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(CP_ACP, 0, units, count, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  text->resize(static_cast<std::size_t>(needed));
  if (WideCharToMultiByte(CP_ACP, 0, units, count, &(*text)[0], needed, nullptr, nullptr) != needed)
    return false;
  // The code page may lack a character (it then stands in with a default or a look-alike):
  // exact only when the text converts back to the same units.
  std::u16string back;
  return NativeToWide(*text, &back) && back == wide;
}

bool NativeToWide(std::string_view text, std::u16string* wide) {
  wide->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int count = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), count, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<std::size_t>(needed));
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), count,
                             reinterpret_cast<WCHAR*>(&(*wide)[0]), needed) == needed;
}

std::string_view NewFileLineEnding() {
  return "\r\n";
}

}  // namespace cslib::port
