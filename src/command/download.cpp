// The download command: fetches one object from a URL that needs no access
// keys (a presigned URL, a public object) into a local file or folder.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/strings.h"
#include "assist/wildcard.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/share.h"
#include "command/transfer_front.h"
#include "command/value_map.h"

namespace command {

using assist::Error;
using assist::InvalidArgsError;

namespace {

// Downloads one object named by a URL into a local path. action() checks the URL, then the
// options, then the local destination, and hands over to share_ only when all of these hold, so
// each rejected input ends with InvalidArgsError before printStart() runs. define() registers the
// options through par_ and share_, the same two parts that action() later relies on.
class DirectDownloadCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  // Members are constructed from top to bottom, and each initializer names only parts declared
  // above it. Moving one up would pass its constructor an object that is not built yet.
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  ShareDownload share_{*this, reports_, rec_, par_};

  DirectDownloadCommand() {
    key = "download";
    usage = std::string("resource_url file_url [options...]");
    description = "download an object directly using the specified resource url";
    skipCheckAkSk = true;
    keyOptions = false;  // the resource URL carries whatever the request needs
  }

  void define() override {
    par_.init();
    share_.defineDownloadOptions();
  }

  Error action() override;
  void help() const override;
};

Error DirectDownloadCommand::action() {
  // The vector is held by value, so urlText, a reference into it, stays valid while checkArgs and
  // the later steps work with the options.
  const std::vector<std::string> args = flagSet->Args();
  if (args.size() < 2) {
    showHelp();
    printf("Error: Invalid args, please refer to help doc");
    return InvalidArgsError;
  }
  const std::string& urlText = args[0];
  auto url = parseUrl(urlText);
  if (!url.ok()) {
    printf("Error: %s", url.error().Text());
    return InvalidArgsError;
  }
  const std::string scheme = assist::ToLower(url->scheme);
  if ((scheme != "http" && scheme != "https") || url->host.empty()) {
    printf("Error: %s", assist::Sprintf("Invalid resource url [%s], must be an http or https url with a host",
                                        plainUrlText(urlText)));
    return InvalidArgsError;
  }
  // One leading slash is removed: the path "/a/b.txt" gives the key "a/b.txt", "//a" gives "/a",
  // and both "/" and an empty path give an empty key.
  std::string objectKey = url->path;
  if (!objectKey.empty() && objectKey[0] == '/') objectKey.erase(0, 1);
  auto abs = assist::AbsPath(args[1]);
  if (!abs.ok()) {
    printf("Error: %s", abs.error().Text());
    return InvalidArgsError;
  }
  // The first two arguments are the URL and the local path, so only what follows them is checked
  // here.
  if (Error err = checkArgs(std::vector<std::string>(args.begin() + 2, args.end()))) {
    printf("Error: %s", err.Text());
    return InvalidArgsError;
  }
  if (!par_.prepareOptions()) return InvalidArgsError;

  // The question is put to the argument as it was typed, not to the absolute path derived from it.
  const bool asksFolder = namesFolder(args[1]);
  auto dest = resolveLocalDestination(*abs, asksFolder);
  if (!dest.ok()) {
    printf("Error: %s", dest.error().Text());
    return InvalidArgsError;
  }
  // An existing destination counts as a folder by what it is, a new one by how it was typed. Only
  // a folder needs a leaf name from the key, so with an empty key a UUID stands in. leafKey serves
  // the local name alone; downloadSingle still receives the unchanged objectKey.
  std::string leafKey = objectKey;
  if ((dest->exists ? dest->folder() : asksFolder) && objectKey.empty()) {
    leafKey = assist::NewUuid();
    printf("The resolved file name is empty, will use the random file name [%s] instead", leafKey);
  }
  auto file = singleDownloadFile(*dest, leafKey, asksFolder);
  if (!file.ok()) {
    printf("Error: %s", file.error().Text());
    return InvalidArgsError;
  }
  printStart();
  // The request keeps the URL exactly as given, because changing a presigned URL can invalidate
  // its signature. The form for display travels separately.
  engine::SignedSource source;
  source.url = urlText;
  source.display = plainUrlText(urlText);
  return share_.downloadSingle(source, objectKey, {file->path, file->exists, file->info});
}

// The option entries are fixed text and are not read from the flag set, so an option changed in
// par_ or share_ must be changed here as well.
void DirectDownloadCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printer.Printf("Syntax:");
  printf("%2s%s", "",
         "zektool download resource_url file_url|folder_url [-dryRun] [-tempFileDir=xxx] [-u] [-vlength] "
         "[-vmd5] "
         "[-p=1] [-threshold=52428800] [-ps=auto] [-cpd=xxx] [-fr] [-o=xxx] [-config=xxx]");
  printf("");
  printer.Printf("Options:");
  printOptionEntry(printer, "-dryRun", "conduct a dry run");
  printOptionEntry(printer, "-tempFileDir=xxx",
                   "the temp file dir, used to save temporary files during the objects are downloading");
  printOptionEntry(printer, "-fr", "force to generate the record files");
  printOptionEntry(printer, "-u", "download the changed sources only");
  printOptionEntry(printer, "-vlength", "verify the size after the objects are downloaded");
  printOptionEntry(printer, "-vmd5", "verify the MD5 value after the objects are downloaded");
  printOptionEntry(
      printer, "-cpd=xxx",
      "the directory where the part records reside, used to record the progress of download jobs");
  printOptionEntry(
      printer, "-p=1",
      "the maximum number of concurrent download tasks (a task is a sub-job), the default value can "
      "be set in the config file");
  printOptionEntry(printer, "-ps=auto",
                   "the part size of each download task, the default value can be set in the config file");
  printOptionEntry(
      printer, "-threshold=52428800",
      "the threshold, if it is exceeded, the download job will be divided into multiple tasks by the "
      "part size, the default value can be set in the config file");
  printOptionEntry(printer, "-o=xxx", "the output dir, used to record the download results");
  printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
}

}  // namespace

std::shared_ptr<Command> initDirectDownload() {
  return std::make_shared<DirectDownloadCommand>();
}

}  // namespace command
