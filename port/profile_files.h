// What a home gives the profile operations (port/common/profile_operations.cpp): one INI
// file's content and an edit of it, with the home's own caching, locking and atomic
// replacement. The operations themselves (what a read returns, what each write changes)
// are the same on every system and are written once over these.
#ifndef CSLIB_PORT_PROFILE_FILES_H
#define CSLIB_PORT_PROFILE_FILES_H

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "port/common/ini.h"

namespace cslib::port {

using ProfileDocument = std::shared_ptr<const ini::Document>;
// Given the file's current content (an empty document for a missing file), writes the
// new content to its second argument and says whether it changed; kRefused changes
// nothing.
using ProfileEdit = std::function<ini::Edit(const ini::Document&, std::string*)>;

// Runs edit on a file's content as read, a missing file (null) being an empty one: how
// each home hands EditProfileFile's edit the content. A changed content comes out in
// the file's own encoding; one that cannot be is refused (errno EILSEQ). May throw
// bad_alloc.
inline ini::Edit ApplyProfileEdit(const ProfileEdit& edit, const ProfileDocument& doc,
                                  std::string* out) {
  if (doc) {
    const ini::Edit done = edit(*doc, out);
    if (done != ini::Edit::kChanged || ini::FileBytes(*doc, out)) return done;
    errno = EILSEQ;
    return ini::Edit::kRefused;
  }
  const ini::Document none{std::string()};
  return edit(none, out);
}

// The file at path as the last completed write left it, parsed; null for a missing file
// (or a directory). False when the file cannot be read (errno set: EINVAL for anything
// that is not a regular file, ENOMEM). May throw bad_alloc.
bool ReadProfileFile(const std::string& path, ProfileDocument* doc);

// What a write may create: nothing (a deletion leaves a missing file missing), the file
// in its existing directory, or the file and every missing directory above it.
enum class ProfileCreation { kNothing, kFile, kFileAndDirectories };

// The creation a write of the file at path may make: directories only for an absolute
// path or one in the Windows directory. May throw bad_alloc.
ProfileCreation CreationFor(const std::string& path);

// Applies edit to the file's current content under the file's exclusive lock and puts
// the result in place of the file atomically when it changed, so no concurrent writer's
// update is lost and no reader sees a torn file. A missing file is made as `creates`
// allows; with kNothing an edit of a missing file does nothing and succeeds.
// False when the edit is refused or the file cannot be read, locked or written (errno
// set). May throw bad_alloc.
bool EditProfileFile(const std::string& path, ProfileCreation creates, const ProfileEdit& edit);

// Drops whatever this process keeps of the file at path: the next read reads it.
void ForgetProfileFile(const std::string& path);

}  // namespace cslib::port

#endif  // CSLIB_PORT_PROFILE_FILES_H
