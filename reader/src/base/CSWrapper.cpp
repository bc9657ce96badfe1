/*
 * Forwards locking to the critical section cs, which lives exactly as long as its object.
 */
#include "CSWrapper.h"

CSWrapper::CSWrapper() { InitializeCriticalSection(&cs); }

CSWrapper::~CSWrapper() { DeleteCriticalSection(&cs); }

void CSWrapper::Lock() { EnterCriticalSection(&cs); }

void CSWrapper::Unlock() { LeaveCriticalSection(&cs); }
