// The library log of the v2 line. It lives in the HTTP core (wire/log.h),
// because the attempt loop and the metadata credentials write to it unless a
// line binds its own; these are its names in this line, as zekv3/log.h names
// the v3 log.
//
//   zek::doLog(zek::LEVEL_WARN, "Redirect request to %s", location);
#pragma once

#include "wire/log.h"

namespace zek {

using wire::Level;
using wire::LEVEL_DEBUG;
using wire::LEVEL_ERROR;
using wire::LEVEL_INFO;
using wire::LEVEL_OFF;
using wire::LEVEL_WARN;

using wire::CloseLog;
using wire::InitLogWithCacheCnt;

using wire::isDebugLogEnabled;
using wire::isErrorLogEnabled;
using wire::isInfoLogEnabled;
using wire::isWarnLogEnabled;

using wire::doLog;

}  // namespace zek
