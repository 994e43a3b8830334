// Moved to the engine; kept so that callers need not change.
#pragma once

#include "command/transfer/transfer.h"
#include "engine/checkpoint.h"
#include "engine/engine_util.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/upload_requests.h"
