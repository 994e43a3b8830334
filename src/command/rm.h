// The rm command: deletes a bucket, one object (or one version of it), or
// every object under a prefix (with -v every version and delete marker).
//
// A prefix goes one of two ways, by the bucket's file-system status: a
// bucket without the file-system feature is listed flat and deleted a page
// at a time with multi-object delete requests; any other is walked folder by
// folder, each folder's own object deleted once everything under it is gone.
//
// Two variants share everything but the client line: initRm talks to the v2
// client, initRmNew to the v3 client (taken while useNewVersion is on).
#pragma once

#include <memory>

#include "command/command.h"

namespace command {

std::shared_ptr<Command> initRm();
std::shared_ptr<Command> initRmNew();

}  // namespace command
