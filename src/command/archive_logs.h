// The archive command: packs the program's log files (the tool log and the
// two client-library logs, each with its rotated backups) into one zip file,
// and given a cloud URL uploads that file and deletes the local copy.
//
// The zip file is private (0600) and written kill-safe: it is built in a
// temporary file beside the target, synced, and renamed into place only once
// the archive is closed without error; success is reported only then. An
// archive for a bucket is built in a file of its own in the temp folder
// (TMPDIR, else /tmp), created exclusively, so that two runs never share it
// and a program folder the user cannot write does not matter; the object is
// checked against it after the upload (size, and the MD5 when the ETag is
// one), and the file is removed however the run ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"

namespace command {

// One log source: the folder of a log file and the base name that its file
// and backups contain.
struct LogRecord {
  std::string logType;  // "sdkLogPath", "utilLogPath" or "sdkLogPathV3"
  std::string logDir;
  std::string filePattern;
};

// The log sources of the run's settings, in order; a source whose folder is
// not a real folder (missing, a file, a link) is left out.
std::vector<LogRecord> getLogRecords();

// The zip path for the first argument (empty: none given): the default
// name in a folder, a path with a final slash taken as a folder to be made,
// else the path itself; absolute, ending in ".zip".
std::string archiveZipPath(const std::string& argument, bool given);

std::shared_ptr<Command> initArchive();

}  // namespace command
