// Byte-level text helpers csctl's store and registry file code share: where a valid
// UTF-8 sequence stands, and hex digits back to bytes. Header-only, so the store and
// registry file libraries each take them without linking the other.
#ifndef CSLIB_TOOLS_BYTES_TEXT_H
#define CSLIB_TOOLS_BYTES_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace csctl {

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none (overlong
// forms and surrogates are none).
inline std::size_t Utf8Sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned char lowest = 0x80;
  unsigned char highest = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lowest = 0xA0;
    if (c == 0xED) highest = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lowest = 0x90;
    if (c == 0xF4) highest = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size() || byte(i + 1) < lowest || byte(i + 1) > highest) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

enum class HexDecoded { kBytes, kNotHex, kOddDigits, kNoBytes };

// Hex digits, two a byte, with ' ', ':' or '-' allowed between bytes (never inside
// one), into *bytes. kBytes only for at least one whole byte and nothing else.
inline HexDecoded DecodeHex(std::string_view text, std::string* bytes) {
  bytes->clear();
  int high = -1;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) {
      if ((c == ' ' || c == ':' || c == '-') && high < 0) continue;
      return HexDecoded::kNotHex;
    }
    if (high < 0) {
      high = d;
    } else {
      *bytes += static_cast<char>(high * 16 + d);
      high = -1;
    }
  }
  if (high >= 0) return HexDecoded::kOddDigits;
  return bytes->empty() ? HexDecoded::kNoBytes : HexDecoded::kBytes;
}

}  // namespace csctl

#endif  // CSLIB_TOOLS_BYTES_TEXT_H
