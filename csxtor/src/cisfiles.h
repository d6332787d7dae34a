// The files a store works on: its database, chosen from the store's type, the caller's
// file name and the operating-system family, and the section map beside it. The tools
// ask here too, so that they read exactly the files a store would use.
#ifndef CSLIB_CSXTOR_CISFILES_H
#define CSLIB_CSXTOR_CISFILES_H

#include <string>

#include "cslib/frame.h"
#include "cslib/store.h"

namespace cslib::cis {

struct StoreFiles {
  std::string database;  // as the map records it: "WIN.INI", or the database's path
  std::string map;       // the section map's path
  std::string opened;    // the database's path as the engine opens it
};

// The files of a store of `type`; fileName is the caller's name for a named file (a
// path, or a bare name the Windows directory holds). Throws std::bad_alloc.
StoreFiles FilesOf(CISType type, const char* fileName, CSOSVersion os);

}  // namespace cslib::cis

#endif  // CSLIB_CSXTOR_CISFILES_H
