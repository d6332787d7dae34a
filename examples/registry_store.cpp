// How-to: keep settings in the registry store. A key is named by a root and a key list
// (path entries, then the key itself). Shows creating a whole path, the value types,
// what a missing or ill-typed value gives, and deleting values and keys.
#include <cslib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int failures = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "registry_store: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // The registry lives under the Windows directory: a scratch one here.
  const char* tmp = std::getenv("TMPDIR");
  std::string dirName = std::string(tmp && *tmp ? tmp : "/tmp") + "/cslib-example-XXXXXX";
  const char* dir = mkdtemp(dirName.data());
  if (!dir) return 1;
  setenv("CSLIB_WINDIR", dir, 1);
  const char* root = "HKEY_LOCAL_MACHINE";

  // Only the last entry of a key list is created; its path keys must exist (-720
  // otherwise). A path held in one entry is created whole, as the last entry.
  CISStringList deep;
  deep.Add("Software");
  deep.Add("Maker");
  deep.Add("Driver");
  CISRegErr result = CISRegOk;
  CISReg missingPath(&result, root, &deep);
  Check(missingPath.Store("Trays", "3", CISsamNormal) == CISRegErrFailed,
        "a missing path key was not refused");

  CISStringList path;
  path.Add("Software\\Maker\\Driver");
  CISReg driver(&result, root, &path);
  Check(result == CISRegOk, "SelectSection failed");
  Check(driver.Store("Model", "Model 500", CISsamNormal) == CISRegOk, "the string was not stored");
  Check(CISReg::KeyExists(root, &deep) == 1, "the path was not created");

  // Now the three-entry list works too: its path exists.
  Check(missingPath.Store("Trays", "3", CISsamNormal) == CISRegOk, "the deep store failed");

  // Typed values: REG_DWORD (4 bytes), REG_BINARY, REG_MULTI_SZ.
  unsigned int resolution = 600;
  Check(driver.Store("Resolution", &resolution, sizeof resolution, "REG_DWORD", CISsamNormal) ==
            CISRegOk,
        "the REG_DWORD was not stored");
  unsigned int read = 0;
  unsigned short length = 0;
  Check(driver.Retrieve("Resolution", &read, sizeof read, &length, "REG_DWORD", nullptr, 0) ==
                CISRegOk &&
            read == 600 && length == 4,
        "the REG_DWORD did not read back");

  // A string buffer holds size characters and a terminator: size + 1 bytes.
  char text[16];
  Check(driver.Retrieve("Model", text, sizeof text - 1, nullptr) == CISRegOk &&
            std::strcmp(text, "Model 500") == 0,
        "the string did not read back");
  // Reading a value as the wrong type is -726; a missing value -722.
  Check(driver.Retrieve("Resolution", text, sizeof text - 1, nullptr) == CISRegErrType,
        "a type mismatch was not -726");
  Check(driver.Retrieve("Absent", text, sizeof text - 1, nullptr) == CISRegErrNotFound,
        "a missing value was not -722");

  // Subkeys are appended to a string list.
  CISStringList maker;
  maker.Add("Software\\Maker");
  CISReg makerKey(&result, root, &maker);
  CISStringList subkeys;
  Check(makerKey.Retrieve(&subkeys) == CISRegOk && subkeys.Count() == 1 &&
            std::strcmp(subkeys.Find(1), "Driver") == 0,
        "the subkeys were not listed");

  // Deleting: a value (a missing one is no error), then the key (refused while it has
  // subkeys; a missing key is no error).
  Check(driver.Delete("Model", nullptr) == CISRegOk, "the value was not deleted");
  Check(driver.Retrieve("Model", text, sizeof text - 1, nullptr) == CISRegErrNotFound,
        "the deleted value is still there");
  Check(driver.Delete(root, &maker, CISsamNormal) != CISRegOk, "a key with subkeys was deleted");
  Check(driver.Delete(root, &path, CISsamNormal) == CISRegOk, "the key was not deleted");
  Check(CISReg::KeyExists(root, &deep) == 0, "the deleted key is still there");

  std::filesystem::remove_all(dir);
  if (failures == 0) std::puts("registry_store: ok");
  return failures == 0 ? 0 : 1;
}
