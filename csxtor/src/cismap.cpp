// The section map's helpers: map section names, location look-ups, records and the
// mismatch notice, shared by the store's single-entry steps and its section operations.
#include "csxtor/src/cismap.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "cslib/text.h"
#include "port/common/ini.h"
#include "port/notice.h"

namespace cslib::cis {
namespace {

// Appends text to a notice being composed, cutting it at the notice's end.
void Append(char* notice, std::size_t* used, const char* text) {
  while (*text && *used + 1 < kNoticeSize) notice[(*used)++] = *text++;
  // The terminator is rewritten after every part, and the loop stops one byte short of
  // kNoticeSize, so the notice stays a string even when a long key or path cuts it.
  notice[*used] = '\0';
}

}  // namespace

// Room for dbPath and its terminator: the local buffer when it fits, otherwise the heap, and text_
// is null if that allocation fails.
Scratch::Scratch(const char* dbPath)
    : room_(std::strlen(dbPath) + 1),
      text_(room_ <= sizeof local_ ? local_ : new (std::nothrow) char[room_]) {}

Scratch::~Scratch() {
  // Only a heap buffer is deleted; the local one belongs to the object.
  if (text_ != local_) delete[] text_;
}

// The trimmed name follows kMapPrefix in out; an empty name, or one longer than kMaxSectionName,
// is refused and leaves out untouched.
bool MapSectionName(const char* section, MapSection& out) {
  const std::string_view name = cslib::port::ini::Trim(section);
  if (name.empty() || name.size() > static_cast<std::size_t>(kMaxSectionName)) return false;
  std::memcpy(out, kMapPrefix, sizeof kMapPrefix - 1);
  std::memcpy(out + sizeof kMapPrefix - 1, name.data(), name.size());
  out[sizeof kMapPrefix - 1 + name.size()] = '\0';
  return true;
}

Location FindLocation(const cslib::port::ProfileView& map, const char* section,
                      const MapSection* mapSection, const char* key, char* scratch,
                      std::size_t room) {
  // The section itself is read first, then its map section; a zero return from ReadValue counts as
  // no value.
  if (map.ReadValue(section, key, "", scratch, room) != 0) return Location::kFound;
  if (!mapSection) return Location::kUnmapped;
  if (map.ReadValue(*mapSection, key, "", scratch, room) != 0) return Location::kFound;
  return Location::kMissing;
}

// Nothing is shown when the recorded path equals dbPath under CSiStrcmp.
void NoticeMismatch(const char* found, const char* key, const char* dbPath, char* notice) {
  if (CSiStrcmp(found, dbPath) == 0) return;
  std::size_t used = 0;
  notice[0] = '\0';
  for (const char* part :
       {"A CrossInstanceStore data mismatch was detected for the entry key\n", key, "\n\n",
        "This may be due to a stale CIS database left over from a previous install.\n",
        "Please quit applications, remove or rename the files ", dbPath, " and ", kMapFileName,
        ", then reinstall.\n", "\n\nContinue?"})
    Append(notice, &used, part);
  cslib::port::EmitNotice(notice);
}

bool Record(const char* mapFile, const MapSection& mapSection, const char* key, const char* dbPath,
            char* scratch, std::size_t room, char* notice) {
  std::string held;
  // The value the map holds for the key after the add is compared with dbPath, so a path recorded
  // earlier for another database raises the notice.
  if (!cslib::port::ProfileAddValue(mapFile, mapSection, key, dbPath, &held)) return false;
  cslib::port::ini::CopyValue(held, scratch, room);
  NoticeMismatch(scratch, key, dbPath, notice);
  return true;
}

void NoticeMismatches(const char* mapFile, const char* section, const MapSection& mapSection,
                      const std::vector<std::string>& keys, const char* dbPath) {
  // Scratch sized for dbPath: a longer recorded path is cut, but it could not equal dbPath anyway,
  // so the comparison still reports it.
  const std::size_t room = std::strlen(dbPath) + 1;
  // Owned, since reading the map file may run out of memory and throw.
  const std::unique_ptr<char[]> scratch(new (std::nothrow) char[room]);
  // Out of memory, no notices are shown.
  if (!scratch) return;
  char notice[kNoticeSize];
  const cslib::port::ProfileView map(mapFile);
  // Keys found in neither the section nor its map section are skipped.
  for (const std::string& key : keys)
    if (FindLocation(map, section, &mapSection, key.c_str(), scratch.get(), room) ==
        Location::kFound)
      NoticeMismatch(scratch.get(), key.c_str(), dbPath, notice);
}

}  // namespace cslib::cis
