// Export markers of the library's interface. Everything else is hidden: the
// library is built with -fvisibility=hidden and exports only what is marked here.
#ifndef CSLIB_EXPORT_H
#define CSLIB_EXPORT_H

// Marks a name the library exports (a class, or a free function before its type). The
// one place that knows how each compiler and object format says "exported": a DLL
// exports when building and imports when used (CSLIB_STATIC: linked as an archive, no
// marker); an ELF or Mach-O library built with hidden visibility marks default
// visibility. A compiler none of these covers exports everything it builds.
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(CSLIB_STATIC)
#define CSLIB_API
#elif defined(CSLIB_BUILDING)
#define CSLIB_API __declspec(dllexport)
#else
#define CSLIB_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define CSLIB_API __attribute__((visibility("default")))
#else
#define CSLIB_API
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
