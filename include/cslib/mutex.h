// The named mutex: one lock that every process reaches by name ("SHRMUT_" and the
// name). Ownership belongs to a thread, which may acquire it again; it is free for
// others after as many releases as acquisitions. The library's one cross-process lock.
#ifndef CSLIB_MUTEX_H
#define CSLIB_MUTEX_H

#include "cslib/export.h"

// Results of CSMutex (0 is success).
enum CSMutexErr {
  CSMutexErrSystem = -2821,  // no mutex, the wait failed or was abandoned (its owner
                             // died holding it), or not the owner: one code for all
  CSMutexErrHeld = -2822,    // this object still holds acquisitions
  CSMutexStillHeld = 2823    // released once; this object still holds the mutex
};

class CSLIB_API CSMutex {
 public:
  // Opens the mutex of that name, creating it if no process holds it. A failure (no
  // name, a name over 120 characters, a system failure) is not reported here: every
  // later Aquire and Release then returns -2821.
  explicit CSMutex(const char* name);
  // A copy is a separate holder of the same mutex: it opens its own handle and holds
  // no acquisitions of the original. So is the object as a forked child inherits it:
  // the parent's acquisitions stay the parent's.
  CSMutex(const CSMutex& other);
  CSMutex& operator=(const CSMutex& other);

  // Waits without limit. 0: acquired, one more acquisition on this object. -2821: not
  // acquired, for a system failure and also when the previous owner died holding it
  // (abandoned: the mutex is left free and sound, and a new Aquire takes it). The code
  // does not tell the two apart: call Aquire once more; a second -2821 is a failure.
  // What the dead owner guarded may be half changed.
  virtual long Aquire();
  // 0: this object no longer holds the mutex; 2823: acquisitions remain; -2821: this
  // object holds none, or the calling thread does not own the mutex. Acquisitions of a
  // thread that ended holding the mutex count as given back.
  virtual long Release();
  // Gives back what this object still holds when the calling thread owns it, then
  // closes the handle. Should acquisitions remain (another thread owns them), the
  // handle stays open so that the owner can still release. Virtual, after the two
  // operations above. Never throws.
  virtual ~CSMutex();

 protected:
  unsigned long fAquireCount;  // acquisitions this object holds
  void* fMutex;                // the system mutex, or null

 private:
  long CreateTheMutex(const char* name) noexcept;
  long DeleteTheMutex() noexcept;  // -2822 while acquisitions remain
  long AquireTheMutex() noexcept;
  long ReleaseTheMutex() noexcept;

  friend class CSSharedMemBlock;  // asks whether its lock was set up
};

#endif  // CSLIB_MUTEX_H
