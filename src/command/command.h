// The command interface and the base class that every command derives from.
//
// A command object is made by its constructor when the command map is built
// and lives for the whole run. The frame dispatches the first argument to the
// command's `parse`, which makes the option set, runs `define`, parses the
// options, loads the configuration, checks the access keys, builds the
// clients and logs and runs `action`.
//
// A command is a class deriving from `DefaultCommand`, the one base (no
// command class sits deeper than command -> DefaultCommand -> the command).
// What commands share is composed, not inherited: the command holds the
// parts it needs as members, in the order they refer to one another, and
// calls them by name:
//   ReportFiles      report files, task id, costs, abort rule (report.h)
//   Recursion        -r/-f/-j, filters, listings, the flow of a run (recursive.h)
//   ParallelContext  the transfer options settled into the engine's
//                    TransferSettings, and the command's TransferRun
//                    (transfer/parallel_context_command.h)
//   TransferCore     what cp, sync and mv share (transfer/transfer_command.h)
//   TransferFront    the runs of cp and sync (transfer_front.h)
// A cloud URL as the first argument and its bucket probe are the frame's
// (prepareCloudUrl, ensureBucketByClient). The engine's roles are answered
// by adapters that hold a reference to the parts (CommandRunHost), never by
// the command. The command keeps its own options as members (an option
// that other commands take too is defined once in command/options.h and
// named in the command's define()) and overrides the three hooks:
//
//   class HashCommand : public DefaultCommand {
//    public:
//     HashCommand() {
//       key = "hash";
//       usage = std::string("file_or_folder_url [options...]");
//       description = "calculate the digest of a file";
//       additional = true;
//       std::tie(constraints_, globals_) = getFeatureConstrains(key);
//     }
//     void define() override {  // flagSet is fresh here
//       StringFlagSet(*flagSet, constraints_, &hashType_, "type", "md5");
//     }
//     Error action() override {
//       const auto& args = flagSet->Args();  // the positional arguments
//       ...
//     }
//     void help() const override { ... }
//
//    private:
//     FeatureMap constraints_;  // options the feature table switches off
//     FeatureMap globals_;
//     std::string hashType_;
//   };
//   std::shared_ptr<Command> initHash() { return std::make_shared<HashCommand>(); }
//
// A command with report files and -r adds, before its own members:
//
//     ReportFiles reports_{*this};
//     Recursion rec_{*this, reports_};
//
// and calls `rec_.chooseAction(...)`, `reports_.recordStart()`, ...
//
// The class can stay inside its .cpp file; its constructor function goes
// into the registry (features/command_list.h). Per-call behaviour (a job, a
// filter) is passed to the parts' helpers as a parameter; nothing stores a
// function that refers back to the command. Locals and parameters never
// reuse a frame field's name (`key`, `usage`, `payer`, ...): the library
// builds with -Wshadow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "assist/error.h"
#include "assist/flagset.h"
#include "assist/timeutil.h"
#include "command/interface.h"
#include "engine/errors.h"

namespace zek {
class ZekClient;
}
namespace zekv3 {
class ZekClient;
}

namespace command {

// A probe result of checkBucketFSStatus.
struct FSStatusResult {
  std::string status;  // "enabled", "disabled" or "unknown"
  assist::Error err;
};

// The base of every command: what the frame lists and describes, the shared
// options and `parse`. It leaves `action` to the command.
class DefaultCommand : public Command {
 public:
  std::string key;
  Usage usage;
  std::string description;
  bool additional = false;
  std::shared_ptr<assist::FlagSet> flagSet;
  std::string configAk;
  std::string configSk;
  std::string configToken;
  std::string configEndpoint;
  std::string configUrl;
  int64_t failedCount = 0;
  bool skipCheckAkSk = false;
  // Whether the command takes -i, -k, -e and -t (with refreshAKSK): false
  // for the commands that send no request made with keys, which then refuse
  // them like any option they do not define.
  bool keyOptions = true;

  // No options of its own.
  void define() override {}
  // A command without a help screen of its own shows the usage screen.
  void help() const override;

  bool getAdditional() const override { return additional; }
  std::string getDescription(const PrinterWrapper* printer) const override;
  std::string getKey() const override { return key; }
  Usage getUsage() const override { return usage; }
  bool isSkipCheckAkSk() const override { return skipCheckAkSk; }
  assist::Error parse(const std::vector<std::string>& args) override;
  void setFlagSet(std::shared_ptr<assist::FlagSet> fs) override { flagSet = std::move(fs); }

  // The command's help screen (the usage screen when it has none).
  void showHelp() const { help(); }
  // Prints "Start at ..." when `showStartTime` is "true"; returns that time
  // (the zero time otherwise).
  assist::TimePoint printStart() const;
  // Parses the options that follow the positional arguments.
  assist::Error checkArgs(const std::vector<std::string>& args) const;

  // --- a cloud URL as the first argument (cloud_url.cpp, bucket_probe.cpp) --

  // The -payer value: empty or "requester".
  std::string payer;

  // A command with work for a run without positional arguments (ls: list
  // the buckets) answers true here and does that work in emptyArgsAction.
  virtual bool hasEmptyArgsAction() const { return false; }
  virtual assist::Error emptyArgsAction() { return assist::Error(); }
  // An extra test of the URL (mb and bucketpolicy: a bucket and nothing
  // else); every URL passes by default.
  virtual bool additionalValidate(const std::string& /*cloudUrl*/) const { return true; }

  // Takes the first positional argument as the cloud URL and parses the
  // options after it. Without arguments: EmptyArgsError when the command
  // has an empty-arguments action, else the help and "Invalid args, please
  // refer to help doc".
  std::pair<std::string, assist::Error> prepareCloudUrl();

  // Probes that the bucket exists and can be addressed with the client's
  // credentials: a quota query; success, or a refusal with a status from 300
  // to 499 other than 404 and 408, counts as proof.
  assist::Error ensureBucketByClient(const std::string& bucket, zek::ZekClient* client) const;
  // The file-system status of the bucket through the main v2 client.
  FSStatusResult checkBucketFSStatus(const std::string& bucket) const;

  // The main clients of this command, as the frame built them: the
  // factory's main slots; null (empty) when there is none. Tests override
  // them with clients of their own.
  virtual std::shared_ptr<zek::ZekClient> getMainClient() const;
  virtual zekv3::ZekClient getMainClientV3() const;

  // The report files a command keeps (its ReportFiles part), for the
  // interrupt to name the task id; none by default.
  const TaskRecorder* recorder() const override { return recorder_; }

 private:
  friend class ReportFiles;  // registers itself as the command's recorder
  const TaskRecorder* recorder_ = nullptr;

 private:
  void setCommonFlagSet();
  assist::Error getConfigURL(const std::vector<std::string>& args);
  assist::Error getCommonConfigValue(const std::vector<std::string>& args);
  // The key options replace the loaded keys and endpoint for this run.
  void applyKeyOptions();
  bool getConfigFile();
};

}  // namespace command
