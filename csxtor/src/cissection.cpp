// CrossInstanceStore section operations: counting the own section's entries, numbered
// entries, deleting any section and moving one section's entries to another (a printer
// whose port changes takes its settings along). A move is decided and done in one write
// of the database under its lock, so it carries every entry or changes nothing, and no
// entry another process stores meanwhile is lost.
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cslib/blocks.h"
#include "cslib/frame.h"
#include "cslib/store.h"
#include "cslib/text.h"
#include "csxtor/src/cislimits.h"
#include "csxtor/src/cismap.h"
#include "port/common/ini.h"
#include "port/memprobe.h"
#include "port/profile.h"

using cslib::cis::kMaxDeletedSection;
using cslib::cis::kStoreSignature;
using cslib::cis::MapSection;
using cslib::cis::MapSectionName;
using cslib::cis::NoticeMismatches;

namespace {

constexpr unsigned long kWorkingBlockSize = 4096;
// Key lists are read with a 16-bit size: a list needing more cannot be read whole.
constexpr unsigned long kLargestKeyList = 0xFFFF;

// Whether two section names address the same section of an INI file: the files match
// names without regard to ASCII case or to blanks around them.
bool SameSection(const char* a, const char* b) {
  namespace ini = cslib::port::ini;
  return ini::NameEqual{}(ini::Trim(a), ini::Trim(b));
}

}  // namespace

CISErr CrossInstanceStore::FindStringEnum(const char* prefix, unsigned short number, char* buffer,
                                          unsigned short size) {
  const long prefixLength = cslib::port::ReadableStrlen(prefix);
  if (prefixLength < 0 || !CSIsValidWritePtr(buffer, size) || m_Signature != kStoreSignature)
    return CISErrInvalid;
  // The prefix, up to five digits and the terminator.
  char* key = new (std::nothrow) char[static_cast<std::size_t>(prefixLength) + 6];
  if (!key) return CISErrNoMemory;
  std::memcpy(key, prefix, static_cast<std::size_t>(prefixLength));
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number = static_cast<unsigned short>(number / 10);
  } while (number != 0);
  char* end = key + prefixLength;
  while (n > 0) *end++ = digits[--n];
  *end = '\0';
  const CISErr result = RetrieveStr(key, buffer, size);
  delete[] key;
  return result;
}

CISErr CrossInstanceStore::DeleteSection(const char* section) {
  const long length = cslib::port::ReadableStrlen(section);
  if (length < 0 || m_Signature != kStoreSignature) return CISErrInvalid;
  if (length > kMaxDeletedSection) return CISErrSection;
  return m_CISDeleteDBSection(section) ? CISOk : CISErrSection;
}

CISErr CrossInstanceStore::MoveSection(const char* source, const char* target) {
  const long sourceLength = cslib::port::ReadableStrlen(source);
  const long targetLength = cslib::port::ReadableStrlen(target);
  if (sourceLength < 0 || targetLength < 0 || m_Signature != kStoreSignature) return CISErrInvalid;
  // Refused before anything is written: a section the move made must stay one that can
  // be moved and deleted again.
  if (sourceLength > kMaxDeletedSection || targetLength > kMaxDeletedSection) return CISErrSection;
  // Copying a section onto itself and then deleting the source would lose it.
  if (CSiStrcmpi(source, target) == 0 || SameSection(source, target)) return CISOk;
  return m_CISCopyDBSection(source, target);
}

CISErr CrossInstanceStore::m_CISReadKeyList(const char* section, CSMemBlock& block, char** list,
                                            unsigned short* size) {
  for (;;) {
    const unsigned long blockSize = block.GetSize();
    char* data = reinterpret_cast<char*>(block.Lock());
    if (!data) {
      block.Unlock();
      return CISErrNoMemory;
    }
    const int got = m_CISReadSection(section, data, static_cast<unsigned short>(blockSize));
    if (got <= 0) {
      block.Unlock();
      return CISErrFailed;
    }
    // A list that fills the block to its last two bytes may have been cut.
    if (static_cast<unsigned long>(got) < blockSize - 2) {
      *list = data;
      *size = static_cast<unsigned short>(blockSize);
      return CISOk;
    }
    block.Unlock();
    if (blockSize >= kLargestKeyList) return CISErrFailed;
    const unsigned long larger = 2 * blockSize < kLargestKeyList ? 2 * blockSize : kLargestKeyList;
    if (block.ReAllocate(larger, 0) != 0) return CISErrNoMemory;
  }
}

CISErr CrossInstanceStore::m_CISCopyDBSection(const char* source, const char* target) {
  const cslib::port::ProfileCallScope oneCheck;  // database and map: one change check
  try {
    MapSection sourceMap, targetMap;
    const bool sourceMapped = MapSectionName(source, sourceMap);
    const bool targetMapped = MapSectionName(target, targetMap);
    // The target's records are made first, from the keys the source holds now, and the
    // source's records go only once the entries have moved. At every instant, a process
    // killed or the power lost included, each entry of the database has its record: a
    // move that fails has changed nothing but records of where keys of this database
    // would be. A key stored into the source meanwhile is recorded at its first use, as
    // any key.
    if (targetMapped) {
      const cslib::port::ProfileView view(m_ProfileFile());
      if (!view.ok()) return view.no_memory() ? CISErrNoMemory : CISErrFailed;
      std::vector<std::string> present;
      for (std::string_view key : view.KeyNames(source))
        if (!view.Value(source, key).empty()) present.emplace_back(key);
      NoticeMismatches(m_MapFile, target, targetMap, present, m_DBFile);
      if (!cslib::port::ProfileAddKeys(m_MapFile, targetMap, present, m_DBFile, ""))
        return CISErrFailed;
    }
    std::vector<std::string> keys;
    if (cslib::port::ProfileMoveSection(m_ProfileFile(), source, target, &keys) !=
        cslib::port::SectionMove::kMoved)
      return CISErrFailed;
    // The entries are moved: a source map left behind only describes keys that are gone
    // (csctl map clear removes such records), so it cannot turn the move into a failure.
    if (sourceMapped) cslib::port::ProfileDeleteSection(m_MapFile, sourceMap);
  } catch (const std::bad_alloc&) {
    return CISErrNoMemory;
  }
  return CISOk;
}

CISErr CrossInstanceStore::NumSectionEntries(const char* list, unsigned short size,
                                             unsigned short* count) {
  if (!CSIsValidReadPtr(list, size) || !CSIsValidWritePtr(count, sizeof *count) ||
      m_Signature != kStoreSignature)
    return CISErrInvalid;
  unsigned short names = 0;
  std::size_t at = 0;
  while (at < size) {
    if (list[at] == '\0') {
      *count = names;
      return CISOk;
    }
    const void* end = std::memchr(list + at, '\0', size - at);
    if (!end) break;
    const std::size_t next = static_cast<std::size_t>(static_cast<const char*>(end) - list) + 1;
    if (next >= size) break;
    ++names;
    at = next;
  }
  *count = names;
  return CISErrTruncated;
}

unsigned short CrossInstanceStore::QuerySection() {
  CSMemBlock block(kWorkingBlockSize, 0);
  if (block.GetSize() == 0 || m_Signature != kStoreSignature) return 0;
  // The key-list read locks the block itself; a block that cannot be locked gives 0.
  char* list = nullptr;
  unsigned short listSize = 0;
  if (m_CISReadKeyList(m_Section, block, &list, &listSize) != CISOk) return 0;
  unsigned short names = 0;
  if (NumSectionEntries(list, listSize, &names) != CISOk) names = 0;
  block.Unlock();
  return names;
}
