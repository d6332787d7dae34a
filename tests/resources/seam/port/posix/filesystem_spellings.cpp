// Throwing calls spelt so that a line-by-line reading misses them ("bad", on lines 9,
// 14 to 17, 19, 21, 24 to 27 and 29), and their error-code forms, which pass: a file of
// the seam check's own test, never compiled.
#include <filesystem>
#include <system_error>
namespace dirs =
    ::std::filesystem;
void Spellings(const std::string& path, std::error_code& ec) {
  dirs::exists(path);  // bad
  dirs::exists(path, ec);
  std::filesystem::exists(path,
                          ec);
  std::filesystem::  // bad
      exists(path);
  ::std::filesystem::remove(path);  // bad
  const char slash = '\\'; std::filesystem::remove(path);  // bad
  const char* url = "http://host"; dirs::rename(url, path);  // bad
  dirs::directory_iterator scan(path, ec), done;
  dirs::directory_iterator loose(path);  // bad
  for (; scan != done; scan.increment(ec))
    if (scan->is_regular_file()) (void)slash;  // bad
  dirs::directory_entry entry(path, ec);
  (void)entry.is_regular_file(ec);
  (void)entry.file_size();  // bad
  dirs::directory_entry whole{path};  // bad
  ++loose;  // bad
  (void)exists(dirs::path(path));  // bad
  (void)exists(dirs::path(path), ec);
  (void)filesystem::exists(path);  // bad
}
