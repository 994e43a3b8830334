// The helpers of the commands that run on the v3 client line: error
// information, printing and logging, option words and the service values
// they stand for, and the split and print of object listings.
//
// Each is the twin of a helper of the v2 line (misc.h, value_map.h,
// listing.h) and shares its implementation; the twins differ where the
// lines differ: they recognise the service error of the v3 line only, map
// "warm" and "cold" to the v3 line's storage classes and print three summary
// texts of their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/log.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/value_map.h"
#include "zekv3/client.h"
#include "zekv3/model.h"

namespace command {

// Status, code, message and request id of a v3 service error; an
// ErrorWrapper gives its wrapped text and request id; any other error its
// text.
engine::ErrorInfo getErrorInfoNew(const assist::Error& err);
// Writes `message` with the error's details to the tool log at `level`;
// returns the request id of a v3 service error and the line.
std::pair<std::string, std::string> doLogErrorNew(const assist::Error& err, assist::Level level,
                                                  const std::string& message);
// doLogErrorNew, then the line on the console; returns the request id.
std::string logErrorNew(const assist::Error& err, assist::Level level, const std::string& message);
// "Error: Status [..], error code [..], error message [..], request id [..]"
// for a v3 service error, "Error: <text>" for another; nothing for no error
// and for SkipError.
void printErrorNew(const assist::Error& err);

// The error helpers of the line a command runs on: the v3 line's when
// `newVersion`, else the v2 line's (misc.h).
std::string logErrorOn(bool newVersion, const assist::Error& err, assist::Level level,
                       const std::string& message);
void printErrorOn(bool newVersion, const assist::Error& err);
engine::ErrorInfoFunc errorInfoOn(bool newVersion);

// Option words of the v3 line (see value_map.h for the rules).
TypeCheck getBucketAclTypeNew(const std::string& word);
TypeCheck getStorageClassTypeNew(const std::string& word);
TypeCheck getAvailableZoneTypeNew(const std::string& word);
// "STANDARD", "WARM", "COLD", and the older "STANDARD_IA" and "GLACIER", to
// their words; anything else is "standard".
std::string transStorageClassTypeNew(const std::string& value);
std::string transFSStatusTypeNew(const std::string& value);

// The header options that carry -payer on every request of the v3 line
// (none while it is empty).
std::vector<zekv3::extensionHeaders> payerExtensions(const std::string& payer);

// The listing split and printers of the v3 line.
ObjectsResult getObjectsResultNew(const zekv3::ListObjectsOutput& page);
VersionsResult getVersionsResultNew(const zekv3::ListVersionsOutput& page);
int64_t printObjectsWithFormatNew(const std::string& bucket, const std::string& bytesFormat,
                                  const std::vector<zek::Content>& objects, int64_t startSum,
                                  const std::string& format);
void printListObjectsResultNew(const std::vector<std::string>& folders,
                               const std::vector<zek::Content>& objects, bool shortFormat, bool dir,
                               const std::string& format, const std::string& bucket,
                               const std::string& prefix, const std::string& nextMarker,
                               const std::string& bytesFormat);

// The texts and storage-class words of the v3 line's listings.
const ListingTexts& listingTextsV3();

}  // namespace command
