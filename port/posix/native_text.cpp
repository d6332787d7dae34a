// UTF-16 beside the library's texts on POSIX, which are UTF-8.
#include "port/native_text.h"

#include <cstdint>

namespace cslib::port {
namespace {

// Writes c as one to four UTF-8 bytes, chosen by its range; callers here pass only values up to
// U+10FFFF, so a four-byte lead stays at most 0xF4.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The first unit of a surrogate pair; IsLow tests for the second.
bool IsHigh(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

bool WideToNative(std::u16string_view wide, std::string* text) {
  text->clear();
  // Only a reservation: the string grows past it when many units need three bytes.
  text->reserve(wide.size() + wide.size() / 2);
  bool exact = true;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    if (IsHigh(u) && i + 1 < wide.size() && IsLow(wide[i + 1])) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, written as F0 9F 98 80.
      AppendUtf8(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{wide[i + 1]} - 0xDC00), text);
      ++i;
    } else if (IsHigh(u) || IsLow(u)) {
      AppendUtf8(0xFFFD, text);  // a lone surrogate has no UTF-8
      exact = false;
    } else {
      AppendUtf8(u, text);
    }
  }
  // False when any lone surrogate was replaced; text still holds the whole conversion.
  return exact;
}

// Unlike WideToNative, any malformed byte fails at once, and wide keeps the units decoded before
// it.
bool NativeToWide(std::string_view text, std::u16string* wide) {
  wide->clear();
  wide->reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t c;
    if (b < 0x80) {
      length = 1;
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of text is refused.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    if (c < 0x10000) {
      wide->push_back(static_cast<char16_t>(c));
    } else {
      // Example: U+1F600 becomes 0xD800 + 0x3D and 0xDC00 + 0x200, that is D83D DE00.
      wide->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return true;
}

// Line ending for new files on this port: a single LF.
std::string_view NewFileLineEnding() {
  return "\n";
}

}  // namespace cslib::port
