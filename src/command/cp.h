// The cp command object (cp.cpp; its folder branches in cp_folder.cpp).
#pragma once

#include <sys/stat.h>

#include <string>

#include "command/transfer_front.h"

namespace command {

class CpCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  TransferCore core_{*this, reports_, rec_, par_};
  TransferFront front_{*this, reports_, rec_, par_, core_};

  CpCommand();

  void define() override;
  assist::Error action() override;
  void help() const override;

  // -msm: 0 one source, 1 a list separated by ",", 2 a list file.
  int multiSourceMode = 0;
  // -clear: the re-run deletes the failed reports it has re-driven.
  bool clear = false;

  // The path to upload for a symbolic link, its status, the relative
  // folder of a linked folder and whether it is one; `err` is the exit
  // error after the problem was printed.
  struct SymlinkSource {
    std::string path;
    std::string relFolder;
    bool fromLink = false;
    // The link given as the source when -link followed it to a file: what
    // an archive step removes, the file at `path` staying where it is.
    std::string link;
    struct stat info {};
    assist::Error err;
  };
  SymlinkSource getModeSymlinkStat(const std::string& absPath, const struct stat& info);

  assist::Error doUpload(const std::string& source, const std::string& dstUrl);
  assist::Error doDownload(const std::string& cloudUrl, const std::string& localPath);
  // The branches of a download into `dest`; `absPath` is the destination
  // as the user gave it (absolute), `typedPath` as typed.
  assist::Error doDownloadWithoutRecursive(const std::string& bucket, const std::string& objectKey,
                                           const std::string& absPath, const std::string& typedPath,
                                           const LocalDestination& dest);
  // The -r branch of a download: bucket probe, then the folder run.
  assist::Error downloadFolder(const std::string& bucket, const std::string& objectKey,
                               const std::string& absPath, const LocalDestination& dest);
  assist::Error doCopy(const std::string& srcUrl, const std::string& dstUrl);
  assist::Error doCopyWithoutRecursive(const std::string& srcBucket, const std::string& dstBucket,
                                       const std::string& srcKey, const std::string& dstKey,
                                       const ObjectParams& params);

 private:
  assist::Error doRecoverFromCp();

  FeatureMap constraints_;
  FeatureMap globals_;
};

}  // namespace command
