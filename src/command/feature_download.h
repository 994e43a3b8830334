// The download of the feature table from the release endpoint, its merge into
// the table in force and the feature file in the home folder.
//
// Nothing here prints or stops the run: a table that cannot be fetched or
// decoded leaves the table in force as it was.
#pragma once

#include <functional>
#include <string>

#include "assist/error.h"
#include "command/features/features.h"

namespace command {

// Downloads "featureConfig.json" from the feature base, merges it into the
// table in force and writes the feature file. True when the download and the
// decoding both succeeded (the command map must then be built again).
// `refresh` is always true; it is kept for the callers' sake.
bool getFeatureConfig(bool refresh);

// Up to 1 + the feature-download retry count attempts of downloadFile, no
// pause between them; the last failure is the result.
assist::Result<std::string> downloadFileWithRetry(const std::string& url);
// One attempt: the body of a reply below 300, otherwise an error.
assist::Result<std::string> downloadFile(const std::string& url);

// Merges the JSON document `body` into `table`: every entry that the document
// names replaces the entry of that name as a whole, a null map empties the
// map, member names of the records match without regard to case. On a
// malformed document or a value of the wrong type `table` is left unchanged
// and the error is returned.
assist::Error mergeFeatureConfig(const std::string& body, FeatureConfig& table);

// The feature file's text for `table`: sorted keys, two blanks of indentation,
// [] for an empty constraint list and null for an absent one, no final line end.
std::string encodeFeatureConfig(const FeatureConfig& table);

// Writes ~/.zektool_feature/featureConfig.json from the table in force. Every
// failure is silent.
void initFeatureDirectory();

// The home folder used for the feature file. The default is the program's own
// (assist::Home); tests may replace it.
void SetFeatureHomeResolver(std::function<assist::Result<std::string>()> resolver);

}  // namespace command
