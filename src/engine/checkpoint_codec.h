// The XML codec of checkpoint records, apart from the files that hold them
// (checkpoint.h: loading, writing, disposal).
//
// A record is one XML element on one line, without declaration; character
// data escapes quotes, white space a parser would fold and every other
// control byte, so every byte of a key or path comes back as it was
// written. The decoder is strict: the root must be the record's, every
// number in range, no element of the record twice, and the parts numbered
// 1, 2, ... in order, tiling the planned size exactly (offsets and ranges
// contiguous from 0), within the planners' limits; a completed upload or
// copy part must carry its ETag. Unknown elements are ignored. A text that
// fails to decode may still be salvaged for what it names.
#pragma once

#include <string>

#include "assist/error.h"
#include "engine/checkpoint_records.h"

namespace engine {

// The XML text of a record, one line, no declaration.
std::string encodeCheckpoint(const UploadFileCheckpoint& record);
std::string encodeCheckpoint(const DownloadFileCheckpoint& record);
std::string encodeCheckpoint(const CopyObjectCheckpoint& record);

// Decodes `text` into `record`; elements the text lacks keep the record's
// values. On any failure the record is untouched and the error reads
// "checkpoint file is damaged: <what>".
assist::Error decodeCheckpoint(const std::string& text, UploadFileCheckpoint& record);
assist::Error decodeCheckpoint(const std::string& text, DownloadFileCheckpoint& record);
assist::Error decodeCheckpoint(const std::string& text, CopyObjectCheckpoint& record);

// What a text that failed to decode still names, read from the raw text (a
// torn or damaged document too). A temporary file is salvaged only when its
// name is one of our own ("<name>.zek.temp"): a damaged file must not lead
// anyone to delete anything else.
CheckpointSalvage salvageCheckpoint(const std::string& text);

// The error of a checkpoint text found damaged before it could be decoded:
// "checkpoint file is damaged: <what>".
assist::Error checkpointDecodeError(const std::string& what);

}  // namespace engine
