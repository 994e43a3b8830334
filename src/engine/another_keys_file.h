// The refusal of a key of a folder download whose local path is, or reaches,
// the file of another key: "The key [k] would be written to [path], the file
// of another key". Its own kind, so that a download in parts refused at its
// last step gives up its temporary file (the file can never go there in this
// run), and so that the path claims and the bookings refuse in one voice.
#pragma once

#include <string>
#include <utility>

#include "assist/error.h"

namespace engine {

class AnotherKeysFileError : public assist::ErrorDetail {
 public:
  explicit AnotherKeysFileError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

assist::Error anotherKeysFile(const std::string& objectKey, const std::string& localPath);

}  // namespace engine
