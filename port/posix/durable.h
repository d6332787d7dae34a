// Making a change to a folder's names survive a power loss: a file renamed or created
// there, or a folder made, is on the disk only once the folder holding the name has
// been synced. Used after every replacement and creation of a file the library keeps.
#ifndef CSLIB_PORT_POSIX_DURABLE_H
#define CSLIB_PORT_POSIX_DURABLE_H

#include <string>

namespace cslib::port {

// Syncs the folder `dir` (its names). True when the names are on the disk, or the file
// system cannot sync a folder at all (EINVAL, ENOTSUP, EROFS: nothing more can be
// done there); false, errno set, when the sync failed.
bool SyncDirectory(const std::string& dir) noexcept;

// Makes the folder `dir` and any folder above it that is missing (mode 0777 before the
// umask), syncing each new one into its parent. True when `dir` is a folder afterwards.
bool MakeFolders(const std::string& dir) noexcept;

// The folder holding `path`: all of it up to its last '/' ("." when there is none).
std::string FolderOf(const std::string& path);

}  // namespace cslib::port

#endif  // CSLIB_PORT_POSIX_DURABLE_H
