// The create-share command: a share code for a bucket or a key prefix.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/share.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using engine::Question;

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;
using assist::UnsupportedError;

namespace {

// Holds the parsed flags and runs the command. action() makes its local checks first (cloud URL,
// payer, access code, validity period) and only then sends the bucket request in
// getBucketVersion(), so a mistyped option costs no request. It signs a GET URL under a policy,
// encodes that URL into a token and passes the finished text to saveResult().
class ShareCrtCommand : public DefaultCommand {
 public:
  ShareCrtCommand() {
    key = "create-share";
    usage = std::string("cloud_url [options...]");
    description = "create authorization code for sharing";
    // Looks the feature maps up by key, so key has to be set before this line.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    flagSet->String("ac", &accessCode_, "");
    // Kept as text here; action() turns it into seconds with parseValidityPeriod(), so a malformed
    // period is reported there and not while the flags are parsed.
    flagSet->String("vp", &validityPeriod_, "1d");
    flagSet->String("dst", &downloadUrl_, "");
    definePayer(*flagSet, *this, globals_);
  }

  Error action() override;
  void help() const override;

 private:
  std::string getBucketVersion(const std::string& bucket) const;
  Error saveResult(const std::vector<std::string>& lines) const;

  FeatureMap constraints_;
  FeatureMap globals_;
  std::string accessCode_;
  std::string validityPeriod_;
  // The value of -dst: a local file or folder path. When it is empty, saveResult() prints the
  // result instead of writing a file.
  std::string downloadUrl_;
};

// Returns "unknown" both when there is no usable client and when the metadata request fails.
// action() tests for that word before it compares versions, so a failed lookup gets its own
// message and is not mistaken for an old bucket.
std::string ShareCrtCommand::getBucketVersion(const std::string& bucket) const {
  auto client = getMainClient();
  if (!client || !*client) return "unknown";
  zek::GetBucketMetadataInput input;
  input.Bucket = bucket;
  input.RequestPayer = payer;
  auto out = client->GetBucketMetadata(input);
  if (!out.ok()) {
    assist::DoLog(assist::Level::WARN, "Get the version of bucket [%s] failed, %s", bucket,
                  out.error().Text());
    return "unknown";
  }
  return out->ZekVersion;
}

Error ShareCrtCommand::saveResult(const std::vector<std::string>& lines) const {
  const std::string text = assist::Join(lines, "\n");
  if (downloadUrl_.empty()) {
    printf(std::string_view(text));
    return Error();
  }
  std::string path = downloadUrl_;
  // If the absolute path cannot be worked out, the path stays as typed and resolves against the
  // working directory.
  if (auto abs = assist::AbsPath(downloadUrl_); abs.ok()) path = *abs;
  struct stat st {};
  std::string file = path;
  // A link to a folder names the folder.
  if (::stat(path.c_str(), &st) != 0) {
    // Any stat failure is handled as a path that does not exist yet, and a trailing slash tells a
    // folder from a file. With out missing, -dst=out/ creates out and writes result.txt in it,
    // while -dst=out/code.txt creates out and writes code.txt. The slash is looked for in the
    // typed text, so the answer does not depend on what AbsPath does with it.
    const bool folder = downloadUrl_.ends_with("/");
    const std::string dir = folder ? path : assist::DirName(path);
    if (Error err = assist::MkdirAll(dir, 0777)) {
      printf("Error: Try to create folder [%s] failed, %s", dir, err.Text());
      return ExecutedError;
    }
    if (folder) file = path + "/result.txt";
  } else if (S_ISDIR(st.st_mode)) {
    // An existing folder needs no trailing slash: the result goes into it under the fixed name,
    // and a result.txt already there is replaced.
    file = path + "/result.txt";
  }
  // The file holds the code and the access code: readable by its owner
  // only, also when it replaces a file that others could read. A link is
  // written through to its target; anything but a regular file is refused.
  assist::WriteOptions options;
  options.mode = 0600;
  options.followLinks = true;
  options.forceMode = true;
  if (Error err = assist::WriteFileAtomic(file, text, options)) {
    printf("Error: Try to write result to [%s] failed, %s", file, err.Text());
    return ExecutedError;
  }
  printf("The result is generated to [%s]", file);
  return Error();
}

Error ShareCrtCommand::action() {
  auto [cloudUrl, urlErr] = prepareCloudUrl();
  if (urlErr) {
    printf("Error: %s", urlErr.Text());
    return InvalidArgsError;
  }
  const CloudUrlParts parts = splitCloudUrl(cloudUrl);
  if (parts.err) {
    printError(parts.err);
    return InvalidArgsError;
  }
  if (!getRequestPayerType(payer).ok) return InvalidArgsError;
  // Works on a local copy, so a typed code does not end up in accessCode_. The prompt appears only
  // when -ac was left out or given empty.
  std::string ac = accessCode_;
  if (ac.empty()) {
    auto typed = getSecretInput(Question("Please input your access code:"));
    if (!typed.ok()) {
      printError(typed.error());
      return InvalidArgsError;
    }
    ac = *typed;
  }
  // size() counts bytes, not characters: a character that takes two bytes in UTF-8 counts as two
  // towards the required length.
  if (ac.size() != kAccessCodeLength) {
    printf("Error: Invalid access code, the length [%d] does not equal to 6",
           static_cast<int64_t>(ac.size()));
    return InvalidArgsError;
  }
  auto seconds = parseValidityPeriod(validityPeriod_);
  if (!seconds.ok()) {
    printf("Error: %s", seconds.error().Text());
    return InvalidArgsError;
  }
  const int64_t now = assist::ToUnixSeconds(assist::GetUtcNow());
  int64_t expiry = 0;
  // The builtin returns true when the sum does not fit in 64 bits, and the || then skips the
  // comparison, so a wrapped value is never judged. The upper bound is applied before expiry
  // reaches FormatTime. With now at 1700000000 and a period of 86400 seconds, expiry is
  // 1700086400.
  if (__builtin_add_overflow(now, *seconds, &expiry) || expiry > 253402300799) {
    printf("Error: Invalid validity period [%s], the expiry is out of range", validityPeriod_);
    return InvalidArgsError;
  }

  const std::string version = getBucketVersion(parts.bucket);
  if (version == "unknown") {
    printf(
        "Error: Bucket [%s] cannot support to create authorization code for sharing, due to check zek "
        "version failed",
        parts.bucket);
    return UnsupportedError;
  }
  if (!engine::bucketVersionAtLeast(version, "3.0")) {
    printf("Error: Bucket [%s] cannot support to create authorization code for sharing", parts.bucket);
    return UnsupportedError;
  }

  // The policy's end time and the "Valid Until" line both come from expiry, so the time shown to
  // the user matches the one that is signed.
  const std::string expiration =
      assist::FormatTime(assist::TimePoint(std::chrono::seconds(expiry)), assist::kIsoLayout);
  zek::CreateSignedUrlInput input;
  input.Method = "GET";
  input.Bucket = parts.bucket;
  input.Key = parts.key;
  input.Policy = sharePolicy(expiration, parts.bucket, parts.key);
  // An empty key shares the whole bucket, and then no prefix parameter is added to the signed
  // query.
  if (!parts.key.empty()) input.QueryParams["prefix"] = parts.key;
  auto client = getMainClient();
  if (!client || !*client) {
    printError(Error::New("the storage client is not initialised"));
    return ExecutedError;
  }
  auto signedUrl = client->CreateSignedUrl(input);
  if (!signedUrl.ok()) {
    printError(signedUrl.error());
    return ExecutedError;
  }
  assist::DoLog(assist::Level::DEBUG, "The access url for sharing is [%s]",
                plainUrlText(signedUrl->SignedUrl));
  // The signed URL reaches the result only inside this token, which is made with the access code;
  // that is why the code and the access code are printed together.
  auto token = encodeShareToken(signedUrl->SignedUrl, ac, shareKeyPrefixValue(), shareIvValue());
  if (!token.ok()) {
    printf("Error: Try to encrypt access url failed, %s", token.error().Text());
    return ExecutedError;
  }
  // saveResult() joins the items with line breaks, so the empty strings become the blank lines
  // between the three headed blocks.
  return saveResult({"Authorization Code:", shareServerValue() + "?token=" + *token, "", "Access Code:", ac,
                     "", "Valid Until:", validUntilText(expiry)});
}

void ShareCrtCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  // Built from the same globals_ that commandCommonHelp() gets below, so the syntax line and the
  // option list follow the same feature switches.
  const std::string tail = commonSyntaxTail(globals_);
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printer.Printf("Syntax:");
  printf("%2s%s", "",
         "zektool create-share zek://bucket[/prefix] [-ac=xxx] [-vp=xxx] [-dst=xxx] [-config=xxx]" + tail);
  printf("");
  printer.Printf("Options:");
  printOptionEntry(printer, "-ac=xxx", "the access code");
  printOptionEntry(printer, "-vp=xxx",
                   "the validity period of authorization code, the default value is 1 day");
  printOptionEntry(printer, "-dst=xxx", "the download url to which the result is generated");
  printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

}  // namespace

// The class sits in an unnamed namespace, so code in other files obtains the command through this
// function.
std::shared_ptr<Command> initShareCrt() {
  return std::make_shared<ShareCrtCommand>();
}

}  // namespace command
