// The profile operations over the INI document model: what each read returns and what
// each write changes, the same on every system. Each home supplies the file work under
// them (port/profile_files.h): its cache, its locks, its atomic replacement.
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "port/common/ini.h"
#include "port/environment.h"
#include "port/profile.h"
#include "port/profile_files.h"

namespace cslib::port {
namespace {

// Runs a profile operation, turning a failed allocation into `failed`: nothing the
// engine does throws past its functions.
template <typename F, typename R>
R Guarded(R failed, F&& body) noexcept {
  // Only std::bad_alloc and std::length_error become `failed` with errno set to ENOMEM; any other
  // exception would leave this noexcept function.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return failed;
  } catch (const std::length_error&) {
    errno = ENOMEM;
    return failed;
  }
}

const char* OrEmpty(const char* s) {
  return s ? s : "";
}

// The default as the profile reads return it: null is empty, trailing spaces go, then
// one pair of matching quotes around the whole of it, as around a value in the file.
std::string_view DefaultText(const char* default_value) {
  // Leading spaces stay. For example, `'abc' ` loses its trailing space, then its quotes, and
  // gives abc. A lone `"` or an unmatched `"a` is returned unchanged.
  std::string_view d(OrEmpty(default_value));
  while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
  if (d.size() >= 2 && (d.front() == '"' || d.front() == '\'') && d.back() == d.front())
    d = d.substr(1, d.size() - 2);
  return d;
}

// Every write: EditProfileFile, refused (EACCES) where the system would put the file's
// new content in a per-user copy instead of the file.
bool EditFileChecked(const std::string& path, ProfileCreation creation, const ProfileEdit& edit) {
  // Checked before the edit starts, so a refused write never touches the file.
  if (WriteWouldBeVirtualised(path)) {
    errno = EACCES;
    return false;
  }
  return EditProfileFile(path, creation, edit);
}

// Writes one entry with `write` (ini::SetValue or ini::AddValue), creating the file.
bool WriteEntry(const char* file, std::string_view section, std::string_view key,
                std::string_view value,
                ini::Edit (*write)(const ini::Document&, std::string_view, std::string_view,
                                   std::string_view, std::string*)) noexcept {
  // The check runs before Guarded, so no path is composed for an entry that would be refused.
  if (!IsProfileEntryWritable(section, key, value)) return false;
  return Guarded(false, [&] {
    const std::string path = ProfilePath(file);
    // CreationFor decides whether missing directories are made along with the file.
    return EditFileChecked(path, CreationFor(path),
                           [&](const ini::Document& doc, std::string* out) {
                             return write(doc, section, key, value, out);
                           });
  });
}

}  // namespace

ProfileView::ProfileView(const char* file) noexcept {
  // errno is cleared first so that no_memory_ reflects only a failure of this read.
  errno = 0;
  ok_ = Guarded(false, [&] { return ReadProfileFile(ProfilePath(file), &doc_); });
  if (!ok_) {
    no_memory_ = errno == ENOMEM;
    // On a failed read no document is kept, so every accessor falls back to the default or an
    // empty result.
    doc_.reset();
  }
}

std::size_t ProfileView::ReadValue(std::string_view section, std::string_view key,
                                   const char* default_value, char* buffer,
                                   std::size_t size) const noexcept {
  // A missing document and a missing entry are treated alike: both give the trimmed default.
  const std::optional<ini::Entry> e = doc_ ? doc_->FindEntry(section, key) : std::nullopt;
  return ini::CopyValue(e ? e->value : DefaultText(default_value), buffer, size);
}

std::string_view ProfileView::Value(std::string_view section, std::string_view key) const noexcept {
  const std::optional<ini::Entry> e = doc_ ? doc_->FindEntry(section, key) : std::nullopt;
  // An absent entry and an empty value both give an empty view. The view points into doc_ and is
  // valid only while this ProfileView lives.
  return e ? e->value : std::string_view();
}

std::vector<std::string_view> ProfileView::KeyNames(std::string_view section) const {
  return doc_ ? ini::KeyNames(*doc_, section) : std::vector<std::string_view>{};
}

std::vector<std::string_view> ProfileView::SectionNames() const {
  return doc_ ? ini::SectionNames(*doc_) : std::vector<std::string_view>{};
}

std::vector<std::string> ProfileView::SectionLines(std::string_view section) const {
  return doc_ ? ini::SectionLines(*doc_, section) : std::vector<std::string>{};
}

std::size_t ProfileReadValue(const char* file, std::string_view section, std::string_view key,
                             const char* default_value, char* buffer, std::size_t size) noexcept {
  // Not wrapped in Guarded: the constructor guards its own read, and ReadValue is noexcept.
  return ProfileView(file).ReadValue(section, key, default_value, buffer, size);
}

std::size_t ProfileReadKeys(const char* file, std::string_view section, const char* default_value,
                            char* buffer, std::size_t size) noexcept {
  return Guarded(std::size_t{0}, [&] {
    const ProfileView view(file);
    const std::vector<std::string_view> names = view.KeyNames(section);
    // A section that is absent or has no keys gives the default, copied as a single value rather
    // than as a list.
    if (!names.empty()) return ini::CopyList(names, buffer, size);
    return ini::CopyValue(DefaultText(default_value), buffer, size);
  });
}

std::size_t ProfileReadSections(const char* file, char* buffer, std::size_t size) noexcept {
  // Guarded because SectionNames builds a vector, which can fail to allocate.
  return Guarded(std::size_t{0},
                 [&] { return ini::CopyList(ProfileView(file).SectionNames(), buffer, size); });
}

