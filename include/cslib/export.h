// Export markers of the library's interface. Everything else is hidden: the
// library is built with -fvisibility=hidden and exports only what is marked here.
#ifndef CSLIB_EXPORT_H
#define CSLIB_EXPORT_H

// Marks a name the library exports (a class, or a free function before its type).
#if defined(_WIN32)
#if defined(CSLIB_STATIC)
// Linked from the static archive: the names are the program's own.
#define CSLIB_API
#elif defined(CSLIB_BUILDING)
#define CSLIB_API __declspec(dllexport)
#else
#define CSLIB_API __declspec(dllimport)
#endif
#else
#define CSLIB_API __attribute__((visibility("default")))
#endif

// Free functions keep plain, unmangled names.
#ifdef __cplusplus
#define CSLIB_C_BEGIN extern "C" {
// Closes the block of declarations CSLIB_C_BEGIN opened.
#define CSLIB_C_END }
#else
#define CSLIB_C_BEGIN
#define CSLIB_C_END
#endif

#endif  // CSLIB_EXPORT_H
