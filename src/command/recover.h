// The re-run of the failed items of an earlier transfer run
// (`cp -recover=taskId`).
//
// The earlier run's failed reports are found in the output folder itself by
// their exact names ("cp_", "sync_" or "mv_", "failed_report_", a 14-digit
// stamp, "_", the task id, ".txt"); every item line becomes one upload,
// download or copy run through the per-object drivers (record mode 2). The
// re-run has a task id and reports of its own, so its failures can be
// re-run in turn.
//
// Nothing is ever done to a guessed name: a line whose source and
// destination cannot be told apart in exactly one way is booked as failed
// and carried into the new failed report, with the reason in place of its
// old error (carriedOverText); so is an item that a filter of the re-run
// (-exclude, -include, -timeRange) leaves out, or that the user declines at
// its question, which stays a failed item of the task. A last line without
// its line break is a piece of a line cut short, never an item; it stays in
// its report, and the run ends as incomplete (as it does whenever an item is
// left neither done nor carried over). An item that appears several times
// runs once. With
// -clear the old reports are deleted only after a real run that read them
// completely, re-drove or carried over every line and wrote its own failed
// report whole.
//
// Names in the lines are escaped (assist::EscapeRecordArg) and read back
// exactly; a "?versionId=" or "?srcVersionId=" that is no version suffix is
// escaped too, so a key holding one is re-run as itself. A report names the roots of its run in the lines
// that follow its start line; an item runs only within them (a download writes only below the run's
// destination, an upload reads only below its source, a copy stays within both prefixes); any other item is a
// failed item of the re-run. A report written before roots were recorded names none: its items run only when
// the user confirms each one, so with -f they are failed items.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "assist/error.h"
#include "command/recover_line.h"
#include "command/transfer/transfer_command.h"

namespace command {

// The entry point. `cmd` holds the parsed options of cp; `clear` is -clear.
assist::Error doRecover(TransferCore& cmd, const std::string& taskId, bool clear);

// Kinds of a re-run item.
inline constexpr int kRecoverUpload = 0;
inline constexpr int kRecoverDownload = 1;
inline constexpr int kRecoverCopy = 2;

// The item of a source and destination text; kind -1 when a cloud URL in it
// names no bucket and key.
struct RecoverItem {
  int kind = -1;
  std::string fileUrl;  // local path of an upload or download
  std::string srcBucket, srcKey, versionId;
  std::string dstBucket, dstKey;
};
// `src` and `dst` are the texts as the line writes them (escaped): the
// version suffix is split off before the names are unescaped.
RecoverItem analyseTask(const std::string& src, const std::string& dst);

// The roots of the run that wrote a failed report, as its leading lines
// name them (texts unescaped); `recorded` when it names a source and a
// destination.
struct RecoverRoots {
  bool recorded = false;
  std::vector<std::string> sources;      // local paths or zek:// urls
  std::vector<std::string> sourceLists;  // list files of an upload of listed files
  std::vector<std::string> destinations;
  std::set<std::string> listed;  // the paths those lists name, read with the roots
};
// Reads the roots from the leading lines of a report: the start line, empty
// lines and root lines; the first other line ends them, so a line further
// down never names a root.
RecoverRoots readRecoverRoots(const std::string& path);
// Empty when the item lies within the roots, else why it does not. Local
// paths must be absolute and hold no "." or ".." element; a local source
// root also admits the paths below its real path (an upload with -link).
std::string checkWithinRoots(const RecoverItem& item, const RecoverRoots& roots);

}  // namespace command
