// The library's 8-bit text beside UTF-16 text, for files that other programs keep in
// UTF-16: the library's texts are UTF-8 on POSIX and the ANSI code page on Windows.
// Also the line ending a new text file takes on this system.
#ifndef CSLIB_PORT_NATIVE_TEXT_H
#define CSLIB_PORT_NATIVE_TEXT_H

// Supplied by each home (POSIX: port/posix/native_text.cpp). Pure functions, no state.

#include <string>
#include <string_view>

namespace cslib::port {

// The 8-bit text of UTF-16 code units. False when the text cannot stand for every unit
// exactly (a lone surrogate, a character the code page lacks): *text then holds a
// stand-in for each such unit, fit for reading, never for writing back. May throw
// bad_alloc.
bool WideToNative(std::u16string_view wide, std::string* text);

// The UTF-16 code units of 8-bit text. False, *wide unspecified, when the text is not
// valid in the library's encoding. May throw bad_alloc.
bool NativeToWide(std::string_view text, std::u16string* wide);

// What ends the lines of a new text file: "\r\n" on Windows, "\n" elsewhere.
std::string_view NewFileLineEnding();

}  // namespace cslib::port

#endif  // CSLIB_PORT_NATIVE_TEXT_H
