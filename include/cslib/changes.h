// Change watches: a program learns that another one (or itself, or an editor) changed
// settings it shows. CISStoreWatch watches a store's section, one key of it, or a whole
// profile file; CISRegWatch a registry key, alone or with its subtree. A watch gives a
// descriptor (POSIX) or a handle (Windows) for the caller's own event loop and a
// blocking wait; after it fires, Changes() says what differs from what the watch last
// reported, with the new values. Nothing is ever missed: a change made while the caller
// handles a report is in the next one. Several changes may come as one report holding
// the latest state; a write that changed nothing is not reported. The library starts no
// thread. Where the system's notification cannot serve (its watch limit is reached, or
// the file system is not local) the watch looks at a fixed interval (Interval()).
#ifndef CSLIB_CHANGES_H
#define CSLIB_CHANGES_H

#include "cslib/export.h"
#include "cslib/registry.h"
#include "cslib/store.h"

// What happened to one entry, key or value.
enum CISChangeKind {
  CISChangeAdded = 1,    // it was not there at the last report
  CISChangeChanged = 2,  // its value (or type) differs from the last report
  CISChangeRemoved = 3   // it is gone
};

// Watch time-outs, in milliseconds: no limit.
#define CIS_WAIT_FOREVER 0xFFFFFFFFUL

// A watch on entries of an INI database. Results are CISErr values. Not copyable; one
// thread at a time uses a watch.
class CSLIB_API CISStoreWatch {
 public:
  // Watches the database `type` and `fileName` choose, as CrossInstanceStore does
  // (CISTypeNamedFile with a profile file's name watches that file): the section named
  // (null: every section) and in it the key named (null: every key; ignored without a
  // section). The state at construction is the first one reported against. *result
  // gets CISOk, CISErrInvalid for an unreadable argument or a section over 193
  // characters, CISErrNoMemory, or CISErrFailed when the file cannot be read or no
  // descriptor can be had; the watch is then unusable (every call gives that result).
  CISStoreWatch(CISErr* result, CISType type, const char* fileName, const char* section,
                const char* key);
  ~CISStoreWatch();
  CISStoreWatch(const CISStoreWatch&) = delete;
  CISStoreWatch& operator=(const CISStoreWatch&) = delete;

  // For the caller's event loop: a descriptor that polls readable (POSIX; -1 on
  // Windows or for an unusable watch) and a handle that is signalled (Windows; null
  // on POSIX) when there may be changes. After it fires, call Changes(): it also
  // re-arms. Valid while the watch lives. On Windows a watch whose notification
  // cannot be re-armed falls back to the interval and WaitHandle() then gives another
  // handle (the old one stays signalled): ask for it again after each Changes().
  int Descriptor() const;
  void* WaitHandle() const;

  // Waits until there are changes to report (CISOk; Changes() then gives them) or
  // timeoutMs milliseconds have passed (CISErrNotFound; CIS_WAIT_FOREVER: no limit,
  // 0: only looks). A signal the caller handles ends the wait early with
  // CISErrNotFound, so a program can stop on it. CISErrFailed (CISErrNoMemory) when
  // the file cannot be read. While nothing changes, the wait is the watch's only
  // system call.
  CISErr Wait(unsigned long timeoutMs);

  // Compares the file with the state last reported and makes the differences the
  // current report (*count of them, possibly 0), which becomes the state reported
  // against next. CISErrFailed when the file cannot be read (the report then is empty
  // and the state kept), CISErrNoMemory.
  CISErr Changes(unsigned long* count);

  // Entry `index` (from 0) of the current report: entries added or changed, then those
  // removed, each in the order of their upper-cased section and key names.
  // Pointers stay valid until the next Changes() or the watch's end; *value is null
  // for a removed entry. Any pointer argument may be null. CISErrNotFound past the end.
  CISErr Change(unsigned long index, CISChangeKind* kind, const char** section, const char** key,
                const char** value) const;

  // How many reports with at least one change were made; only grows.
  unsigned long Generation() const;
  // 0 while the system's notification serves the watch; else the interval, in
  // milliseconds, at which it looks.
  unsigned long Interval() const;

 private:
  struct State;
  State* m_State;
  CISErr m_Result;
};

// What a registry watch reports.
enum CISRegWatchFilter {
  CISRegWatchValues = 1,   // values written or deleted
  CISRegWatchSubkeys = 2,  // subkeys added or removed
  CISRegWatchAll = 3
};

// A watch on a registry key. Results are CISRegErr values. Not copyable; one thread at
// a time uses a watch.
class CSLIB_API CISRegWatch {
 public:
  // Watches the key that root and keyList name (as CISReg::SelectSection takes them;
  // the list is read once, here) and, with subtree nonzero, every key below it. The key
  // need not exist: its coming is reported as its values and subkeys appearing.
  // *result (when writable) gets CISRegOk, CISRegErrUnknownRoot, CISRegErrBadKeyList,
  // CISRegErrBadArg, CISRegErrNoMemory or CISRegErrFailed (the registry cannot be read,
  // or no descriptor can be had); the watch is then unusable.
  CISRegWatch(CISRegErr* result, const char* root, const CISStringList* keyList, int subtree,
              CISRegWatchFilter filter);
  ~CISRegWatch();
  CISRegWatch(const CISRegWatch&) = delete;
  CISRegWatch& operator=(const CISRegWatch&) = delete;

  // As CISStoreWatch's.
  int Descriptor() const;
  void* WaitHandle() const;
  // As CISStoreWatch::Wait; CISRegErrNotFound when the time is up, CISRegErrFailed
  // when the registry cannot be read.
  CISRegErr Wait(unsigned long timeoutMs);
  // As CISStoreWatch::Changes; CISRegErrFailed when the registry cannot be read.
  CISRegErr Changes(unsigned long* count);

  // Entry `index` of the current report. *key is the path of the key concerned, below
  // the root ("Software\\Maker\\Driver"). A value: *name its name ("" for the unnamed
  // value), *subkey null, *type and *data/*size its new type and bytes (null data and
  // size 0 when removed). A subkey added or removed: *name null, *subkey its name.
  // Keys in the order of their paths, values and subkeys in name order. Pointers stay
  // valid until the next Changes(). Any pointer argument may be null.
  // CISRegErrNotFound past the end.
  CISRegErr Change(unsigned long index, CISChangeKind* kind, const char** key, const char** name,
                   const char** subkey, unsigned long* type, const void** data,
                   unsigned long* size) const;

  // As CISStoreWatch's: how many reports with at least one change were made.
  unsigned long Generation() const;
  // As CISStoreWatch's: 0 while the system's notification serves the watch; else the
  // interval, in milliseconds, at which it looks.
  unsigned long Interval() const;

 private:
  struct State;
  State* m_State;
  CISRegErr m_Result;
};

#endif  // CSLIB_CHANGES_H
