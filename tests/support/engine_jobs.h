// The jobs of the engine's drivers as the tests make them: an upload of a
// local file, a download to a local path, a copy into "bkt".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/job.h"

namespace engine {

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The job of an upload of the local file `path`, as lstat sees it now, into
// `bucket`/`key`.
inline ObjectJob uploadJobOf(const std::string& bucket, const std::string& key, const std::string& path,
                             RecordMode recordMode = RecordMode::Report) {
  ObjectJob job;
  job.object = {bucket, key, ""};
  job.localPath = path;
  job.localStat = lstatOf(path);
  job.hasStat = true;
  job.recordMode = recordMode;
  return job;
}

// The job of a download of `bucket`/`key` into `path`, with what lstat
// finds there.
inline ObjectJob downloadJobOf(const std::string& bucket, const std::string& key, const std::string& path,
                               RecordMode recordMode = RecordMode::Report) {
  ObjectJob job;
  job.object = {bucket, key, ""};
  job.localPath = path;
  job.hasStat = ::lstat(path.c_str(), &job.localStat) == 0;
  if (!job.hasStat) job.localStat = {};
  job.recordMode = recordMode;
  return job;
}

// The job of a copy of `srcBucket`/`src` to "bkt"/`dst`, with `meta`.
inline ObjectJob copyJobOf(const std::string& srcBucket, const std::string& src, const std::string& dst,
                           const Metadata& meta = {}, RecordMode recordMode = RecordMode::Report) {
  ObjectJob job;
  job.object = {srcBucket, src, ""};
  job.destination = {"bkt", dst, ""};
  job.metadata = meta;
  job.recordMode = recordMode;
  return job;
}

}  // namespace engine
