// The sign command: presigned GET URLs through which anyone can download an
// object until the URL expires. One object's URL is printed; with -r every
// object under a prefix gets one, written to the succeed report, which is
// readable by its owner only (the URLs are bearer credentials). Signing is
// local, on the v2 client; only the listing of -r reaches the service. A URL
// is never produced without credentials.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"

namespace command {

// The printed form of a signed URL. For the service the first
// "?AWSAccessKeyId=" becomes "?AccessKeyId="; a URL whose query starts with
// another member is kept. With `standardName` (the user talks to another
// S3-style server: an IPv4 endpoint or signature=v2) the URL stays as signed,
// since such servers accept the standard name only.
std::string printedSignedUrl(const std::string& signedUrl, bool standardName);

std::shared_ptr<Command> initSign();

}  // namespace command
