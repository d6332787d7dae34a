// How-to: port code written against the Windows profile functions. The calls keep their
// shape, but integers are hex bytes: read decimal text through the string form, and
// write it back the same way, so that files other programs share stay readable. Key and
// section lists come from the list calls, not from a null key or section.
#include <cslib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int failures = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "profile_functions: %s\n", what);
    ++failures;
  }
}

// Decimal integers as Windows programs write them ("Copies=3"): read as text.
int GetDecimal(const char* section, const char* key, int defaultValue, const char* file) {
  char text[32];
  if (CISGetPrivateProfileString(section, key, "", text, sizeof text, file) == 0)
    return defaultValue;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end == text ? defaultValue : static_cast<int>(value);
}

bool WriteDecimal(const char* section, const char* key, int value, const char* file) {
  return CISWritePrivateProfileString(section, key, std::to_string(value).c_str(), file) == 1;
}

// The keys of a section, from its key=value lines, however many there are: a result of
// size - 2 means the list was cut, so the buffer grows and the call is made again.
std::vector<std::string> Keys(const char* section, const char* file) {
  std::vector<char> buffer(16);
  while (CISGetPrivateProfileSection(section, buffer.data(), static_cast<int>(buffer.size()),
                                     file) == static_cast<int>(buffer.size()) - 2)
    buffer.resize(buffer.size() * 2);
  std::vector<std::string> keys;
  for (const char* line = buffer.data(); *line; line += std::strlen(line) + 1)
    keys.emplace_back(line, std::strcspn(line, "="));
  return keys;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dirName = std::string(tmp && *tmp ? tmp : "/tmp") + "/cslib-example-XXXXXX";
  const char* dir = mkdtemp(dirName.data());
  if (!dir) return 1;
  setenv("CSLIB_WINDIR", dir, 1);
  const std::string file = std::string(dir) + "/app.ini";
  std::ofstream(file) << "[Job]\nCopies=3\nResolution=1200\n";

  // The integer form reads hex bytes: "3" is the byte 0x30.
  Check(CISGetPrivateProfileInt("Job", "Copies", 0, file.c_str()) == 48,
        "Copies=3 did not read as the hex byte 0x30");
  Check(GetDecimal("Job", "Copies", 0, file.c_str()) == 3, "decimal read failed");
  Check(GetDecimal("Job", "Resolution", 0, file.c_str()) == 1200, "decimal read failed");
  Check(WriteDecimal("Job", "Copies", 4, file.c_str()), "decimal write failed");
  Check(GetDecimal("Job", "Copies", 0, file.c_str()) == 4, "decimal write did not read back");

  // Integers this library alone reads may use the integer form: eight hex digits.
  Check(CISWritePrivateProfileInt("Job", "Tray", 2, file.c_str()) == 1, "WriteProfileInt failed");
  char text[32];
  CISGetPrivateProfileString("Job", "Tray", "", text, sizeof text, file.c_str());
  Check(std::strcmp(text, "02000000") == 0, "the integer was not stored as hex");
  Check(CISGetPrivateProfileInt("Job", "Tray", 0, file.c_str()) == 2, "the integer did not read back");

  // The section's keys and the file's sections, read from the file as it is.
  Check(Keys("Job", file.c_str()) == std::vector<std::string>{"Copies", "Resolution", "Tray"},
        "the key list is not the section's keys");
  char sections[64];
  Check(CISGetPrivateProfileSectionNames(sections, sizeof sections, file.c_str()) == 4 &&
            std::strcmp(sections, "Job") == 0 && sections[4] == '\0',
        "the section list is not [Job]");
  char windir[4096];
  Check(CSGetWindowsDirectory(windir, sizeof windir) == std::strlen(dir) &&
            std::strcmp(windir, dir) == 0,
        "the Windows directory is not the one CSLIB_WINDIR names");

  // An empty value counts as missing: the default comes back.
  Check(CISWritePrivateProfileString("Job", "Title", "", file.c_str()) == 1, "empty write failed");
  Check(CISGetPrivateProfileString("Job", "Title", "untitled", text, sizeof text, file.c_str()) ==
            8,
        "an empty value did not give the default");

  // A null value deletes the key; a null key deletes nothing (use DeleteSection).
  Check(CISWritePrivateProfileString("Job", "Title", nullptr, file.c_str()) == 1, "delete failed");
  Check(CISWritePrivateProfileString("Job", nullptr, nullptr, file.c_str()) == 0,
        "a null key was not refused");
  CISErr result = CISOk;
  CrossInstanceStore store(result, "Job", CISTypeNamedFile, file.c_str());
  Check(result == CISOk && store.DeleteSection("Job") == CISOk, "DeleteSection failed");
  Check(GetDecimal("Job", "Copies", -1, file.c_str()) == -1, "the section was not deleted");

  std::filesystem::remove_all(dir);
  if (failures == 0) std::puts("profile_functions: ok");
  return failures == 0 ? 0 : 1;
}
