// The share-ls command: lists the objects that a share code opens.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "assist/hint.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/report.h"
#include "command/share.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using engine::Question;

using assist::Error;
using assist::InvalidArgsError;
using assist::UncompeletedError;

namespace {

// Lists through the code's signed URL only: a client, no transfer options.
class ShareLsCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};

  ShareLsCommand() {
    key = "share-ls";
    usage = std::string("authorization_code [options...]");
    description = "list objects using authorization code and access code";
    skipCheckAkSk = true;
    keyOptions = false;  // every request goes through the code's signed URL
    // Needs key to be set already, since the feature maps are looked up by it.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    reports_.resetReport();
    assist::FlagSet& fs = *flagSet;
    fs.String("ac", &accessCode_, "");
    fs.Bool("s", &short_, false);
    fs.Bool("d", &dir_, false);
    fs.String("marker", &marker_, "");
    fs.String("bf", &bytesFormat_, "");
    fs.String("prefix", &prefix_, "");
    // A limit of zero or less means no limit: listObjects() then keeps asking for pages of 1000
    // until the server reports the end.
    fs.Int64("limit", &limit_, 1000);
    fs.String("format", &format_, "");
  }

  Error action() override;
  void help() const override;

 private:
  std::string constructListObjectsUrl(const ParsedUrl& access) const;
  Error listObjects(const ParsedUrl& access);

  FeatureMap constraints_;
  FeatureMap globals_;
  std::string accessCode_;
  bool short_ = false;
  bool dir_ = false;
  std::string marker_;
  std::string bytesFormat_;
  std::string prefix_;
  int64_t limit_ = 1000;
  std::string format_;
};

// Builds the part of the request URL that stays the same for each page. Each parameter added here
// ends with "&", so listObjects() can append marker and max-keys directly. With -d and the prefix
// docs it adds delimiter=/& and then prefix= with the escaped form of docs/.
std::string ShareLsCommand::constructListObjectsUrl(const ParsedUrl& access) const {
  std::string url = listRequestBase(access);
  std::string listPrefix = prefix_;
  if (dir_) {
    url += assist::Sprintf("%s=%s&", "delimiter", "/");
    // With a delimiter, the prefix docs would return the single entry docs/ in place of what the
    // folder holds. The added slash lists one level inside it. An empty prefix stays empty and
    // lists the top level.
    if (!listPrefix.empty() && !listPrefix.ends_with("/")) listPrefix += "/";
  }
  if (!listPrefix.empty()) url += "prefix=" + queryEscape(listPrefix) + "&";
  assist::DoLog(assist::Level::INFO, "The common url for listing objects is [%s]", plainUrlText(url));
  return url;
}

// Fetches page after page, feeds each one to the ObjectListing and calls its print() once the loop
// has ended normally. A failed request or a marker that stands still returns UncompeletedError
// without reaching print().
Error ShareLsCommand::listObjects(const ParsedUrl& access) {
  auto client = getMainClient();
  if (!client || !*client) {
    printError(Error::New("the storage client is not initialised"));
    return UncompeletedError;
  }
  const std::string base = constructListObjectsUrl(access);
  std::unique_ptr<ObjectListing> listing;
  std::string bucketName;
  std::string nextMarker;
  std::string marker = marker_;
  int64_t remaining = limit_;
  std::atomic<int64_t> received{0};
  assist::HintV2 hint;
  // The callback holds a reference to received, which is declared before hint and therefore
  // outlives it. The counter is atomic so that it can be read while the loop adds to it.
  hint.MessageFunc = [&received] {
    const int64_t n = received.load();
    const std::string count = std::to_string(n);
    return assist::Sprintf("Listing objects %s", n > 0 ? "[" + count + "]" : std::string());
  };
  // From here on, each way out of the function calls hint.End() before it prints anything.
  hint.Start();
  bool first = true;
  for (;;) {
    // Pages of 1000 while the limit leaves more; the page that reaches the
    // limit asks for what is left and is the last one.
    int64_t pageSize = 1000;
    bool last = false;
    // A limit of 2500 gives pages of 1000, 1000 and 500: remaining goes from 2500 to 1500 to 500,
    // and the third pass sets last. A limit of exactly 1000 is a single last page. With zero or a
    // negative value neither branch runs, so last stays false.
    if (remaining >= 1 && remaining <= 1000) {
      pageSize = remaining;
      last = true;
    } else if (remaining > 1000) {
      remaining -= 1000;
    }
    // Starts again from base on each pass, so the URL carries one marker and not those of earlier
    // pages as well.
    std::string url = base;
    if (!marker.empty()) url += "marker=" + queryEscape(marker) + "&";
    url += assist::Sprintf("%s=%d", "max-keys", pageSize);
    auto page = client->ListObjectsWithSignedUrl(url, {});
    if (!page.ok()) {
      hint.End();
      printError(page.error());
      return UncompeletedError;
    }
    if (first) {
      // The rows name the bucket of the first page.
      bucketName = page->Name;
      // Created only now because it needs the bucket name from the response. The loop cannot end
      // normally before one page has succeeded, so listing is set when print() is called below.
      listing =
          std::make_unique<ObjectListing>(listingTextsV2(), short_, dir_, format_, bucketName, bytesFormat_);
    }
    first = false;
    received.fetch_add(static_cast<int64_t>(page->Contents.size() + page->CommonPrefixes.size()));
    listing->addPage(page->CommonPrefixes, page->Contents);
    // Leaving here keeps nextMarker empty, which tells print() that there is no further page to
    // continue from.
    if (!page->IsTruncated) break;
    std::string next = page->NextMarker;
    if (next.empty()) {
      // A page without NextMarker continues after the later of its last key
      // and its last common prefix.
      if (!page->Contents.empty()) next = page->Contents.back().Key;
      // Keys and common prefixes arrive as two separate lists, so the later of the two last
      // entries is the real end of the page. With the last key a/5 and the last prefix b/, the
      // next marker is b/; taking a/5 would return b/ a second time.
      if (!page->CommonPrefixes.empty() && page->CommonPrefixes.back() > next)
        next = page->CommonPrefixes.back();
    }
    // The limit is used up while the server has more, so the position is kept for print(). This
    // comes before the progress check below, which matters only if another page will be requested.
    if (last) {
      nextMarker = next;
      break;
    }
    // Each marker must sort strictly after the one before. Without this check, a server that
    // repeats a marker, say b after b, would keep the loop running for ever.
    if (next.empty() || next <= marker) {
      hint.End();
      printError(Error::New(assist::Sprintf("The listing did not advance past the marker [%s]", marker)));
      return UncompeletedError;
    }
    marker = next;
  }
  hint.End();
  if (Error printErr = listing->print(prefix_, nextMarker)) {
    printError(printErr);
    return UncompeletedError;
  }
  return Error();
}

