// The ls command: the user's buckets, the failure reports of earlier cp and
// sync runs, or the objects, object versions or unfinished multipart uploads
// of one bucket under a prefix.
//
// Two variants share everything but the client line of the bucket contents:
// initLs lists them through the v2 client, initLsNew through the v3 client
// (taken while the global feature useNewVersion is on). Buckets and failure
// reports are listed the same way by both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "command/cloud_url.h"
#include "command/command.h"

namespace command {

class LsCommand : public DefaultCommand {
 public:
  explicit LsCommand(bool newVersion);

  void define() override;
  assist::Error action() override;
  void help() const override;
  bool hasEmptyArgsAction() const override { return true; }
  // Without a cloud URL: the buckets, or with -failed the failure reports.
  assist::Error emptyArgsAction() override;

  assist::Error listBuckets();
  assist::Error listFailedFr();
  assist::Error listObjects(const std::string& bucket, const std::string& prefix);
  assist::Error listVersions(const std::string& bucket, const std::string& prefix);
  assist::Error listMultipartUploads(const std::string& bucket, const std::string& prefix);
  assist::Error listObjectsNew(const std::string& bucket, const std::string& prefix);
  assist::Error listVersionsNew(const std::string& bucket, const std::string& prefix);
  assist::Error listMultipartUploadsNew(const std::string& bucket, const std::string& prefix);

  // The options.
  bool shortFormat = false;   // -s
  bool storageClass = false;  // -sc
  bool dir = false;           // -d
  bool multipart = false;     // -m
  bool all = false;           // -a
  bool version = false;       // -v
  bool du = false;            // -du
  int jobs = 0;               // -j
  int64_t limit = 1000;       // -limit
  std::string bytesFormat;    // -bf
  std::string marker;         // -marker
  std::string versionIdMarker;
  std::string uploadIdMarker;
  bool failedFr = false;  // -failed
  std::string outDir;     // -o
  std::string format;     // -format

 private:
  template <class Line>
  assist::Error listObjectsOn(const std::string& bucket, const std::string& prefix);
  template <class Line>
  assist::Error listVersionsOn(const std::string& bucket, const std::string& prefix);
  template <class Line>
  assist::Error listUploadsOn(const std::string& bucket, const std::string& prefix);
  void printError(const assist::Error& err) const;
  // The limit of a listing of bucket contents: with -du and no -limit given,
  // the whole prefix is summed.
  int64_t contentLimit() const;

  bool newVersion_;
  FeatureMap constraints_;
  FeatureMap globals_;
};

std::shared_ptr<Command> initLs();
std::shared_ptr<Command> initLsNew();

}  // namespace command
