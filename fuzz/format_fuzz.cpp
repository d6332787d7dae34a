// Fuzzes the formatted print in its three forms (CSSprintf, CSiSprintf, CSwSprintf):
// each directive the fuzz input describes is printed by the library and, for the
// conversions both languages define alike, by the C library's snprintf/swprintf; the
// texts must agree up to the 1023-character limit, and nothing is written past it.
#include <cslib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr std::size_t kLimit = 1024;  // the most a print writes, terminator included

// Reads the fuzz input front to back; past its end every read gives 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t Bytes(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(Byte()) << (8 * i);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

enum class Size { kNone, kShort, kLong, kInt64 };

struct Directive {
  bool left = false, hash = false, zero = false;
  unsigned width = 0;
  bool hasPrecision = false;
  unsigned precision = 0;
  Size size = Size::kNone;
  char conversion = 'd';
  std::uint64_t value = 0;          // numbers and characters
  std::vector<std::uint32_t> text;  // text arguments, as units of their width
  bool nullText = false;
};

// The directive in the library's language, or in C's (`c` true) with the C length
// modifier and the flags the library ignores for that conversion left out.
std::string DirectiveText(const Directive& d, bool c, char conversion) {
  std::string s = "%";
  const bool number = conversion != 'c' && conversion != 's';
  if (d.left) s += '-';
  if (d.hash && (!c || conversion == 'x' || conversion == 'X')) s += '#';
  if (d.zero && (!c || number)) s += '0';
  if (d.width) s += std::to_string(d.width);
  if (d.hasPrecision) s += "." + std::to_string(d.precision);
  if (!c) {
    if (d.size == Size::kShort) s += 'h';
    if (d.size == Size::kLong) s += 'l';
    if (d.size == Size::kInt64) s += "I64";
  } else if (number) {
    if (d.size == Size::kShort) s += 'h';
    if (d.size == Size::kLong) s += 'l';
    if (d.size == Size::kInt64) s += "ll";
  }
  s += conversion;
  return s;
}

template <typename Char>
std::basic_string<Char> Widen(const std::string& s) {
  return std::basic_string<Char>(s.begin(), s.end());
}

// Whether the argument is wide, by the library's rule: h narrow, l wide, else the
// lower-case letter takes the output's width and the capital the other.
bool WideArgument(const Directive& d, bool wideOutput) {
  if (d.size == Size::kShort) return false;
  if (d.size == Size::kLong) return true;
  const bool capital = d.conversion == 'C' || d.conversion == 'S';
  return capital ? !wideOutput : wideOutput;
}

// One unit of an argument as a unit of the output: 8-bit units keep their value,
// wide ones outside it have no 8-bit form and print as '?'.
std::uint32_t AsOutputUnit(std::uint32_t unit, bool wideArgument, bool wideOutput) {
  if (!wideArgument) return unit & 0xFF;
  if (wideOutput) return unit;
  return unit <= 0xFF ? unit : '?';
}

// Prints one directive through the library into a buffer of exactly kLimit units.
template <typename Char>
int LibraryPrint(int form, Char* buffer, const std::basic_string<Char>& format, const Directive& d,
                 bool wideArgument) {
  std::vector<char> narrow;
  std::vector<wchar_t> wide;
  for (std::uint32_t u : d.text) {
    narrow.push_back(static_cast<char>(u));
    wide.push_back(static_cast<wchar_t>(u));
  }
  narrow.push_back(0);
  wide.push_back(0);
  const void* text = d.nullText     ? nullptr
                     : wideArgument ? static_cast<const void*>(wide.data())
                                    : static_cast<const void*>(narrow.data());
  auto call = [&](auto argument) {
    if constexpr (sizeof(Char) == 1) {
      return form == 0 ? CSSprintf(buffer, format.c_str(), argument)
                       : CSiSprintf(buffer, format.c_str(), argument);
    } else {
      return CSwSprintf(buffer, format.c_str(), argument);
    }
  };
  switch (d.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      if (d.size == Size::kLong) return call(static_cast<long>(d.value));
      if (d.size == Size::kInt64) return call(static_cast<long long>(d.value));
      return call(static_cast<int>(d.value));
    case 'c':
    case 'C':
      return call(static_cast<int>(d.value));
    case 's':
    case 'S':
      return call(text);
    default:
      return call(0);  // '%' and unknown letters take no argument
  }
}

// What C prints for the directive, with the argument already in the output's width.
template <typename Char>
std::basic_string<Char> Reference(const std::string& before, const Directive& d,
                                  const std::string& after, bool wideArgument) {
  const bool wideOutput = sizeof(Char) != 1;
  const char conv = d.conversion == 'C' ? 'c' : d.conversion == 'S' ? 's' : d.conversion;
  std::string directive = DirectiveText(d, true, conv);
  if (wideOutput && (conv == 'c' || conv == 's')) directive.insert(directive.size() - 1, "l");
  std::basic_string<Char> format =
      Widen<Char>(before) + Widen<Char>(directive) + Widen<Char>(after);
  std::basic_string<Char> text;
  for (std::uint32_t u : d.text)
    text.push_back(static_cast<Char>(AsOutputUnit(u, wideArgument, wideOutput)));
  std::vector<Char> out(1 << 16);
  int n;
  auto print = [&](auto argument) {
    if constexpr (sizeof(Char) == 1)
      return std::snprintf(out.data(), out.size(), format.c_str(), argument);
    else
      return std::swprintf(out.data(), out.size(), format.c_str(), argument);
  };
  if (conv == 'c') {
    const auto unit = AsOutputUnit(static_cast<std::uint32_t>(static_cast<unsigned>(d.value)),
                                   wideArgument, wideOutput);
    n = wideOutput ? print(static_cast<wint_t>(unit)) : print(static_cast<int>(unit));
  } else if (conv == 's') {
    n = print(text.c_str());
  } else if (d.size == Size::kLong) {
    n = print(static_cast<long>(d.value));
  } else if (d.size == Size::kInt64) {
    n = print(static_cast<long long>(d.value));
  } else {
    n = print(static_cast<int>(d.value));
  }
  FUZZ_CHECK(n >= 0);
  return std::basic_string<Char>(out.data(), static_cast<std::size_t>(n));
}

