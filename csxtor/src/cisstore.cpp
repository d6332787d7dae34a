// CrossInstanceStore: construction and database set-up, the single-entry steps every
// store operation is built on (with the section map kept in "QZFCSS15.INI"), the
// string operations and copying. Every value goes to the INI files through the
// profile engine (port/profile.h); a store caches nothing itself.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "cslib/frame.h"
#include "cslib/store.h"
#include "cslib/text.h"
#include "csxtor/src/cisfiles.h"
#include "csxtor/src/cislimits.h"
#include "csxtor/src/cismap.h"
#include "port/common/ini.h"
#include "port/memprobe.h"
#include "port/notice.h"
#include "port/profile.h"

namespace {

using cslib::cis::FindLocation;
using cslib::cis::kMaxKey;
using cslib::cis::kMaxSectionName;
using cslib::cis::kNoticeSize;
using cslib::cis::kStoreSignature;
using cslib::cis::Location;
using cslib::cis::MapSection;
using cslib::cis::MapSectionName;
using cslib::cis::NoticeMismatch;
using cslib::cis::Record;
using cslib::cis::Scratch;
// What m_CISReadDB gives for a file it could not read.
constexpr int kReadFailed = -1;
constexpr int kReadNoMemory = -2;
constexpr char kDefaultSection[] = "Common";

char* Duplicate(const char* text) {
  const std::size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// A store's file names share one block, made once when the store is set up: the
// database name as the store records it in the section map, the section map's path,
// and the path the engine opens for the database, composed here once rather than by
// the engine on every call. m_DBFile owns the block, m_MapFile points into it.
char* FileBlock(std::string_view dbFile, std::string_view mapFile, std::string_view opened) {
  char* block = new (std::nothrow) char[dbFile.size() + mapFile.size() + opened.size() + 3];
  if (!block) return nullptr;
  char* at = block;
  for (const std::string_view text : {dbFile, mapFile, opened}) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '\0';
  }
  return block;
}

// The text after the terminator of text, in a file block.
const char* NextText(const char* text) {
  return text + std::strlen(text) + 1;
}

// Releases a store's owned strings and clears the pointers.
void ReleaseStrings(char*& section, char*& dbFile, char*& mapFile) {
  delete[] section;
  delete[] dbFile;  // the map's path lives in the same block
  section = dbFile = mapFile = nullptr;
}

}  // namespace

CrossInstanceStore::CrossInstanceStore(CISErr& result, const char* section, CISType type,
                                       const char* fileName)
    : m_Signature(0),
      m_Type(CISTypeMachine),
      m_DBFile(nullptr),
      m_MapFile(nullptr),
      m_Section(nullptr) {
  const long length = cslib::port::ReadableStrlen(section);
  const bool usable = length >= 1 && length <= kMaxSectionName;
  result = CISOk;
  m_Signature = kStoreSignature;
  m_Section = Duplicate(usable ? section : kDefaultSection);
  const bool setUp = m_CISInitDB(type, fileName) != 0;
  if (!usable || !setUp || !m_Section) result = CISErrFailed;
  if (!setUp || !m_Section) {
    // A store without its files or its section name has nothing to work on.
    ReleaseStrings(m_Section, m_DBFile, m_MapFile);
    m_Signature = 0;
  }
}

CrossInstanceStore::CrossInstanceStore(const CrossInstanceStore& other)
    : m_Signature(0),
      m_Type(CISTypeMachine),
      m_DBFile(nullptr),
      m_MapFile(nullptr),
      m_Section(nullptr) {
  m_CopyCIS(other);
}

CrossInstanceStore& CrossInstanceStore::operator=(const CrossInstanceStore& other) {
  if (this != &other) m_CopyCIS(other);
  return *this;
}

CrossInstanceStore::~CrossInstanceStore() {
  if (m_Signature != 0) ReleaseStrings(m_Section, m_DBFile, m_MapFile);
  m_Section = m_DBFile = m_MapFile = nullptr;
  m_Type = CISTypeMachine;
  m_Signature = 0;
}