bool ProfileWriteValue(const char* file, std::string_view section, std::string_view key,
                       std::string_view value) noexcept {
  // ini::SetValue replaces an existing value, whereas ProfileAddValue passes ini::AddValue.
  return WriteEntry(file, section, key, value, ini::SetValue);
}

bool ProfileAddValue(const char* file, std::string_view section, std::string_view key,
                     std::string_view value) noexcept {
  return WriteEntry(file, section, key, value, ini::AddValue);
}

bool ProfileAddValue(const char* file, std::string_view section, std::string_view key,
                     std::string_view value, std::string* held) noexcept {
  // held must not be null. It is emptied first so that a refused entry leaves it empty.
  held->clear();
  if (!IsProfileEntryWritable(section, key, value)) return false;
  const bool ok = Guarded(false, [&] {
    const std::string path = ProfilePath(file);
    return EditFileChecked(path, CreationFor(path),
                           [&](const ini::Document& doc, std::string* out) {
                             // Only a non-empty existing value is kept: held receives it and the
                             // file stays unchanged. An existing empty value is overwritten like
                             // an absent one.
                             if (const std::optional<ini::Entry> e = doc.FindEntry(section, key);
                                 e && !e->value.empty()) {
                               held->assign(e->value);
                               return ini::Edit::kUnchanged;
                             }
                             held->assign(value);
                             return ini::SetValue(doc, section, key, value, out);
                           });
  });
  // After any failure held is emptied again, so it never holds a value that did not reach the
  // file.
  if (!ok) held->clear();
  return ok;
}

SectionMove ProfileMoveSection(const char* file, std::string_view source, std::string_view target,
                               std::vector<std::string>* keys) noexcept {
  keys->clear();
  ini::Moved moved;
  ini::Edit outcome = ini::Edit::kUnchanged;
  const bool ok = Guarded(false, [&] {
    // kNothing means that a missing file is not created just to move nothing.
    return EditFileChecked(ProfilePath(file), ProfileCreation::kNothing,
                           [&](const ini::Document& doc, std::string* out) {
                             outcome = ini::MoveSection(doc, source, target, out, &moved);
                             return outcome;
                           });
  });
  // outcome is tested before ok, so a refused move reports kRefused even though the edit failed
  // too. If the callback never ran, outcome stays kUnchanged and a failed edit gives kFailed.
  if (outcome == ini::Edit::kRefused) return SectionMove::kRefused;
  if (!ok) return SectionMove::kFailed;
  if (outcome == ini::Edit::kUnchanged) return SectionMove::kNothing;
  // keys receives the moved key names only when the move actually changed the file.
  keys->swap(moved.keys);
  return SectionMove::kMoved;
}

bool ProfileAddKeys(const char* file, std::string_view section,
                    const std::vector<std::string>& keys, std::string_view value,
                    std::string_view drop) noexcept {
  // Nothing is added unless both a section and at least one key are given. With nothing to add and
  // nothing to drop, the call succeeds without opening the file.
  const bool adds = !section.empty() && !keys.empty();
  if (!adds && drop.empty()) return true;
  return Guarded(false, [&] {
    std::vector<ini::Pair> pairs;
    if (adds)
      for (const std::string& key : keys) pairs.push_back({key, value});
    const std::string path = ProfilePath(file);
    // Only an addition may create the file; a drop alone uses kNothing.
    return EditFileChecked(
        path, adds ? CreationFor(path) : ProfileCreation::kNothing,
        [&](const ini::Document& doc, std::string* out) {
          std::string added;
          const ini::Edit add =
              adds ? ini::SetValues(doc, section, pairs, true, &added) : ini::Edit::kUnchanged;
          // A refused addition refuses the whole edit, so drop is not deleted either.
          if (add == ini::Edit::kRefused) return add;
          if (drop.empty()) {
            if (add == ini::Edit::kChanged) out->swap(added);
            return add;
          }
          // When the addition changed nothing, drop is deleted from the original document.
          if (add == ini::Edit::kUnchanged) return ini::DeleteSection(doc, drop, out);
          // Otherwise drop is deleted from the re-parsed added text. If drop is absent there, the
          // added text is written as it is; either way the file changed.
          if (ini::DeleteSection(ini::Document(added), drop, out) == ini::Edit::kUnchanged)
            out->swap(added);
          return ini::Edit::kChanged;
        });
  });
}

bool ProfileDeleteKey(const char* file, std::string_view section, std::string_view key) noexcept {
  return Guarded(false, [&] {
    // kNothing: deleting from a missing file does not create it.
    return EditFileChecked(ProfilePath(file), ProfileCreation::kNothing,
                           [&](const ini::Document& doc, std::string* out) {
                             return ini::DeleteKey(doc, section, key, out);
                           });
  });
}

bool ProfileDeleteSection(const char* file, std::string_view section) noexcept {
  return Guarded(false, [&] {
    // kNothing: deleting from a missing file does not create it.
    return EditFileChecked(ProfilePath(file), ProfileCreation::kNothing,
                           [&](const ini::Document& doc, std::string* out) {
                             return ini::DeleteSection(doc, section, out);
                           });
  });
}

void ProfileFlush(const char* file) noexcept {
  Guarded(0, [&] {
    // Forgets the cached copy of the file so that the next read goes to the file itself. Guarded
    // because ProfilePath allocates; the result is discarded.
    ForgetProfileFile(ProfilePath(file));
    return 0;
  });
}

}  // namespace cslib::port
