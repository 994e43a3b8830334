// Moved to the engine; kept so that callers need not change.
#pragma once

#include "engine/parts.h"
