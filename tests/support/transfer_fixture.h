// Shared pieces of the transfer engine's tests: a report sink that keeps its
// lines, a transfer command that talks through a given client, the file
// helpers and the jobs of the drivers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/log.h"
#include "command/transfer/transfer_command.h"
#include "command/transfer/walk_hooks.h"
#include "engine/download.h"
#include "engine/download_folder.h"
#include "engine/job.h"
#include "engine/upload.h"
#include "support/memory_recorder.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace command {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A report sink that keeps its lines.
using memoryRecorder = testsupport::MemoryRecorder;

// A transfer command whose main client the test sets.
class clientTransferCommand : public TransferCommand {
 public:
  Error action() override { return Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The job of an upload of the local file `path`, as lstat sees it now, into
// `bucket`/`key`.
inline engine::ObjectJob uploadJobOf(const std::string& bucket, const std::string& key,
                                     const std::string& path,
                                     engine::RecordMode recordMode = engine::RecordMode::Report) {
  engine::ObjectJob job;
  job.object = {bucket, key, ""};
  job.localPath = path;
  job.localStat = lstatOf(path);
  job.hasStat = true;
  job.recordMode = recordMode;
  return job;
}

// The job of a download of `bucket`/`key` into `path`, with what lstat
// finds there.
inline engine::ObjectJob downloadJobOf(const std::string& bucket, const std::string& key,
                                       const std::string& path,
                                       engine::RecordMode recordMode = engine::RecordMode::Report) {
  engine::ObjectJob job;
  job.object = {bucket, key, ""};
  job.localPath = path;
  job.hasStat = ::lstat(path.c_str(), &job.localStat) == 0;
  if (!job.hasStat) job.localStat = {};
  job.recordMode = recordMode;
  return job;
}

// The job of a copy of `srcBucket`/`src` to "bkt"/`dst`, with `meta`.
inline engine::ObjectJob copyJobOf(const std::string& srcBucket, const std::string& src,
                                   const std::string& dst, const engine::Metadata& meta = {},
                                   engine::RecordMode recordMode = engine::RecordMode::Report) {
  engine::ObjectJob job;
  job.object = {srcBucket, src, ""};
  job.destination = {"bkt", dst, ""};
  job.metadata = meta;
  job.recordMode = recordMode;
  return job;
}

}  // namespace command
