// The section map in "QZFCSS15.INI": which database file each section's keys were first
// used through. The store's single-entry steps and its section operations share these:
// naming a section's map, finding a key's recorded location, recording it, and the
// mismatch notice when a key turns up in another database.
#ifndef CSLIB_CSXTOR_CISMAP_H
#define CSLIB_CSXTOR_CISMAP_H

#include <cstddef>
#include <string>
#include <vector>

#include "csxtor/src/cislimits.h"
#include "port/profile.h"

namespace cslib::cis {

constexpr std::size_t kNoticeSize = 512;
constexpr char kMapFileName[] = "QZFCSS15.INI";
constexpr char kMapPrefix[] = "DefMap;";

// "DefMap;", a mappable section name and the terminator.
using MapSection = char[sizeof kMapPrefix + kMaxSectionName];

// "DefMap;" and the section name as the files read it (blanks around it dropped, so
// " Tray" and "Tray" share one map). False for a name that is not mapped: over 193
// characters once trimmed, or blank.
bool MapSectionName(const char* section, MapSection& out);

enum class Location { kFound, kMissing, kUnmapped };

// A store's scratch buffer for the locate step: room for its database path, on the
// stack for the usual path and in the heap for a longer one (null without memory).
class Scratch {
 public:
  explicit Scratch(const char* dbPath);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  char* get() const { return text_; }
  std::size_t room() const { return room_; }

 private:
  std::size_t room_;
  char* text_;
  char local_[256];
};

// Where key was first used: its location entry in the map file's section of the same
// name, else its record in mapSection (null: the section is not mapped). The location
// lands in scratch, cut to room - 1 characters; room is the store's path length plus
// one, so a recorded path that begins with the store's path matches it.
Location FindLocation(const cslib::port::ProfileView& map, const char* section,
                      const MapSection* mapSection, const char* key, char* scratch,
                      std::size_t room);

// Composes the mismatch notice (into notice, kNoticeSize bytes) and emits it when a
// found location is not the store's database.
void NoticeMismatch(const char* found, const char* key, const char* dbPath, char* notice);

// Records key in the section map unless a first use recorded it already, and notices
// when that use went through another database. False when the map file could not be
// written.
bool Record(const char* mapFile, const MapSection& mapSection, const char* key, const char* dbPath,
            char* scratch, std::size_t room, char* notice);

// The mismatch notices for keys arriving in section (mapped as mapSection) of dbPath,
// from one read of the map file. Memory that cannot be had skips them, as the locate
// step does.
void NoticeMismatches(const char* mapFile, const char* section, const MapSection& mapSection,
                      const std::vector<std::string>& keys, const char* dbPath);

}  // namespace cslib::cis

#endif  // CSLIB_CSXTOR_CISMAP_H
