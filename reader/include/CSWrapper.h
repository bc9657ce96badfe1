// CSWrapper: the engine's mutual-exclusion lock, a Win32 critical section.
//
// The lock is recursive for its owning thread: a thread that holds it may
// lock it again and must unlock it as often. The download manager keeps one,
// MultiTaskDown::ccs, for the turns of its tasks.
#ifndef TARNEL_CSWRAPPER_H
#define TARNEL_CSWRAPPER_H

#include "tarnelreader_export.h"
#include "winport.h"

// For clang's thread-safety analysis the lock is a capability that Lock takes
// and Unlock lets go of (the engine's own annotations are in its
// base/thread_annotations.h); other compilers see nothing.
#if defined(__clang__)
#define TARNEL_CSWRAPPER_ANNOTATION(x) __attribute__((x))
#else
#define TARNEL_CSWRAPPER_ANNOTATION(x)
#endif

class TARNELREADER_API TARNEL_CSWRAPPER_ANNOTATION(capability("mutex")) CSWrapper {
 public:
  CSWrapper();           // initialises the critical section
  virtual ~CSWrapper();  // deletes it; REQUIRES: not held
  CSWrapper(const CSWrapper&) = delete;
  CSWrapper& operator=(const CSWrapper&) = delete;

  // Blocks while another thread holds the lock.
  void Lock() TARNEL_CSWRAPPER_ANNOTATION(acquire_capability());
  // REQUIRES: held by the calling thread.
  void Unlock() TARNEL_CSWRAPPER_ANNOTATION(release_capability());

 private:
  CRITICAL_SECTION cs;
};

#undef TARNEL_CSWRAPPER_ANNOTATION

#endif  // TARNEL_CSWRAPPER_H
