// What the engine assumes of the service: the page size of its listings and
// the order of its versions.
#pragma once

#include <string>

namespace engine {

// Keys (or uploads) asked for per listing page.
inline constexpr int kListPageSize = 1000;

// Whether the bucket's service version is at least `minimum`, comparing the
// dot-separated numbers part by part ("10.0" is newer than "3.0", a missing
// part counts as 0). An empty version, or any text that is not dotted
// numbers ("unknown" among them), is never new enough.
bool bucketVersionAtLeast(const std::string& version, const std::string& minimum);

}  // namespace engine
