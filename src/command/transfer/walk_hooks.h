// The callbacks a listing walk (walk.h) needs of a command's recursion and
// of a transfer command's core.
#pragma once

#include <string>

#include "assist/timeutil.h"
#include "engine/walk.h"

namespace command {

class Recursion;
class TransferCore;

// The command's abort flag, filters, questions, listing-error log and end
// metrics (since `start`); no `refuse`: listed keys outside the prefix go to
// the walk's mapper.
engine::WalkHooks recursiveWalkHooks(Recursion& cmd, assist::TimePoint start);
// The same, and listed keys outside the prefix are refused as failed items
// of `bucket`.
engine::WalkHooks commandWalkHooks(TransferCore& cmd, const std::string& bucket, assist::TimePoint start);

}  // namespace command