Error ShareLsCommand::action() {
  const std::vector<std::string> args = flagSet->Args();
  if (args.empty()) {
    showHelp();
    printf("Error: Invalid args, please refer to help doc");
    return InvalidArgsError;
  }
  // The first argument is the share code; whatever follows it goes to checkArgs() and later to
  // prepareShareAccess().
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (Error err = checkArgs(rest)) {
    printf("Error: %s", err.Text());
    return InvalidArgsError;
  }
  if (accessCode_.empty()) {
    // Asked here, so that a closed standard input says what is missing
    // rather than "EOF".
    auto typed = getSecretInput(Question("Please input your access code:"));
    if (!typed.ok() || typed->empty()) {
      printf("Error: An access code is needed: give it with -ac=xxx or type it when asked");
      return InvalidArgsError;
    }
    accessCode_ = *typed;
  }
  // Has to come before the prefix check below, because the prefix that the share allows is known
  // only once the code has been opened.
  ShareAccess access = prepareShareAccess(*this, accessCode_, args[0], rest);
  if (access.err) {
    printf("Error: %s", access.err.Text());
    return InvalidArgsError;
  }
  if (!format_.empty() && format_ != "default") {
    printf("Error: Invalid format [%s], possible values are:[default]", format_);
    return InvalidArgsError;
  }
  // Wrapped in a lambda so that each outcome from here on, a refused prefix or -bf value included,
  // is still followed by the authorized prefix. The errors above return without that line.
  Error result = [&]() -> Error {
    // With a share for docs/, -prefix=docs/2024 passes and -prefix=img is refused here, before any
    // list request. If either side is empty there is nothing to compare.
    if (!prefix_.empty() && !access.prefix.empty() && !prefix_.starts_with(access.prefix)) {
      printf("Error: Invalid prefix [%s], must start with [%s]", prefix_, access.prefix);
      return InvalidArgsError;
    }
    // Without -prefix the listing starts at the share's own prefix. prefix_ must be filled in
    // before listObjects(), which reads it both for the URL and for print().
    if (prefix_.empty()) prefix_ = access.prefix;
    if (!bytesFormat_.empty() && bytesFormat_ != "human-readable" && bytesFormat_ != "raw") {
      printf("Error: Invalid bf [%s], possible values are:[human-readable|raw]", bytesFormat_);
      return InvalidArgsError;
    }
    return listObjects(access.url);
  }();
  printAuthorizedPrefix(access.prefix);
  return result;
}

void ShareLsCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  // Shared by both syntax lines, so a new option has to be added here once and then described in
  // the list below.
  const std::string options =
      " [-ac=xxx] [-prefix=xxx] [-s] [-d] [-format=default] [-marker=xxx] [-bf=xxx] [-limit=1] [-config=xxx]";
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printer.Printf("Syntax 1:");
  printf("%2s%s", "", "zektool share-ls authorization_code" + options);
  printf("");
  printer.Printf("Syntax 2:");
  printf("%2s%s", "", "zektool share-ls file://authorization_code_file_url" + options);
  printf("");
  printer.Printf("Options:");
  printOptionEntry(printer, "-ac=xxx", "the access code");
  printOptionEntry(printer, "-prefix=xxx", "the prefix to list objects");
  printOptionEntry(printer, "-s", "show results in brief mode");
  printOptionEntry(printer, "-d", "list objects and sub-folders in the current folder");
  printOptionEntry(printer, "-format=default",
                   "specifies that listing results are printed in the specified format, possible values are "
                   "[default].");
  printOptionEntry(printer, "-marker=xxx", "the marker to list objects");
  printOptionEntry(
      printer, "-bf=xxx",
      "the bytes format in results when listing objects, possible values are [human-readable|raw]");
  printOptionEntry(printer, "-limit=1000", "show results by limited number");
  printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
}

}  // namespace

// Gives other files access to the class, which is local to this one.
std::shared_ptr<Command> initShareLs() {
  return std::make_shared<ShareLsCommand>();
}

}  // namespace command
