// The lock of the task turns, constructed when the library is loaded.
#include "MultiTaskDown.h"

CSWrapper MultiTaskDown::ccs;
