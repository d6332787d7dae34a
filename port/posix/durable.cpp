// Folder syncs, for names that must survive a power loss.
#include "port/posix/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "port/posix/fd.h"

namespace cslib::port {

bool SyncDirectory(const std::string& dir) noexcept {
  // An empty dir means the working directory, and O_DIRECTORY makes the open fail when the path is
  // not a folder.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return false;
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  // errno is read only when fsync failed, since a zero rc short-circuits the test.
  return rc == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS;
}

bool MakeFolders(const std::string& dir) noexcept {
  struct stat st;
  // An existing path is not synced again, and counts only when it is a folder.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  try {
    // Each prefix ending before a '/' or at the end is made in turn, starting at 1 so the root "/"
    // itself is never made: "a/b" tries "a", then "a/b".
    for (std::size_t at = 1; at <= dir.size(); ++at) {
      if (at != dir.size() && dir[at] != '/') continue;
      const std::string part = dir.substr(0, at);
      if (::mkdir(part.c_str(), 0777) == 0) {
        if (!SyncDirectory(FolderOf(part))) return false;
      } else if (errno != EEXIST) {
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  // "/x" gives "/", and "x" gives ".".
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace cslib::port