// A literal of the format: no '%' and no terminator.
std::string Literal(Reader& in) {
  unsigned length = in.Byte();
  if (length >= 0xF0) length = (length - 0xF0) * 128 + in.Byte();  // up to ~2 KB
  std::string s;
  for (unsigned i = 0; i < length && !in.Empty(); ++i) {
    char c = static_cast<char>(in.Byte());
    if (c == '%' || c == 0) c = '.';
    s += c;
  }
  return s;
}

template <typename Char>
void CheckOne(int form, const std::string& before, const Directive& d, const std::string& after) {
  const bool wideOutput = sizeof(Char) != 1;
  const bool wideArgument = WideArgument(d, wideOutput);
  const std::basic_string<Char> format =
      Widen<Char>(before) +
      Widen<Char>(d.conversion == '%' ? "%%" : DirectiveText(d, false, d.conversion)) +
      Widen<Char>(after);
  // Exactly the room the print may use, so ASan sees any write past it.
  std::unique_ptr<Char[]> buffer(new Char[kLimit]);
  for (std::size_t i = 0; i < kLimit; ++i) buffer[i] = static_cast<Char>(0x7F);
  const int n = LibraryPrint(form, buffer.get(), format, d, wideArgument);

  std::basic_string<Char> expected;
  const char conv = d.conversion;
  const bool number = conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X';
  const bool text = conv == 'c' || conv == 'C' || conv == 's' || conv == 'S';
  const std::uint64_t shown = d.size == Size::kInt64 || d.size == Size::kLong ? d.value
                              : d.size == Size::kShort                        ? (d.value & 0xFFFF)
                                                       : (d.value & 0xFFFFFFFF);
  if (conv == '%') {
    expected = Widen<Char>(before + "%" + after);
  } else if (number && shown == 0 && (d.hash || (d.hasPrecision && d.precision == 0))) {
    return;  // C prints no "0x" before 0 and no digit for precision 0; the library does
  } else if ((conv == 's' || conv == 'S') && d.nullText) {
    std::string null = "(null)";
    if (d.hasPrecision && d.precision < null.size()) null.resize(d.precision);
    std::string pad(d.width > null.size() ? d.width - null.size() : 0, ' ');
    expected = Widen<Char>(before + (d.left ? null + pad : pad + null) + after);
  } else if ((conv == 'c' || conv == 'C') &&
             AsOutputUnit(static_cast<unsigned>(d.value), wideArgument, wideOutput) > 0x10FFFF) {
    // No character for C to print (WEOF among them): the unit goes out as it is.
    const std::basic_string<Char> pad(d.width > 1 ? d.width - 1 : 0, ' ');
    const std::basic_string<Char> unit(1, static_cast<Char>(static_cast<unsigned>(d.value)));
    expected = Widen<Char>(before) + (d.left ? unit + pad : pad + unit) + Widen<Char>(after);
  } else if (number || text) {
    expected = Reference<Char>(before, d, after, wideArgument);
  } else {
    expected = Widen<Char>(before + std::string(1, conv) + after);  // written as it stands
  }
  const std::size_t kept = std::min(expected.size(), kLimit - 1);
  FUZZ_CHECK(n == static_cast<int>(kept));
  FUZZ_CHECK(buffer[kept] == 0);
  FUZZ_CHECK(std::basic_string<Char>(buffer.get(), kept) == expected.substr(0, kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  static const char kConversions[] = "diuxXcCsS%qf";
  for (int round = 0; round < 16 && !in.Empty(); ++round) {
    const unsigned form = in.Byte() % 3;
    const unsigned flags = in.Byte();
    Directive d;
    d.left = flags & 1;
    d.hash = flags & 2;
    d.zero = flags & 4;
    d.hasPrecision = flags & 8;
    d.nullText = (flags & 0x30) == 0x30;
    d.size = static_cast<Size>((flags >> 6) & 3);
    d.width = static_cast<unsigned>(in.Bytes(2) % 1100);
    d.precision = static_cast<unsigned>(in.Bytes(2) % 1100);
    d.conversion = kConversions[in.Byte() % (sizeof kConversions - 1)];
    d.value = in.Bytes(8);
    const unsigned units = in.Byte();
    for (unsigned i = 0; i < units && !in.Empty(); ++i) {
      std::uint32_t u = static_cast<std::uint32_t>(in.Bytes(flags & 0x10 ? 3 : 1)) % 0x110000;
      d.text.push_back(u == 0 ? 'N' : u);
    }
    const std::string before = Literal(in);
    const std::string after = Literal(in);
    if (form == 2)
      CheckOne<wchar_t>(2, before, d, after);
    else
      CheckOne<char>(static_cast<int>(form), before, d, after);
  }
  return 0;
}
