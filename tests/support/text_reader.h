// Readers of a fixed text, for tests of the readers and bodies stacked on
// them. Header only: the tests that use it link the reader interfaces.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "assist/error.h"
#include "assist/io.h"

namespace testsupport {

// Reads the text once; it cannot start over.
class TextReader : public assist::ByteReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  assist::Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, text_.size() - pos_);
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 protected:
  std::string text_;
  size_t pos_ = 0;
};

// Starts over from the first byte at every Reset, which it counts; once
// `refuse` is set a Reset gives that error and moves nothing.
class RewindableTextReader : public TextReader, public assist::Rewindable {
 public:
  using TextReader::TextReader;
  assist::Error Reset() override {
    ++resets;
    if (refuse) return refuse;
    pos_ = 0;
    return assist::Error();
  }
  int resets = 0;
  assist::Error refuse;
};

}  // namespace testsupport
