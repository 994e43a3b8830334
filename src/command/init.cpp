#include "command/init.h"

#include <execinfo.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "assist/exit.h"
#include "assist/files.h"
#include "assist/log.h"
#include "assist/shutdown.h"
#include "assist/strings.h"
#include "command/abort.h"
#include "command/archive_logs.h"
#include "command/bucketpolicy.h"
#include "command/cat.h"
#include "command/chattri.h"
#include "command/clear.h"
#include "command/client.h"
#include "command/config.h"
#include "command/feature_download.h"
#include "command/features/command_list.h"
#include "command/features/features.h"
#include "command/help.h"
#include "command/i18n/i18n.h"
#include "command/ls.h"
#include "command/mb.h"
#include "command/misc.h"
#include "command/mkdir.h"
#include "command/mv.h"
#include "command/restore.h"
#include "command/rm.h"
#include "command/share.h"
#include "command/sign.h"
#include "command/stat.h"
#include "command/transfer_front.h"
#include "command/update.h"
#include "encrypt/aes.h"
#include "progress/bar.h"

namespace command {

using assist::Error;
using assist::InitializingError;
using assist::InterruptedError;
using assist::InvalidArgsError;

const std::map<std::string, std::pair<CommandConstructor, CommandConstructor>>& registry() {
  // One statement per command, not one brace list: a constructor whose
  // header is not included above stops the build with its name alone
  // ("'initName' was not declared in this scope"), not with a page about
  // the list.
  static const auto kRegistry = [] {
    std::map<std::string, std::pair<CommandConstructor, CommandConstructor>> entries;
#define ZEK_COMMAND_ENTRY(key, older, v3) \
  entries.emplace(key, std::make_pair(CommandConstructor(older), CommandConstructor(v3)));
    ZEK_COMMANDS(ZEK_COMMAND_ENTRY)
#undef ZEK_COMMAND_ENTRY
    return entries;
  }();
  return kRegistry;
}

void initCommands() {
  const auto& table = FeatureTable();
  const bool newVersion = useNewVersion();
  if (!IsZav()) removeAutoChooseSecurityProviderKey();

  auto set = std::make_shared<CommandSet>();
  for (const auto& [key, feature] : table.Features) {
    if (!feature.Enabled) continue;
    auto entry = registry().find(key);
    if (entry == registry().end()) continue;
    const CommandConstructor& make = newVersion ? entry->second.second : entry->second.first;
    if (auto cmd = make ? make() : nullptr) set->commands[cmd->getKey()] = cmd;
  }
  // The map is ordered by key, so both lists come out in ascending byte order.
  for (const auto& [key, cmd] : set->commands) {
    (cmd->getAdditional() ? set->other : set->basic).push_back(cmd);
  }
  publishCommandSet(std::move(set));
}

Error runCommand(const std::vector<std::string>& args, const std::function<void(Command&)>& hook) {
  const auto set = commandSet();
  auto it = set->commands.find(args.at(0));
  if (it == set->commands.end()) {
    printf("Error: No such command: \"%s\", please try \"help\" for more information!", args[0]);
    return InvalidArgsError;
  }
  if (hook) hook(*it->second);
  return it->second->parse(std::vector<std::string>(args.begin() + 1, args.end()));
}

std::string maskCommandLine(const std::vector<std::string>& args) {
  std::string line = assist::Join(args, " ") + " ";
  static const std::vector<std::pair<std::unique_ptr<RE2>, std::string>> kMasks = [] {
    std::vector<std::pair<std::unique_ptr<RE2>, std::string>> masks;
    // Byte-wise matching: a value that is not valid UTF-8 is masked as well.
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    for (const char* option : {"i", "k", "t", "token", "ac"}) {
      const std::string o = option;
      masks.emplace_back(std::make_unique<RE2>("-" + o + "=.*?\\s+", options), "-" + o + "=xxx ");
      masks.emplace_back(std::make_unique<RE2>("-" + o + "\\s+.*?\\s+", options), "-" + o + " xxx ");
    }
    return masks;
  }();
  for (const auto& [pattern, replacement] : kMasks) RE2::GlobalReplace(&line, *pattern, replacement);
  return line;
}

// ---------------------------------------------------------------------------
// Ending: the run's error goes to the exit routine after one clean-up.

namespace {

std::atomic<int32_t> gExitFlag{0};
std::atomic<bool> gInterrupted{false};
std::mutex gCleanMutex;
std::condition_variable gCleanDone;
bool gCleaned = false;
int gSignalPipe[2] = {-1, -1};

// Runs the clean-up when this caller wins the exit flag; otherwise waits until
// the winner has finished it.
void cleanOnce(bool interrupt) {
  int32_t expected = 0;
  if (gExitFlag.compare_exchange_strong(expected, 1)) {
    if (interrupt) assist::RunInterruptSteps();
    doClean();
    std::lock_guard<std::mutex> lock(gCleanMutex);
    gCleaned = true;
    gCleanDone.notify_all();
    return;
  }
  std::unique_lock<std::mutex> lock(gCleanMutex);
  gCleanDone.wait(lock, [] { return gCleaned; });
}

void onInterrupt(int) {
  const char byte = 1;
  // Async-signal-safe: only hand the signal to the watcher thread.
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

void startSignalWatcher(Command& cmd) {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  const TaskRecorder* recorder = cmd.recorder();
  std::thread([recorder] {
    char byte;
    while (::read(gSignalPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    gInterrupted = true;
    if (recorder) recorder->printTaskId();
    cleanOnce(true);
    assist::CheckErrorAndExit(InterruptedError);
  }).detach();
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(symbols ? symbols[i] : "?") + "\n";
  std::free(symbols);
  return out;
}

[[noreturn]] void endRun(const Error& runError) {
  cleanOnce(false);
  // An interrupt that arrived meanwhile decides the exit code.
  if (gInterrupted) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  assist::CheckErrorAndExit(runError);
}

}  // namespace

void Run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  removeTempUpdateFile();
  // Temporary copies of the configuration file and staged key components go
  // with an interrupt; what a killed run left is removed below.
  assist::AddInterruptStep(assist::RemoveOwnTemporaries);

  Error startError = openConfigStore();
  if (!startError) startError = InitConfigFile(GetDefaultConfig(), true);
  if (startError) {
    printError(startError);
    assist::CheckErrorAndExit(InitializingError);
  }
  removeStaleConfigFiles();
  assist::SeedRandom(static_cast<uint64_t>(assist::ToUnixSeconds(assist::GetUtcNow())));
  SetI18nStrings();
  // The start-up pass's view of the default file: read once, used twice.
  const ConfigMap startupValues = readDefaultConfigValues();
  auto startupValue = [&startupValues](const std::string& key) {
    auto it = startupValues.find(key);
    return it == startupValues.end() ? std::string() : it->second;
  };
  SetCurrentLanguage(assist::ToLower(startupValue("helpLanguage")));

  Error runError;
  try {
    progress::InitCustomizeElements(startupValue("colorfulProgress") == "true");
    initCommands();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
      usage();
      runError = InvalidArgsError;
    } else {
      if (featureControlText() == "true" && getFeatureConfig(true)) initCommands();
      std::vector<std::string> all(argv, argv + argc);
      runError = runCommand(args, [&all](Command& cmd) {
        assist::DoLog(assist::Level::INFO, "User input command \"%s\"", maskCommandLine(all));
        startSignalWatcher(cmd);
      });
    }
  } catch (...) {
    const std::string what = assist::ExceptionText(std::current_exception());
    const std::string trace = stackTrace();
    printf("Unexpect error, please collect the logs and contact our support, %v", what);
    printf(std::string_view(trace));
    assist::DoLog(assist::Level::ERROR, "Unexpect error, please collect the logs and contact our support, %v",
                  what);
    assist::DoLog(assist::Level::ERROR, "%s", trace);
    runError = Error::New(what);
  }
  endRun(runError);
}

}  // namespace command
