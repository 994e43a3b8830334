#include "command/client.h"

#include "assist/flagset.h"
#include "assist/log.h"
#include "assist/text.h"
#include "command/config.h"
#include "command/misc.h"

namespace command {

namespace {

int intSetting(const std::string& key, int fallback) {
  auto v = assist::ParseDecimal(configGet(key));
  if (!v.ok() || *v > INT32_MAX || *v < INT32_MIN) return fallback;
  return static_cast<int>(*v);
}

int64_t sizeSetting(const std::string& key, int64_t fallback) {
  const auto v = assist::TranslateToInt64(configGet(key));
  if (!v.ok() || v.value <= 0) return fallback;
  return v.value;
}

}  // namespace

bool initClientAndLog(bool /*autoChooseSecurityProvider*/) {
  const std::string utilLogPath = configGet("utilLogPath");
  if (!utilLogPath.empty()) {
    const int backups = intSetting("utilLogBackups", 10);
    const int64_t size = sizeSetting("utilMaxLogSize", 31457280);
    if (Error err = assist::initLog(utilLogPath, size, backups, transLogLevel(configGet("utilLogLevel")), 50)) {
      printError(err);
    }
  }
  return true;
}

void doClean() { assist::closeLog(); }

}  // namespace command