void CrossInstanceStore::m_CopyCIS(const CrossInstanceStore& source) {
  if (m_Signature == kStoreSignature) ReleaseStrings(m_Section, m_DBFile, m_MapFile);
  m_Section = m_DBFile = m_MapFile = nullptr;
  m_Type = CISTypeMachine;
  m_Signature = 0;
  if (source.m_Signature != kStoreSignature) return;

  m_Signature = kStoreSignature;
  m_Section = Duplicate(source.m_Section);
  m_DBFile = FileBlock(source.m_DBFile, source.m_MapFile, NextText(source.m_MapFile));
  m_MapFile = m_DBFile ? m_DBFile + std::strlen(m_DBFile) + 1 : nullptr;
  m_Type = source.m_Type;
  if (!m_Section || !m_DBFile || !m_MapFile) {
    ReleaseStrings(m_Section, m_DBFile, m_MapFile);
    m_Type = CISTypeMachine;
    m_Signature = 0;
  }
}

int CrossInstanceStore::m_CISInitDB(CISType type, const char* fileName) {
  if (cslib::port::ReadableStrlen(fileName) < 0) return 0;
  m_Type = type;

  // Paths are composed in the heap: without memory the store has no files to work on.
  // The Windows directory is read once: every path of the store is settled here, so
  // its database and its section map never part ways.
  try {
    const cslib::cis::StoreFiles files =
        cslib::cis::FilesOf(type, fileName, CSGetOSVersion());
    m_DBFile = FileBlock(files.database, files.map, files.opened);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  m_MapFile = m_DBFile ? m_DBFile + std::strlen(m_DBFile) + 1 : nullptr;
  // The files are not touched: a delete of the empty key name there could only ever
  // remove a line someone wrote by hand, and a store reads and writes them when asked.
  return m_DBFile ? 1 : 0;
}

const char* CrossInstanceStore::m_ProfileFile() const {
  return m_MapFile ? NextText(m_MapFile) : nullptr;
}

void CrossInstanceStore::CISLocate(const char* section, const char* key, const char* dbPath,
                                   char* scratch, char* notice) {
  const std::size_t room = std::strlen(dbPath) + 1;
  MapSection mapSection;
  const bool mapped = MapSectionName(section, mapSection);
  const Location found = FindLocation(cslib::port::ProfileView(m_MapFile), section,
                                      mapped ? &mapSection : nullptr, key, scratch, room);
  if (found == Location::kFound) NoticeMismatch(scratch, key, dbPath, notice);
  // A read records its key even when the map cannot be written: reading goes on.
  if (found == Location::kMissing)
    Record(m_MapFile, mapSection, key, dbPath, scratch, room, notice);
}

void CrossInstanceStore::CISUnMap(const char* section, const char* key) {
  MapSection mapSection;
  if (!key || !*key || !MapSectionName(section, mapSection)) return;
  cslib::port::ProfileDeleteKey(m_MapFile, mapSection, key);
}

void CrossInstanceStore::CISUnMapSection(const char* section) {
  MapSection mapSection;
  if (!MapSectionName(section, mapSection)) return;
  cslib::port::ProfileDeleteSection(m_MapFile, mapSection);
}

int CrossInstanceStore::m_CISWriteDB(const char* section, const char* key, const char* value) {
  const cslib::port::ProfileCallScope oneCheck;  // database and map: one change check
  // The map is looked at first (for the mismatch notice) but written only once the
  // value is: a write that fails leaves the map as it was, a delete records nothing,
  // and a map that cannot be written fails the call.
  const Scratch scratch(m_DBFile);
  char notice[kNoticeSize];
  MapSection mapSection;
  const bool mapped = MapSectionName(section, mapSection);
  Location found = Location::kUnmapped;
  if (scratch.get()) {
    found = FindLocation(cslib::port::ProfileView(m_MapFile), section,
                         mapped ? &mapSection : nullptr, key, scratch.get(), scratch.room());
    if (found == Location::kFound) NoticeMismatch(scratch.get(), key, m_DBFile, notice);
  }
  if (value) {
    if (!cslib::port::ProfileWriteValue(m_ProfileFile(), section, key, value)) return 0;
    if (found != Location::kMissing) return 1;
    return Record(m_MapFile, mapSection, key, m_DBFile, scratch.get(), scratch.room(), notice) ? 1
                                                                                               : 0;
  }
  if (!cslib::port::ProfileDeleteKey(m_ProfileFile(), section, key)) return 0;
  if (!key || !*key || !mapped) return 1;
  return cslib::port::ProfileDeleteKey(m_MapFile, mapSection, key) ? 1 : 0;
}

int CrossInstanceStore::m_CISDeleteDBEntry(const char* section, const char* key) {
  return m_CISWriteDB(section, key, nullptr);
}

int CrossInstanceStore::m_CISDeleteDBSection(const char* section) {
  const cslib::port::ProfileCallScope oneCheck;  // database and map: one change check
  // The map goes only with the section, so a failed delete leaves both as they were.
  if (!cslib::port::ProfileDeleteSection(m_ProfileFile(), section)) return 0;
  MapSection mapSection;
  if (!MapSectionName(section, mapSection)) return 1;
  return cslib::port::ProfileDeleteSection(m_MapFile, mapSection) ? 1 : 0;
}

int CrossInstanceStore::m_CISReadDB(const char* section, const char* key, char* buffer,
                                    unsigned short size) {
  const cslib::port::ProfileCallScope oneCheck;  // database and map: one change check
  if (const Scratch scratch(m_DBFile); scratch.get()) {
    char notice[kNoticeSize];
    CISLocate(section, key, m_DBFile, scratch.get(), notice);
  }
  // A file that could not be read is no missing entry: the caller must not store over
  // a value it could not see.
  const cslib::port::ProfileView view(m_ProfileFile());
  if (!view.ok()) return view.no_memory() ? kReadNoMemory : kReadFailed;
  return static_cast<int>(view.ReadValue(section, key, "", buffer, size));
}

unsigned long CrossInstanceStore::m_CISSizeDB(const char* section, const char* key) {
  const cslib::port::ProfileCallScope oneCheck;  // database and map: one change check
  if (const Scratch scratch(m_DBFile); scratch.get()) {
    char notice[kNoticeSize];
    CISLocate(section, key, m_DBFile, scratch.get(), notice);
  }
  return static_cast<unsigned long>(
      cslib::port::ProfileView(m_ProfileFile()).Value(section, key).size());
}

int CrossInstanceStore::m_CISReadSection(const char* section, char* buffer, unsigned short size) {
  return static_cast<int>(cslib::port::ProfileReadKeys(m_ProfileFile(), section, "", buffer, size));
}

CISErr CrossInstanceStore::StoreStr(const char* key, const char* value) {
  const long keyLength = cslib::port::ReadableStrlen(key);
  if (keyLength < 0 || cslib::port::ReadableStrlen(value) < 0 || m_Signature != kStoreSignature)
    return CISErrInvalid;
  if (keyLength < 1 || keyLength > kMaxKey) return CISErrFailed;
  // Refused before the section map is touched, so nothing at all is written.
  if (!cslib::port::IsProfileEntryWritable(m_Section, key, value)) return CISErrFailed;
  return m_CISWriteDB(m_Section, key, value) ? CISOk : CISErrFailed;
}

CISErr CrossInstanceStore::RetrieveStr(const char* key, char* buffer, unsigned short size) {
  return RetrieveOrStoreStr(key, buffer, size, nullptr);
}

CISErr CrossInstanceStore::RetrieveOrStoreStr(const char* key, char* buffer, unsigned short size,
                                              const char* defaultValue) {
  const cslib::port::ProfileCallScope oneCheck;
  const long keyLength = cslib::port::ReadableStrlen(key);
  if (keyLength < 0 || !CSIsValidWritePtr(buffer, size) || m_Signature != kStoreSignature)
    return CISErrInvalid;
  if (keyLength > kMaxKey || size == 0) {
    if (size > 0) buffer[0] = '\0';
    return CISErrNotFound;
  }
  const int got = m_CISReadDB(m_Section, key, buffer, size);
  if (got > 0) return CISOk;
  buffer[0] = '\0';
  if (got == kReadNoMemory) return CISErrNoMemory;
  if (got < 0) return CISErrFailed;
  if (!defaultValue) return CISErrNotFound;
  const long defaultLength = cslib::port::ReadableStrlen(defaultValue);
  if (defaultLength < 0) return CISErrInvalid;
  if (keyLength < 1 || !cslib::port::IsProfileEntryWritable(m_Section, key, defaultValue))
    return CISErrFailed;
  const std::string_view fallback(defaultValue, static_cast<std::size_t>(defaultLength));
  // The default goes in only if the entry is still missing under the file's lock; a
  // value another writer stored since the read above wins and is what the caller gets.
  // The read has already recorded the key in the section map.
  std::string held;
  try {
    if (!cslib::port::ProfileAddValue(m_ProfileFile(), m_Section, key, fallback, &held))
      return CISErrFailed;
  } catch (const std::bad_alloc&) {
    return CISErrNoMemory;
  }
  const std::size_t n = cslib::port::ini::CopyValue(held, buffer, size);
  if (held != fallback) return CISOk;  // read, not stored: a cut read is no failure
  return n < held.size() ? CISErrTruncated : CISOk;
}
