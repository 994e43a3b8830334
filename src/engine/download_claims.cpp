#include "engine/download_claims.h"

#include "assist/gofmt.h"

namespace command {

using assist::Error;

namespace {

// Whether a later key in listing order may still land at or below `outer`
// once `path` has been listed: `path` is `outer` or continues it with a
// byte that sorts up to '/'.
bool within(const std::string& outer, const std::string& path) {
  if (!path.starts_with(outer)) return false;
  return path.size() == outer.size() || static_cast<unsigned char>(path[outer.size()]) <= '/';
}

}  // namespace

Error DownloadPathClaims::Claim(const std::string& objectKey, const std::string& localPath, bool folder) {
  while (!chain_.empty() && !within(chain_.back().path, localPath)) {
    const Claimed& below = chain_.back();
    // Only a listing out of order names a path below this one first.
    if (!folder && below.path.starts_with(localPath + "/")) {
      return Error::New(
          assist::Sprintf("The key [%s] would be written to [%s], a folder that the key [%s] needs",
                          objectKey, localPath, below.key));
    }
    chain_.pop_back();
  }
  bool claimedAlready = false;
  for (const Claimed& e : chain_) {
    if (e.key == objectKey) {
      return Error::New(assist::Sprintf("The key [%s] is listed twice", objectKey));
    }
    if (e.path == localPath) {
      if (e.folder && folder) {
        claimedAlready = true;
        continue;
      }
      if (!e.folder && !folder) {
        return Error::New(assist::Sprintf("The key [%s] would be written to [%s], the file of the key [%s]",
                                          objectKey, localPath, e.key));
      }
      if (folder) {
        return Error::New(assist::Sprintf("The key [%s] needs the folder [%s], where the key [%s] is a file",
                                          objectKey, localPath, e.key));
      }
      return Error::New(
          assist::Sprintf("The key [%s] would be written to [%s], a folder that the key [%s] needs",
                          objectKey, localPath, e.key));
    }
    if (!e.folder && localPath.starts_with(e.path + "/")) {
      return Error::New(assist::Sprintf("The key [%s] needs the folder [%s], where the key [%s] is a file",
                                        objectKey, e.path, e.key));
    }
  }
  if (!claimedAlready) chain_.push_back({objectKey, localPath, folder});
  return Error();
}

}  // namespace command
