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

// Marks a function whose format (argument f, the values from argument a on) the
// compiler may check as a printf format: the narrow wsprintf-language functions, whose
// conversions shared with printf take the same arguments on this platform (%ld and %lu
// are 64 bits here). The check is asked for by defining CSLIB_FORMAT_CHECK, as the
// library's own build does; left off by default, since %I64 and %hs, which only
// wsprintf has, draw a warning and would break a program built with warnings as errors.
#if defined(__GNUC__) && defined(CSLIB_FORMAT_CHECK)
#define CSLIB_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define CSLIB_PRINTF_FORMAT(f, a)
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
