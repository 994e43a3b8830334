// The local paths a folder download has handed out to listed keys, so that
// no two keys write one file, and no key needs a folder where another key's
// file goes ("p/a" and "p/a/a", "p/a" and the folder marker "p/a/", a key
// listed twice).
//
// The first key in listing order keeps its path; a later one that conflicts
// with it is a failed item of the run. Listings come in key order, so the
// paths still able to conflict with a later key always form one chain of
// nested names: memory stays as small as the folder depth, however many
// keys the run lists. A listing out of order can slip past this check; the
// download itself still never puts a file into a folder or a folder over a
// file in a folder run (see downloadFileWithMetaContext), so such a pair
// ends with one failed item too, only not always the later one.
#pragma once

#include <string>
#include <vector>

#include "assist/error.h"

namespace command {

class DownloadPathClaims {
 public:
  // Claims `localPath` (no trailing "/") for `objectKey`: a file, or a folder
  // when `folder`. An error says why the key must not be downloaded; it then
  // claims nothing.
  assist::Error Claim(const std::string& objectKey, const std::string& localPath, bool folder);

 private:
  struct Claimed {
    std::string key;
    std::string path;
    bool folder = false;
  };
  // Each entry's path is a prefix of the one above it, followed there by a
  // byte up to '/': the paths a later key can still run into.
  std::vector<Claimed> chain_;
};

}  // namespace command
