// The listings of the recursive commands (chattri, restore):
// submitObjects and submitVersions go through a listing's pages and hand one
// action per listed object or version to a pool, behind submitListObjectsTask
// and submitListVersionsTask of both client lines, over any pager of
// zek/pager.h. refuseOutside and AbortLog serve the commands' own listing
// loops too (rm, abort). Private to the command library.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "assist/gofmt.h"
#include "assist/log.h"
#include "command/misc.h"
#include "command/recursive.h"
#include "command/result.h"
#include "concurrent/pool.h"
#include "zek/pager.h"

namespace command::recursive_listing {

inline int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// Logs, when the listing ends, that it was cut short by an abort.
struct AbortLog {
  const std::atomic<int32_t>& abort;
  ~AbortLog() {
    if (abort.load() == 1) {
      assist::DoLog(
          assist::Level::ERROR,
          "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate "
          "the root cause");
    }
  }
};

// True when a listed entry lies outside the prefix `pager` asked for: it is
// then booked as a failed job of `cmd` (`idField` as in bookRefusedEntry)
// and nothing is to be done for it. The caller counts it among its jobs.
template <class PagerT>
bool refuseOutside(Recursion& cmd, const PagerT& pager, const std::string& bucket,
                   const std::string& objectKey, const std::string& idField) {
  assist::Error refused = pager.check(objectKey);
  if (!refused) return false;
  cmd.bookRefusedEntry(bucket, objectKey, idField, refused);
  return true;
}

template <class PagerT>
ListResult submitObjects(Recursion& cmd, PagerT& pager, const std::string& bucket, const std::string& prefix,
                         const std::string& actionName, concurrent::Pool& pool, progress::SingleBarChan* bar,
                         const Recursion::ObjectAction& objectAction,
                         const Recursion::ContentFilter& filter) {
  std::atomic<int64_t> count{0};
  const AbortLog abortLog{cmd.reports().abort};
  while (!pager.done()) {
    if (cmd.reports().abort.load() == 1) return {count.load(), assist::Error()};
    const std::string sentMarker = pager.marker();
    const auto start = std::chrono::steady_clock::now();
    auto output = pager.Next();
    if (!output.ok()) return {count.load(), output.error()};
    assist::DoLog(assist::Level::DEBUG,
                  "List objects in the bucket [%s] to %s successfully, cost [%d], request id [%s]", bucket,
                  actionName, millisSince(start), output->RequestId);
    for (const zek::Content& content : output->Contents) {
      if (cmd.reports().abort.load() == 1) return {count.load(), assist::Error()};
      if (refuseOutside(cmd, pager, bucket, content.Key, "n/a")) {
        count.fetch_add(1);
        continue;
      }
      if (filter && filter(content)) continue;
      if (!cmd.force &&
          !confirm("Do you want %s object [%s] ? Please input (y/n) to confirm:", actionName, content.Key)) {
        continue;
      }
      count.fetch_add(1);
      pool.ExecuteFunc([objectAction, bucket, objectKey = content.Key, bar]() {
        handleResult(objectAction(bucket, objectKey), bar);
      });
    }
    if (!output->IsTruncated) {
      assist::DoLog(assist::Level::INFO, "List objects to %s finished, bucket [%s], prefix [%s], marker [%s]",
                    actionName, bucket, prefix, sentMarker);
    }
  }
  return {count.load(), assist::Error()};
}

template <class PagerT>
ListResult submitVersions(Recursion& cmd, PagerT& pager, const std::string& bucket, const std::string& prefix,
                          const std::string& actionName, concurrent::Pool& pool, progress::SingleBarChan* bar,
                          const Recursion::VersionAction& versionAction,
                          const Recursion::VersionFilter& versionFilter,
                          const Recursion::DeleteMarkerFilter& deleteMarkerFilter,
                          bool includeDeleteMarkers) {
  std::atomic<int64_t> count{0};
  const AbortLog abortLog{cmd.reports().abort};

  // Returns false when the listing is to stop (aborted).
  auto submit = [&](const std::string& objectKey, const std::string& versionId) {
    if (cmd.reports().abort.load() == 1) return false;
    if (!cmd.force &&
        !confirm("Do you want %s object [%s] with version id [%s] ? Please input (y/n) to confirm:",
                 actionName, objectKey, versionId)) {
      return true;
    }
    count.fetch_add(1);
    pool.ExecuteFunc([versionAction, bucket, objectKey, versionId, bar]() {
      handleResult(versionAction(bucket, objectKey, versionId), bar);
    });
    return true;
  };

  auto refuse = [&](const std::string& objectKey, const std::string& versionId) {
    if (!refuseOutside(cmd, pager, bucket, objectKey, ReportFiles::versionField(versionId))) return false;
    count.fetch_add(1);
    return true;
  };

  while (!pager.done()) {
    if (cmd.reports().abort.load() == 1) return {count.load(), assist::Error()};
    const zek::KeyPairMarker sent = pager.marker();
    const auto start = std::chrono::steady_clock::now();
    auto output = pager.Next();
    if (!output.ok()) return {count.load(), output.error()};
    assist::DoLog(assist::Level::INFO,
                  "List versioning objects in the bucket [%s] to %s successfully, cost [%d], request id [%s]",
                  bucket, actionName, millisSince(start), output->RequestId);
    for (const zek::Version& version : output->Versions) {
      if (cmd.reports().abort.load() == 1) return {count.load(), assist::Error()};
      if (refuse(version.Key, version.VersionId)) continue;
      if (versionFilter && versionFilter(version)) continue;
      if (!submit(version.Key, version.VersionId)) return {count.load(), assist::Error()};
    }
    if (includeDeleteMarkers) {
      for (const zek::DeleteMarker& marker : output->DeleteMarkers) {
        if (cmd.reports().abort.load() == 1) return {count.load(), assist::Error()};
        if (refuse(marker.Key, marker.VersionId)) continue;
        if (deleteMarkerFilter && deleteMarkerFilter(marker)) continue;
        if (!submit(marker.Key, marker.VersionId)) return {count.load(), assist::Error()};
      }
    }
    if (!output->IsTruncated) {
      assist::DoLog(assist::Level::INFO,
                    "List versioning objects to %s finished, bucket [%s], prefix [%s], marker [%s], "
                    "versionIdMarker [%s]",
                    actionName, bucket, prefix, sent.key, sent.second);
    }
  }
  return {count.load(), assist::Error()};
}

}  // namespace command::recursive_listing
