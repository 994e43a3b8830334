// The bucketpolicy command: gets, puts or deletes the policy of one bucket.
//
// The policy is a JSON text that the service stores as it was sent: `put`
// sends a local file's bytes unchanged, `get` prints the stored policy
// re-indented or writes it to a local file, `delete` removes it. Two variants
// share everything but the client line: initBucketPolicyCommand on the v2
// client, initBucketPolicyCommandNew on the v3 client (taken while the global
// feature useNewVersion is on).
//
// `get` into a file writes through a temporary file that is synced and
// renamed into place, so a failed or interrupted run leaves the old file as
// it was. A stored policy that is not valid JSON is an error: nothing is
// written and the run does not report success.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "command/cloud_url.h"

namespace command {

// Re-indents a JSON text: one member or element per line, four blanks per
// level, ": " after member names, "{}" and "[]" kept compact, no line end
// after the last token. The text of every token (numbers, escapes) and the
// order of members are kept; whitespace between tokens is replaced. A text
// that is not one valid JSON value is refused with the position of the fault.
assist::Result<std::string> indentJson(std::string_view text);
// A JSON text as the console shows it (engine::escapeConsoleJson): DEL and
// the UTF-8 encoded 8-bit controls (U+0080-U+009F; U+009B opens a sequence
// on many terminals), which a valid text may hold raw inside its strings,
// written as the escapes "\u007f" and "\u0080".."\u009f", so the printed
// text is the same JSON value and still valid; a byte that is no part of a
// valid UTF-8 sequence (no valid text holds one) as "\xHH". Every other byte
// is kept: the other controls cannot stand raw in a valid text, and a file
// written by `get` keeps the stored characters.
std::string jsonForConsole(std::string_view json);

std::shared_ptr<Command> initBucketPolicyCommand();
std::shared_ptr<Command> initBucketPolicyCommandNew();

}  // namespace command
