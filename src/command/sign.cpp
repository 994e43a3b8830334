/*
 * Produces expiring GET URLs for one object or, in recursive mode, for the objects under a prefix
 * that pass the filters. action() checks the input and then takes one of two paths: a single key
 * is signed and printed, while a prefix first gets its report files and loggers and is then handed
 * to signAll(). That method walks the listing page by page, sends each accepted key through sign()
 * and records the outcome in the success or failure report. Both paths share sign(), so their URLs
 * have the same form. The progress counters collect the item failures that decide the final result
 * of a recursive run.
 */
#include "command/sign.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "assist/hint.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "command/client.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/recursive.h"
#include "command/value_map.h"
#include "progress/context.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;
using assist::UncompeletedError;

// Renames the key parameter for printing and leaves its value and the rest of the query alone:
// host/k?AWSAccessKeyId=AB&Expires=9 becomes host/k?AccessKeyId=AB&Expires=9. With standardName
// set, or when the parameter is not found, the URL comes back unchanged.
std::string printedSignedUrl(const std::string& signedUrl, bool standardName) {
  if (standardName) return signedUrl;
  // The leading "?" ties the match to the first query parameter; the same name after an "&" is not
  // replaced.
  static const std::string kFrom = "?AWSAccessKeyId=";
  const size_t at = signedUrl.find(kFrom);
  if (at == std::string::npos) return signedUrl;
  std::string out = signedUrl;
  out.replace(at, kFrom.size(), "?AccessKeyId=");
  return out;
}

