// A store's database and map files. The machine and user stores share the default
// database in the Windows directory; a named file is used as given except on the NT
// family, where only its last component counts and it lies in the Windows directory.
// A bare name, and where the system is not Windows a Windows path from a root (C:\...),
// lies in the Windows directory on every family.
#include "csxtor/src/cisfiles.h"

#include <string_view>

#include "csxtor/src/cismap.h"
#include "port/environment.h"
#include "port/profile.h"

namespace cslib::cis {
namespace {

constexpr char kDefaultDBName[] = "QZFMRC15.INI";
constexpr char kWinIniName[] = "WIN.INI";

}  // namespace

StoreFiles FilesOf(CISType type, const char* fileName, CSOSVersion os) {
  StoreFiles files;
  files.map = port::ProfilePath(kMapFileName);
  const std::string_view windir(files.map.data(), files.map.size() - (sizeof kMapFileName - 1));
  const auto inWindir = [&](std::string_view leaf) {
    std::string path(windir);
    path.append(leaf);
    return path;
  };
  if (type == CISTypeWinIni) {
    files.database = kWinIniName;
    files.opened = inWindir(kWinIniName);
  } else if (type == CISTypeNamedFile && os != CSOSWinNT) {
    files.database = fileName;
    const char* name = port::ProfileNameInWindowsDirectory(fileName);
    files.opened = name ? inWindir(name) : files.database;
  } else {
    const char* leaf = kDefaultDBName;
    if (type == CISTypeNamedFile) {
      leaf = fileName;
      for (const char* p = fileName; *p; ++p)
        if (port::IsPathSeparator(*p)) leaf = p + 1;
    }
    files.database = inWindir(leaf);
    files.opened = files.database;
  }
  return files;
}

}  // namespace cslib::cis
