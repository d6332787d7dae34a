// Calls the seam check must refuse ("bad", on lines 8, 10, 12, 14, 18, 21 and 23) and
// calls it must let pass: a file of its own test, never compiled.
#include <filesystem>
#include <system_error>
namespace files = std::filesystem;
void Calls(const std::string& path, const std::filesystem::path* p) {
  std::error_code ec, other;
  std::filesystem::exists(path);  // bad
  std::filesystem::exists(path, ec);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());  // bad
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  files::remove_all(path);  // bad
  files::remove_all(p->parent_path(), other);
  std::filesystem::rename(path,  // bad
                          path + ".old");
  std::filesystem::rename(path,
                          path + ".old", ec);
  bool b = std::filesystem::is_directory(path, 0);  // bad
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  b = std::filesystem::is_directory(st);
  for (const auto& entry : files::directory_iterator(path, ec)) (void)entry;  // bad
  // std::filesystem::exists(path) in a comment is no call
  b = std::filesystem::current_path().empty();  // bad
  (void)b;
}
