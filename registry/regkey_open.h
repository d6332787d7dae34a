// Keys opened for the registry store itself, whose texts it owns: no pointer checks
// (the public RegKey constructor checks what a caller hands it).
#ifndef CSLIB_REGISTRY_REGKEY_OPEN_H
#define CSLIB_REGISTRY_REGKEY_OPEN_H

#include <cslib.h>

namespace cslib::registry {

// Opens parent\subkey, or opens (REGattribOpen) or creates (REGattribCreate) leaf below
// parent or below parent\subkey, into *key (null on failure). subkey and leaf are
// readable texts or null, not both null.
CISRegErr OpenKey(void* parent, const char* subkey, CISsam sam, REGattrib attrib,
                  const char* leaf, void** key);

// As the RegKey constructor with texts the library owns: a new RegKey holding the key,
// or null with *result saying why (CISRegErrNoMemory when the object cannot be had).
RegKey* NewOpenedKey(CISRegErr* result, void* parent, const char* subkey, CISsam sam,
                     REGattrib attrib, const char* leaf);

}  // namespace cslib::registry

#endif  // CSLIB_REGISTRY_REGKEY_OPEN_H
