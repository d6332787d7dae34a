// The string and character primitives. Each CS and CSi pair shares one routine; the
// wide forms forward to the C library's wide routines, except case mapping,
// classification and case-blind comparison, which are done here for ASCII letters
// only so that a locale the host program sets cannot change them. Copies and lengths
// survive a null or unreadable pointer (they probe first); the rest only refuse null.
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "cslib/text.h"
#include "port/memprobe.h"
#include "port/threadslot.h"

namespace {

// A null text compares as the empty text: it never matches a non-empty one.
const char* OrEmpty(const char* s) { return s ? s : ""; }
// The wide overload keeps the same rule, so CSwStrcmp(nullptr, L"") returns 0.
const wchar_t* OrEmpty(const wchar_t* s) { return s ? s : L""; }

using cslib::port::CanWrite;
using cslib::port::ReadableStrlen;
using cslib::port::ReadableWcslen;

// The library's view of an 8-bit character argument: its low 8 bits, signed.
int AsChar(int c) {
  // Only the low 8 bits count, read as signed, so 233 becomes -23 and falls outside every ASCII
  // range tested below.
  return static_cast<signed char>(c);
}
bool IsLowerAscii(int c) {
  return c >= 'a' && c <= 'z';
}
bool IsUpperAscii(int c) {
  return c >= 'A' && c <= 'Z';
}
bool IsDigitAscii(int c) {
  return c >= '0' && c <= '9';
}
template <typename Unit>
Unit FoldAscii(Unit c) {
  // Unit is unsigned here, so a high byte such as 0xC9 stays above 'z' and is compared unchanged;
  // only 'A'..'Z' move up by 32.
  return IsUpperAscii(static_cast<int>(c)) ? c + ('a' - 'A') : c;
}

template <typename Char>
Char* IntToText(int value, Char* buffer) {
  Char digits[12];
  std::size_t n = 0;
  // Work in unsigned so that the smallest int has a magnitude too.
  unsigned int magnitude =
      value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  // A do-while, so 0 still gives the single digit '0'; -305 collects '5', '0', '3' lowest first,
  // and n ends at 3.
  do {
    digits[n++] = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign counts in the length: -305 gives 4, so 5 units are probed with the terminator.
  const std::size_t length = n + (value < 0 ? 1u : 0u);
  // The buffer is probed before any write, so an unwritable buffer gets null back with nothing
  // written to it.
  if (!CanWrite(buffer, (length + 1) * sizeof(Char))) return nullptr;
  Char* out = buffer;
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = 0;
  return buffer;
}

template <typename Char>
bool IsSpace(Char c) {
  // Tab through carriage return covers \t, \n, \v, \f and \r.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Char>
int TextToInt(const Char* text) {
  // Unsigned, so a long run of digits keeps the arithmetic defined instead of overflowing a signed
  // value.
  unsigned int value = 0;
  bool negative = false;
  while (IsSpace(*text)) ++text;
  // Only one sign is taken: "+-3" stops at '-' with no digits read and gives 0.
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  while (IsDigitAscii(*text)) value = value * 10u + static_cast<unsigned int>(*text++ - '0');
  // The negation is done in unsigned before the cast: "-5" gives 0u - 5u, which converts back to
  // -5.
  return static_cast<int>(negative ? 0u - value : value);
}

// The result is only -1, 0 or 1; bytes compare as unsigned, so 0x80 sorts after 'z'.
int CompareBytes(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a);
    const auto y = static_cast<unsigned char>(*b);
    // The first differing byte decides, and a text that ends first has the smaller 0: "ab" against
    // "abc" gives -1.
    if (x != y) return x < y ? -1 : 1;
    // Here x equals y, so a 0 means both texts ended together.
    if (x == 0) return 0;
  }
}

// Compares as unsigned units after folding ASCII capitals to lower case.
template <typename Char>
int CompareFolded(const Char* a, const Char* b, std::size_t count) {
  using Unit = std::make_unsigned_t<Char>;
  // With kWhole the count never runs out in practice, so only a difference or the terminator ends
  // the loop; "ABc" against "abd" with count 2 gives 0.
  for (; count > 0; --count, ++a, ++b) {
    const Unit x = FoldAscii(static_cast<Unit>(*a));
    const Unit y = FoldAscii(static_cast<Unit>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  // The count ran out with every unit equal.
  return 0;
}
// The largest size_t, used as "no limit" by the whole-text comparisons.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// Wide characters as the C locale sees them: only ASCII letters and digits.
bool WideIn(wchar_t c, wchar_t lo, wchar_t hi) {
  // Both ends are included.
  return c >= lo && c <= hi;
}

char* CopyText(char* dest, const char* src) {
  // A negative length refuses the copy, as it does a destination that cannot take the text and its
  // terminator.
  const long length = ReadableStrlen(src);
  if (length < 0 || !CanWrite(dest, static_cast<std::size_t>(length) + 1)) return nullptr;
  // memmove, so source and destination may overlap.
  std::memmove(dest, src, static_cast<std::size_t>(length) + 1);
  return dest;
}

char* AppendText(char* dest, const char* src) {
  // The append starts on dest's terminator: "ab" plus "cd" has start 2 and writes 3 bytes from
  // dest + 2.
  const long start = ReadableStrlen(dest);
  const long length = ReadableStrlen(src);
  // Only the appended part and its terminator are probed for writing.
  if (start < 0 || length < 0 || !CanWrite(dest + start, static_cast<std::size_t>(length) + 1))
    return nullptr;
  std::memmove(dest + start, src, static_cast<std::size_t>(length) + 1);
  return dest;
}

// Where each thread's tokenizing goes on from. A thread whose place cannot be kept gets
// no token.
cslib::port::ThreadSlot narrowTokens;
// Kept apart from the narrow place, so one thread can tokenize narrow and wide text side by side.
cslib::port::ThreadSlot wideTokens;

char* Tokenize(char* text, const char* delimiters) {
  auto* next = static_cast<char*>(narrowTokens.Get());
  // A null text continues from this thread's saved place; with none saved there is nothing to
  // continue.
  if (delimiters == nullptr || (text == nullptr && next == nullptr)) return nullptr;
  // strtok_r writes terminators into text and moves next past the token.
  char* token = strtok_r(text, delimiters, &next);
  return narrowTokens.Set(next) ? token : nullptr;
}

int ToUpper(int c) {
  c = AsChar(c);
  // Any other value comes back as AsChar made it, so 233 returns -23, not 233.
  return IsLowerAscii(c) ? c - ('a' - 'A') : c;
}
int ToLower(int c) {
  c = AsChar(c);
  return IsUpperAscii(c) ? c + ('a' - 'A') : c;
}
int IsLower(int c) {
  return IsLowerAscii(AsChar(c)) ? 1 : 0;
}
int IsUpper(int c) {
  return IsUpperAscii(AsChar(c)) ? 1 : 0;
}
int IsAlpha(int c) {
  return IsLower(c) || IsUpper(c) ? 1 : 0;
}
int IsAlnum(int c) {
  // Digits are '0'..'9' only.
  return IsAlpha(c) || IsDigitAscii(AsChar(c)) ? 1 : 0;
}

char* FindChar(const char* text, int c) {
  // Searching for 0 gives the terminator's address, as strchr does.
  return text ? const_cast<char*>(std::strchr(text, AsChar(c))) : nullptr;
}
char* FindLastChar(const char* text, int c) {
  return text ? const_cast<char*>(std::strrchr(text, AsChar(c))) : nullptr;
}
char* FindText(const char* text, const char* pattern) {
  // An empty pattern matches at the start of text.
  return text && pattern ? const_cast<char*>(std::strstr(text, pattern)) : nullptr;
}
int Length(const char* text) {
  const long length = ReadableStrlen(text);
  // A null or unreadable text counts as length 0, like the empty text.
  return length < 0 ? 0 : static_cast<int>(length);
}
char* CopyCount(char* dest, const char* src, unsigned int count) {
  // strncpy pads with zeros up to count and writes no terminator when src has count or more
  // characters.
  return dest && src ? std::strncpy(dest, src, count) : nullptr;
}
int CompareCount(const char* a, const char* b, unsigned int count) {
  // A count of 0 gives 0.
  return std::strncmp(OrEmpty(a), OrEmpty(b), count);
}

}  // namespace

char* CSInttotext(int value, char* buffer) {
  return IntToText(value, buffer);
}
char* CSiInttotext(int value, char* buffer) {
  return IntToText(value, buffer);
}
wchar_t* CSwInttotext(int value, wchar_t* buffer) {
  return IntToText(value, buffer);
}

int CSTexttoint(const char* text) {
  // The probe comes first, so a null or unreadable text gives 0 without being parsed.
  return ReadableStrlen(text) < 0 ? 0 : TextToInt(text);
}
int CSiTexttoint(const char* text) {
  return CSTexttoint(text);
}
int CSwTexttoint(const wchar_t* text) {
  return ReadableWcslen(text) < 0 ? 0 : TextToInt(text);
}

int CSToupper(int c) {
  return ToUpper(c);
}
int CSiToupper(int c) {
  return ToUpper(c);
}
int CSwToupper(wchar_t c) {
  // Only L'a'..L'z' change; every other wide character comes back as it was.
  return WideIn(c, L'a', L'z') ? c - (L'a' - L'A') : c;
}
int CSTolower(int c) {
  return ToLower(c);
}
int CSiTolower(int c) {
  return ToLower(c);
}
int CSwTolower(wchar_t c) {
  return WideIn(c, L'A', L'Z') ? c + (L'a' - L'A') : c;
}
int CSIslower(int c) {
  return IsLower(c);
}
int CSiIslower(int c) {
  return IsLower(c);
}
int CSwIslower(wchar_t c) {
  return WideIn(c, L'a', L'z') ? 1 : 0;
}
int CSIsupper(int c) {
  return IsUpper(c);
}
int CSiIsupper(int c) {
  return IsUpper(c);
}
int CSwIsupper(wchar_t c) {
  return WideIn(c, L'A', L'Z') ? 1 : 0;
}
int CSIsalpha(int c) {
  return IsAlpha(c);
}
int CSiIsalpha(int c) {
  return IsAlpha(c);
}
int CSwIsalpha(wchar_t c) {
  return CSwIslower(c) || CSwIsupper(c) ? 1 : 0;
}
int CSIsalnum(int c) {
  return IsAlnum(c);
}
int CSiIsalnum(int c) {
  return IsAlnum(c);
}
int CSwIsalnum(wchar_t c) {
  return CSwIsalpha(c) || WideIn(c, L'0', L'9') ? 1 : 0;
}

char* CSStrtok(char* text, const char* delimiters) {
  return Tokenize(text, delimiters);
}
char* CSiStrtok(char* text, const char* delimiters) {
  return Tokenize(text, delimiters);
}
wchar_t* CSwStrtok(wchar_t* text, const wchar_t* delimiters) {
  auto* next = static_cast<wchar_t*>(wideTokens.Get());
  if (delimiters == nullptr || (text == nullptr && next == nullptr)) return nullptr;
#ifdef _WIN32
  wchar_t* token = wcstok_s(text, delimiters, &next);  // msvcrt's wcstok is the two-argument one
#else
  // The standard three-argument wcstok keeps its place in next, as strtok_r does.
  wchar_t* token = std::wcstok(text, delimiters, &next);
#endif
  return wideTokens.Set(next) ? token : nullptr;
}

char* CSStrchr(const char* text, int c) {
  return FindChar(text, c);
}
char* CSiStrchr(const char* text, int c) {
  return FindChar(text, c);
}
wchar_t* CSwStrchr(const wchar_t* text, wchar_t c) {
  // A null text gives null; otherwise the search is wcschr's.
  return text ? const_cast<wchar_t*>(std::wcschr(text, c)) : nullptr;
}
char* CSStrrchr(const char* text, int c) {
  return FindLastChar(text, c);
}
char* CSiStrrchr(const char* text, int c) {
  return FindLastChar(text, c);
}
wchar_t* CSwStrrchr(const wchar_t* text, wchar_t c) {
  return text ? const_cast<wchar_t*>(std::wcsrchr(text, c)) : nullptr;
}
char* CSStrstr(const char* text, const char* pattern) {
  return FindText(text, pattern);
}
char* CSiStrstr(const char* text, const char* pattern) {
  return FindText(text, pattern);
}
wchar_t* CSwStrstr(const wchar_t* text, const wchar_t* pattern) {
  return text && pattern ? const_cast<wchar_t*>(std::wcsstr(text, pattern)) : nullptr;
}

int CSStrlen(const char* text) {
  return Length(text);
}
int CSiStrlen(const char* text) {
  return Length(text);
}
int CSwStrlen(const wchar_t* text) {
  const long length = ReadableWcslen(text);
  return length < 0 ? 0 : static_cast<int>(length);
}

char* CSStrncpy(char* dest, const char* src, unsigned int count) {
  return CopyCount(dest, src, count);
}
char* CSiStrncpy(char* dest, const char* src, unsigned int count) {
  return CopyCount(dest, src, count);
}
wchar_t* CSwStrncpy(wchar_t* dest, const wchar_t* src, unsigned int count) {
  // Unlike the narrow copies, the wide ones refuse only null and do not probe.
  return dest && src ? std::wcsncpy(dest, src, count) : nullptr;
}

char* CSStrcpy(char* dest, const char* src) {
  return CopyText(dest, src);
}
char* CSiStrcpy(char* dest, const char* src) {
  return CopyText(dest, src);
}
wchar_t* CSwStrcpy(wchar_t* dest, const wchar_t* src) {
  return dest && src ? std::wcscpy(dest, src) : nullptr;
}
char* CSStrcat(char* dest, const char* src) {
  return AppendText(dest, src);
}
char* CSiStrcat(char* dest, const char* src) {
  return AppendText(dest, src);
}
wchar_t* CSwStrcat(wchar_t* dest, const wchar_t* src) {
  return dest && src ? std::wcscat(dest, src) : nullptr;
}

int CSStrcmp(const char* a, const char* b) {
  // Null compares as empty: CSStrcmp(nullptr, "a") gives -1.
  return CompareBytes(OrEmpty(a), OrEmpty(b));
}
int CSiStrcmp(const char* a, const char* b) {
  return CSStrcmp(a, b);
}
int CSwStrcmp(const wchar_t* a, const wchar_t* b) {
  return std::wcscmp(OrEmpty(a), OrEmpty(b));
}
int CSStrncmp(const char* a, const char* b, unsigned int count) {
  return CompareCount(a, b, count);
}
int CSiStrncmp(const char* a, const char* b, unsigned int count) {
  return CompareCount(a, b, count);
}
int CSwStrncmp(const wchar_t* a, const wchar_t* b, unsigned int count) {
  return std::wcsncmp(OrEmpty(a), OrEmpty(b), count);
}
int CSStrcmpi(const char* a, const char* b) {
  // "Hello" against "hELLO" gives 0, and "a" against "B" gives -1 because 'B' folds to 'b'.
  return CompareFolded(OrEmpty(a), OrEmpty(b), kWhole);
}
int CSiStrcmpi(const char* a, const char* b) {
  return CSStrcmpi(a, b);
}
int CSwStrcmpi(const wchar_t* a, const wchar_t* b) {
  return CompareFolded(OrEmpty(a), OrEmpty(b), kWhole);
}
int CSStrncmpi(const char* a, const char* b, unsigned int count) {
  // A count of 0 gives 0 without reading either text.
  return CompareFolded(OrEmpty(a), OrEmpty(b), count);
}
int CSiStrncmpi(const char* a, const char* b, unsigned int count) {
  return CSStrncmpi(a, b, count);
}
int CSwStrncmpi(const wchar_t* a, const wchar_t* b, unsigned int count) {
  // Wide units fold only 'A'..'Z' and compare as unsigned wchar_t values.
  return CompareFolded(OrEmpty(a), OrEmpty(b), count);
}
