// Profile functions: the calls of the Windows profile functions, renamed, kept through
// the cross-instance store. Not the Windows functions: integers are hex bytes, not
// decimal text ("Copies=3" reads as 48); an empty value counts as missing; a null key or
// section lists and deletes nothing; every call, a read too, records the key in the
// section map. docs/porting.md lists each difference and how to keep old files readable.
// The list calls at the end (a section's lines, a file's sections) read the file as the
// Windows calls of those names do and record nothing.
#ifndef CSLIB_PROFILE_H
#define CSLIB_PROFILE_H

#include "cslib/export.h"

CSLIB_C_BEGIN

// Reads key of WIN.INI's section into buffer (size bytes, taken up to 65535; a longer
// value is cut to size - 1 characters). A missing or empty entry (`Key=`), a null key
// (no list of keys is made) or any failure to read gives the default (null: empty),
// cut to size - 1 characters, its trailing blanks kept, and not stored. Records the
// key in the section map (the map file QZFCSS15.INI is created if missing), also when
// it is missing. Returns the length of the text in the buffer. 0, buffer untouched,
// for a null or unwritable buffer, a size below 1, or a section the store refuses
// (null, empty or over 193 characters: no list of sections is made either).
CSLIB_API int CISGetProfileString(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, int size);
// As CISGetProfileString, from the caller's file fileName: a name without '/' or '\\'
// is a file in the Windows directory; a path is taken as given, except on the NT
// family, where only its last component counts (the file of that name in the Windows
// directory), and except, where the system is not Windows, a Windows path from a root
// (C:\..., \\server\...), which names the file of its last component there too. A
// write makes the missing directories of an absolute path, never of a relative one (it
// fails). The same holds for every Private form.
CSLIB_API int CISGetPrivateProfileString(const char* section, const char* key,
                                         const char* defaultValue, char* buffer, int size,
                                         const char* fileName);

// The value of key's text read as hex bytes, least significant first: "0a" is 10,
// "3" the byte 0x30 (48), "1200" the bytes 0x12 0x00 (18), "-1" the byte 0x10 (16).
// Two hex digits make a byte; other characters are skipped, and ';' ends the text;
// bytes not given are 0, so a text without hex digits is 0. The default for a missing
// or empty entry, a refused section or key, any failure, and a text of more than eight
// characters, counted with its blanks, separators and comment: "3 ; default" and
// "01 02 03 04" give the default. CrossInstanceStore::RetrieveDWord decodes alike but
// takes the first four bytes of a text of any length (0x30 and 0x04030201 there): a
// value that does not fit the integer is refused here, by design. Records the key in
// the section map. Decimal text written by other programs is read through the string
// form (docs/porting.md).
CSLIB_API int CISGetProfileInt(const char* section, const char* key, int defaultValue);
CSLIB_API int CISGetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                                      const char* fileName);

// Writes key=value and the key's section-map record; a null value deletes the key and
// its record (1 also when it was missing). 1 for success, 0 for failure: a null key (no
// section is deleted this way: CrossInstanceStore::DeleteSection does it), a refused
// section, a line break in the key or value, a key holding '=' or starting with '[' or
// ';' (nothing written for any of these), a failed write, or a map record that cannot
// be written (the value stays written).
CSLIB_API int CISWriteProfileString(const char* section, const char* key, const char* value);
CSLIB_API int CISWritePrivateProfileString(const char* section, const char* key, const char* value,
                                           const char* fileName);

// Writes value as eight hex digits, least significant byte first (1 is 01000000, 600
// is 58020000), which Windows code reading the file takes as decimal text. 1 for
// success, 0 for failure (as for CISWriteProfileString).
CSLIB_API int CISWriteProfileInt(const char* section, const char* key, int value);
CSLIB_API int CISWritePrivateProfileInt(const char* section, const char* key, int value,
                                        const char* fileName);

// The lines of section in WIN.INI (the first section of that name, matched without
// regard to ASCII case), each ended by a zero byte, the list by one more: `key=value`
// with the blanks around key and value removed and quotes kept, a line without '=' as
// it stands (trimmed); blank lines and ';' comments are left out. Returns the list's
// length without its final zero byte. A list that does not fit (size below its length
// + 2) is cut to its first size - 2 bytes, two zero bytes follow, and size - 2 is
// returned; size 1 gives one zero byte. A missing file or section, or a file that
// cannot be read, gives the empty list (its zero bytes) and 0. 0, buffer untouched, for
// a null or unwritable buffer, a size below 1, or a null section. Records nothing in the
// section map.
CSLIB_API int CISGetProfileSection(const char* section, char* buffer, int size);
// As CISGetProfileSection, from the caller's file fileName, found as
// CISGetPrivateProfileString finds it (0, buffer untouched, for a null fileName).
CSLIB_API int CISGetPrivateProfileSection(const char* section, char* buffer, int size,
                                          const char* fileName);

// The names of WIN.INI's sections in file order (trimmed; a name written twice is listed
// twice), as a list shaped and cut as CISGetProfileSection's. Records nothing.
CSLIB_API int CISGetProfileSectionNames(char* buffer, int size);
// As CISGetProfileSectionNames, from the caller's file fileName (as
// CISGetPrivateProfileSection finds it).
CSLIB_API int CISGetPrivateProfileSectionNames(char* buffer, int size, const char* fileName);

CSLIB_C_END

#endif  // CSLIB_PROFILE_H
