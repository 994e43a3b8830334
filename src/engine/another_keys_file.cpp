/*
 * Builds the refusal as an AnotherKeysFileError inside a general Error, so the kind survives along
 * with the text.
 */
#include "engine/another_keys_file.h"

#include <memory>

#include "assist/gofmt.h"

namespace engine {

assist::Error anotherKeysFile(const std::string& objectKey, const std::string& localPath) {
  return assist::Error(std::make_shared<AnotherKeysFileError>(assist::Sprintf(
      "The key [%s] would be written to [%s], the file of another key", objectKey, localPath)));
}

}  // namespace engine
