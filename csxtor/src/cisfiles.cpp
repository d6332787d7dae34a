// A store's database and map files. The machine and user stores share the default
// database in the Windows directory; a named file is used as given except on the NT
// family, where only its last component counts and it lies in the Windows directory.
#include "csxtor/src/cisfiles.h"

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
  if (type == CISTypeWinIni) {
    files.database = kWinIniName;
  } else if (type == CISTypeNamedFile && os != CSOSWinNT) {
    files.database = fileName;
  } else {
    const char* leaf = kDefaultDBName;
    if (type == CISTypeNamedFile) {
      leaf = fileName;
      for (const char* p = fileName; *p; ++p)
        if (port::IsPathSeparator(*p)) leaf = p + 1;
    }
    files.database = port::ProfilePath(leaf);
  }
  files.map = port::ProfilePath(kMapFileName);
  return files;
}

}  // namespace cslib::cis
