// CSWrapper: the engine's mutual-exclusion lock, a Win32 critical section.
//
// The lock is recursive for its owning thread: a thread that holds it may
// lock it again and must unlock it as often. The download manager keeps one,
// MultiTaskDown::ccs, for the turns of its tasks.
#ifndef TARNEL_CSWRAPPER_H
#define TARNEL_CSWRAPPER_H

#include "tarnelreader_export.h"
#include "winport.h"

class TARNELREADER_API CSWrapper {
 public:
  CSWrapper();           // initialises the critical section
  virtual ~CSWrapper();  // deletes it; REQUIRES: not held
  CSWrapper(const CSWrapper&) = delete;
  CSWrapper& operator=(const CSWrapper&) = delete;

  void Lock();    // blocks while another thread holds the lock
  void Unlock();  // REQUIRES: held by the calling thread

 private:
  CRITICAL_SECTION cs;
};

#endif  // TARNEL_CSWRAPPER_H
