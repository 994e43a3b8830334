/*
 * Creates folders either locally or in a bucket, depending on whether the first argument starts
 * with the cloud URL scheme. For a bucket, action checks the arguments, asks for the file-system
 * status and then sends either one request for the whole path or one empty object per entry of
 * folderLevels. The local way ends in makeLocal and uses no storage client. Failures of single
 * levels are collected rather than ending the run, so a bucket can be left with only some of the
 * folders.
 */
#include "command/mkdir.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "assist/log.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;
using assist::UncompeletedError;

// Cuts the key at each slash and adds the piece to a running prefix, so every entry extends the
// one before it. For a/b/ the last slash is dropped, then a/ and a/b/ are pushed. Only one
// trailing slash is dropped, and an empty name between two slashes is kept as a level: a//b gives
// a/, a// and a//b/. An empty key would give the single entry /, so action refuses it before
// calling.
std::vector<std::string> folderLevels(const std::string& folderKey) {
  std::string rest = folderKey;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::vector<std::string> levels;
  std::string running;
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    running += rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start) + "/";
    levels.push_back(running);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return levels;
}

namespace {

class MkdirCommand : public DefaultCommand {
 public:
  MkdirCommand() {
    key = "mkdir";
    usage = std::string("cloud_url|folder_url");
    description = "create folder(s) in a specified bucket or in the local file system";
    // Looks the feature maps up by key, so key must be set first.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override { definePayer(*flagSet, *this, globals_); }

  Error action() override {
    const auto& args = flagSet->Args();
    // rfind with position 0 matches at the very start only, so a path that has the scheme further
    // in is still local. A missing or empty first argument takes the cloud branch and is judged by
    // prepareCloudUrl.
    if (!args.empty() && !args[0].empty() && args[0].rfind(kCloudUrlScheme, 0) != 0) {
      // One folder per run, as with a cloud URL: a second path is refused
      // rather than silently left uncreated.
      const std::string path = args[0];
      if (Error err = checkArgs(std::vector<std::string>(args.begin() + 1, args.end()))) {
        printError(err);
        return InvalidArgsError;
      }
      return makeLocal(path);
    }
    auto [cloudUrl, err] = prepareCloudUrl();
    if (err) {
      printError(err);
      return InvalidArgsError;
    }
    const CloudUrlParts parts = splitCloudUrl(cloudUrl);
    if (parts.err) {
      printError(parts.err);
      return InvalidArgsError;
    }
    // Checked ahead of the bucket requests below, all of which carry this value.
    if (!getRequestPayerType(payer).ok) return InvalidArgsError;
    if (parts.key.empty()) {
      printf("Error: No folder(s) specified to create in the bucket [%s]", parts.bucket);
      return InvalidArgsError;
    }
    const FSStatusResult fs = checkBucketFSStatus(parts.bucket);
    if (fs.err) {
      printError(fs.err);
      return CheckBucketStatusError;
    }
    auto client = getMainClient();
    if (!client) {
      printError(Error::New("the storage client is not initialised"));
      return ExecutedError;
    }
    // A file-system bucket takes the full key in one request, so there is one result and no partly
    // finished path to report.
    if (fs.status == "enabled") {
      printf("The bucket [%s] supports POSIX, create folder(s) directly", parts.bucket);
      zek::NewFolderInput input;
      input.Bucket = parts.bucket;
      input.Key = parts.key;
      input.RequestPayer = payer;
      auto output = client->NewFolder(input);
      if (!output.ok()) {
        logError(output.error(), assist::Level::INFO,
                 assist::Sprintf("Create folder [zek://%s/%s] failed", parts.bucket, parts.key));
        return ExecutedError;
      }
      created(parts.bucket, parts.key, output->RequestId);
      return Error();
    }
    // Any status other than enabled leads to the loop below, also one that could not be
    // identified; the two messages only tell the user which case it was.
    if (fs.status == "disabled") {
      printf("The bucket [%s] does not support POSIX, create folder(s) step by step", parts.bucket);
    } else {
      printf("Can not identify whether the bucket [%s] supports POSIX, create folder(s) step by step",
             parts.bucket);
    }
    bool failed = false;
    // Parents are written before their children. For a/b/c three empty objects are put: a/, a/b/
    // and a/b/c/.
    for (const std::string& level : folderLevels(parts.key)) {
      zek::PutObjectInput input;
      input.Bucket = parts.bucket;
      input.Key = level;
      input.ContentLength = 0;
      input.RequestPayer = payer;
      auto output = client->PutObject(input);
      if (!output.ok()) {
        // A failed level does not stop the deeper ones, since object keys do not need their
        // parents to exist. The failure is kept for the return code.
        failed = true;
        logError(output.error(), assist::Level::INFO,
                 assist::Sprintf("Create folder [zek://%s/%s] failed", parts.bucket, level));
        continue;
      }
      created(parts.bucket, level, output->RequestId);
    }
    // One failed level is enough for UncompeletedError, even if the deepest folder was created.
    return failed ? UncompeletedError : Error();
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax 1:");
    printf("%2s%s", "",
           std::string("zektool mkdir zek://bucket/folder1/folder2/folder3/ [-config=xxx]") +
               commonSyntaxTail(globals_));
    printf("");
    printer.Printf("Syntax 2:");
    printf("%2s%s", "", "zektool mkdir folder_url [-config=xxx]");
    printf("");
    printer.Printf("Options:");
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    commandCommonHelp(printer, globals_);
    commandRequestPayerHelp(printer, globals_);
  }

 private:
  static Error makeLocal(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // The absolute form only makes the messages clearer, so if it cannot be determined the path is
    // used as given. ec is then cleared, or the old error would be taken for a failure of the
    // creation.
    if (ec) absolute = path;
    ec.clear();
    std::filesystem::create_directories(absolute, ec);
    // create_directories reports no error for a folder that is already there, which makes a
    // repeated run succeed. The extra test makes sure that what now stands at the path is a folder
    // and not, say, a plain file of that name.
    if (!ec && !std::filesystem::is_directory(absolute, ec)) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      printf("Error: %s", "mkdir " + absolute.string() + ": " + ec.message());
      return ExecutedError;
    }
    printf("Create folder(s) [%s] in the local file system successfully", absolute.string());
    return Error();
  }

  // Shared by the one-request way and the step-by-step way, so each folder gets the same line on
  // the console and in the log, with the request id of its own request.
  static void created(const std::string& bucket, const std::string& folder, const std::string& requestId) {
    const std::string line = assist::Sprintf("Create folder [zek://%s/%s] successfully, request id [%s]",
                                             bucket, folder, requestId);
    printf("%s", line);
    assist::DoLog(assist::Level::INFO, "%s", line);
  }

  FeatureMap constraints_;
  FeatureMap globals_;
};

}  // namespace

std::shared_ptr<Command> initMkdir() {
  return std::make_shared<MkdirCommand>();
}

}  // namespace command
