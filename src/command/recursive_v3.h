// The v3 line's twins of the recursion helpers are members of Recursion
// (recursive.h); their implementation is recursive_v3.cpp.
#pragma once

#include "command/recursive.h"
