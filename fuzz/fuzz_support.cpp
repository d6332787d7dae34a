// The fuzz targets' file helpers: a private Windows directory per process, emptied
// between inputs, and whole-file reads and writes that bypass the library.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace cslib_fuzz {

std::string MakeWindowsDirectory() {
  std::error_code ec;
  std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = base + "/cslib-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) Fail("no scratch directory", __FILE__, __LINE__);
  setenv("CSLIB_WINDIR", pattern.c_str(), 1);
  // Removed when the run ends, however many inputs it took.
  static const std::string dir = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return pattern;
}

void EmptyDirectory(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) Fail("cannot write a fuzz file", __FILE__, __LINE__);
}

}  // namespace cslib_fuzz