namespace {

constexpr char kSignActionName[] = "generate download url(s)";

class SignCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};

  SignCommand() {
    key = "sign";
    usage = std::string("cloud_url [options...]");
    description = "generate the download url(s) for the objects in a specified bucket";
    // Uses key for the lookup, so it must stay after the assignment above.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    rec_.init();
    defineOptions(*flagSet, {&reports_, &rec_},
                  {Option::Recursive, Option::Include, Option::Exclude, Option::TimeRange, Option::Out});
    definePayer(*flagSet, *this, globals_);
    flagSet->Int("e", &expires_, 300);
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    // The same switch guards the access-key entries at the end of the option list; the two tests
    // have to stay in step, or the syntax would show options that are not explained.
    const std::string keyFragment =
        switchOn(globals_, "refreshAKSK") ? " [-i=xxx] [-k=xxx] [-t=xxx] [-endpoint=xxx]" : "";
    const std::string payerFragment = switchOn(globals_, "payer") ? " [-payer=xxx]" : "";
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax 1:");
    printf("%2s%s", "", "zektool sign zek://bucket/key [-e=300] [-config=xxx]" + keyFragment + payerFragment);
    printf("");
    printer.Printf("Syntax 2:");
    printf("%2s%s", "",
           "zektool sign zek://bucket[/prefix] -r [-e=300] [-include=*.xxx] [-exclude=*.xxx] "
           "[-timeRange=time1-time2] [-o=xxx] [-config=xxx]" +
               keyFragment + payerFragment);
    printf("");
    printer.Printf("Options:");
    printOptionEntry(printer, "-r", "batch generate the download url(s) of objects by prefix");
    printOptionEntry(
        printer, "-e=300",
        "the expiration time of the generated download url(s), in seconds, the default value is 300");
    printOptionEntry(
        printer, "-include=*.xxx",
        "the objects whose names match this pattern will be included when generating the download "
        "urls");
    printOptionEntry(
        printer, "-exclude=*.xxx",
        "the objects whose names match this pattern will be excluded when generating the download "
        "urls");
    printOptionEntry(printer, "-timeRange=time1-time2",
                     "the time range, between which the download url(s) of objects will be generated");
    printOptionEntry(printer, "-o=xxx", "the output dir, used to record the generated download urls");
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    // The access-key entries, with -endpoint in place of -e (the expiry).
    if (switchOn(globals_, "refreshAKSK")) {
      printOptionEntry(printer, "-endpoint=xxx", "endpoint");
      printOptionEntry(printer, "-i=xxx", "access key ID");
      printOptionEntry(printer, "-k=xxx", "security key ID");
      printOptionEntry(printer, "-t=xxx", "security token");
    }
    commandRequestPayerHelp(printer, globals_);
  }

  Error action() override {
    auto [cloudUrl, err] = prepareCloudUrl();
    if (err) {
      printf("Error: %s", err.Text());
      return InvalidArgsError;
    }
    if (expires_ < 60) {
      printf("Error: The value of expiration time must greater than 60");
      return InvalidArgsError;
    }
    CloudUrlParts parts = splitCloudUrl(cloudUrl);
    if (parts.err) {
      printf("Error: %s", parts.err.Text());
      return InvalidArgsError;
    }
    if (!getRequestPayerType(payer).ok) return InvalidArgsError;
    // The single-object path returns before any report file is set up, so its URL goes to the
    // output only. An empty key is an error here, while in recursive mode it stands for the whole
    // bucket.
    if (!rec_.recursive) {
      if (parts.key.empty()) {
        printf("Error: No key specified to generate the download url");
        return InvalidArgsError;
      }
      auto url = sign(parts.bucket, parts.key);
      if (!url.ok()) {
        printf("Error: Generate the download url of [zek://%s/%s] failed", parts.bucket, parts.key);
        printf("%2sError: %s", "", url.error().Text());
        return ExecutedError;
      }
      printf("Download url of [zek://%s/%s] is:", parts.bucket, parts.key);
      printf("%2s%s", "", *url);
      return Error();
    }
    // The filters are checked before the output directory is prepared, so a bad pattern or time
    // range leaves no report behind.
    if (!rec_.checkInclude() || !rec_.checkExclude() || !rec_.checkTimeRange()) return InvalidArgsError;
    if (Error reportErr = reports_.ensureOutputDirectory()) {
      printf("Error: %s", reportErr.Text());
      return InvalidArgsError;
    }
    // The URLs are bearer credentials: the report that holds them is for its
    // owner's eyes only, before a line is in it.
    if (::chmod(reports_.succeedReportFile.c_str(), 0600) != 0) {
      printf("Error: %s", assist::MakeOsError("chmod", reports_.succeedReportFile, errno).Text());
      return InvalidArgsError;
    }
    if (Error loggerErr = reports_.startLogger(true)) {
      printf("Error: %s", loggerErr.Text());
      // Called on this path too, so that a start that failed halfway is also ended.
      reports_.endLogger();
      return InvalidArgsError;
    }
    Error result = signAll(parts.bucket, parts.key);
    reports_.endLogger();
    return result;
  }

 private:
  // Signs one key and returns either the URL in its printed form or the error. It changes no state
  // of the command; counting and recording are left to the caller, so both the single and the
  // recursive path can use it.
  assist::Result<std::string> sign(const std::string& bucket, const std::string& objectKey) const {
    auto client = getMainClient();
    if (!client || !*client) return Error::New("the storage client is not initialised");
    zek::CreateSignedUrlInput input;
    input.Method = "GET";
    input.Bucket = bucket;
    input.Key = objectKey;
    input.Expires = expires_;
    input.RequestPayer = payer;
    auto out = client->CreateSignedUrl(input);
    if (!out.ok()) return out.error();
    // Another S3-style server (reached on an IPv4 endpoint or with
    // signature=v2) knows the key parameter by its standard name only.
    const bool standardName = client->conf().pathStyle || clientSettings("").signature == "v2";
    return printedSignedUrl(out->SignedUrl, standardName);
  }

  // Lists the prefix and signs what passes the filters. A key that fails is recorded and the loop
  // goes on, whereas a failed page request ends the listing, with the URLs recorded so far staying
  // in the report. Either kind of failure makes the result UncompeletedError.
  Error signAll(const std::string& bucket, const std::string& prefix) {
    auto client = getMainClient();
    // Counts the keys that reached an outcome, success or failure, but not those the filters
    // skipped. A page with five keys, of which one is a folder entry and one is excluded, adds
    // three.
    std::atomic<int64_t> handed{0};
    assist::HintV2 hint;
    hint.MessageFunc = [&handed]() {
      const int64_t n = handed.load();
      return assist::Sprintf("Generate download urls for objects %s",
                             n > 0 ? "[" + std::to_string(n) + "]" : "");
    };
    hint.Start();
    Error listErr;
    // A missing client is stored in listErr rather than returned at once, so it passes through the
    // same hint.End(), logging and closing message as a listing failure.
    if (!client || !*client) {
      listErr = Error::New("the storage client is not initialised");
    } else {
      zek::ListObjectsInput input;
      input.Bucket = bucket;
      input.Prefix = prefix;
      input.MaxKeys = engine::kListPageSize;
      input.RequestPayer = payer;
      zek::ObjectPager pager(*client, input);
      std::string sentMarker;
      while (!pager.done()) {
        // Read before Next() so that the closing log line names the marker with which the last
        // page was requested.
        sentMarker = pager.input().Marker;
        const auto start = assist::GetUtcNow();
        auto page = pager.Next();
        if (!page.ok()) {
          listErr = page.error();
          break;
        }
        assist::DoLog(
            assist::Level::DEBUG,
            "List objects in the bucket [%s] to %s successfully, cost [%d], request id [%s]", bucket,
            kSignActionName,
            std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - start).count(),
            page->RequestId);
        for (const auto& content : page->Contents) {
          // A key outside the prefix listed gets no URL: a failed item.
          if (Error refused = pager.check(content.Key)) {
            assist::DoLog(assist::Level::ERROR, "Bucket [%s], %s", bucket, refused.Text());
            progress::AddFailedCount(1);
            if (reports_.failedLogger) {
              reports_.failedLogger->doRecord("Generate the download url of [zek://%s/%s] failed, %s", bucket,
                                              content.Key, refused.Text());
            }
            handed.fetch_add(1);
            continue;
          }
          // Keys ending in a slash stand for folders and get no URL. A key must also miss the
          // exclude pattern, match the include pattern and fall inside the time range. Skipped
          // keys touch neither the counters nor the reports.
          if (assist::HasSuffix(content.Key, "/") || rec_.matchExclude(content.Key) ||
              !rec_.matchInclude(content.Key) || !rec_.matchLastModifiedTime(content.LastModified)) {
            continue;
          }
          auto url = sign(bucket, content.Key);
          if (url.ok()) {
            progress::AddSucceedCount(1);
            if (reports_.succeedLogger)
              reports_.succeedLogger->doRecord("zek://%s/%s: %s", bucket, content.Key, *url);
          } else {
            // One failed signature does not stop the loop; the count raised here turns the final
            // result into UncompeletedError.
            progress::AddFailedCount(1);
            if (reports_.failedLogger) {
              reports_.failedLogger->doRecord("Generate the download url of [zek://%s/%s] failed", bucket,
                                              content.Key);
            }
          }
          handed.fetch_add(1);
        }
        if (!page->IsTruncated) {
          assist::DoLog(assist::Level::INFO,
                        "List objects to %s finished, bucket [%s], prefix [%s], marker [%s]", kSignActionName,
                        bucket, prefix, sentMarker);
        }
      }
    }
    hint.End();
    // Logged only after hint.End(), so that the progress text has finished before the error
    // appears.
    if (listErr) {
      logError(listErr, assist::Level::ERROR,
               assist::Sprintf("\nList objects in the bucket [%s] to %s failed", bucket, kSignActionName));
    }
    printf("\nGenerate the download url(s) for the objects in the bucket [%s] finished", bucket);
    // One refused key among many signed ones is enough for UncompeletedError. A listing that
    // yields no matching key counts as success, since nothing failed.
    if (listErr || progress::GetFailedCount() > 0) return UncompeletedError;
    return Error();
  }

  FeatureMap constraints_;
  FeatureMap globals_;
  int expires_ = 300;
};

}  // namespace

// The way for other files to create the command, whose class is local to this file.
std::shared_ptr<Command> initSign() {
  return std::make_shared<SignCommand>();
}

}  // namespace command
