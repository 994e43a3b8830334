// The clear command: removes the checkpoint files that interrupted resumable
// transfers left in the checkpoint folder, together with what they hold on
// to. For an upload or copy checkpoint it aborts the multipart upload the
// checkpoint names, for a download checkpoint it deletes the temporary file,
// then it deletes the checkpoint. One run clears one kind.
//
// Only what is certainly ours is deleted:
//  - a checkpoint is a regular file named "<32 hex digits>.txt" in the kind's
//    subfolder (or below it) whose content decodes as a checkpoint of that
//    kind; anything else is left alone and listed as skipped;
//  - an upload counts as dealt with when the abort succeeds or the service
//    answers 404 (upload, key or bucket gone); any other answer keeps the
//    checkpoint, so the billed upload stays findable;
//  - a temporary download file is deleted only when its name is one of ours
//    ("<uuid>.zek.temp") and it is a regular file: in the folder of the
//    download's destination, or in another folder (a folder of temporary
//    files) when it also has the length its checkpoint records;
//  - a download checkpoint whose run still downloads (it holds the
//    checkpoint's lock, see download_checkpoint.h) is kept, a failed item.
// initClear aborts through the v2 client, initClearNew through the v3 client.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"

namespace command {

// Whether `name` (a base name) is the name of a checkpoint file.
bool isCheckpointFileName(const std::string& name);
// Whether `tempUrl` names one of our temporary download files for the
// destination `fileUrl`: "<uuid>.zek.temp" in the destination's folder.
bool isOwnDownloadTempFile(const std::string& tempUrl, const std::string& fileUrl);
// Whether `tempUrl` is an absolute path whose name is one of our temporary
// download files' ("<uuid>.zek.temp"), in whatever folder.
bool isOwnDownloadTempName(const std::string& tempUrl);

std::shared_ptr<Command> initClear();
std::shared_ptr<Command> initClearNew();

}  // namespace command
