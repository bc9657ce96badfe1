// The lock of the task turns, constructed when the library is loaded.
#include "CSWrapper.h"
#include "MultiTaskDown.h"

CSWrapper MultiTaskDown::ccs;
