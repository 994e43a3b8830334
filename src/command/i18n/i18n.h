// Help languages. Every help, usage and description text is written in
// English, and that English text is also the key of the message catalogue.
// The English printer prints each text unchanged; the Chinese printer prints
// the translation that the catalogue holds for the text, or the English text
// itself when there is none.
//
// Start-up calls SetI18nStrings once, before any help is printed, and then
// SetCurrentLanguage with the configured help language. The printer map and the
// catalogue are read without a lock afterwards; only the current tag is guarded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "assist/gofmt.h"

namespace command {

// Language tags of the two help languages.
inline constexpr char kTagEnglish[] = "en-GB";
inline constexpr char kTagChinese[] = "zh";

// Receives the bytes that Printf writes and returns the count written, or a
// negative value on failure (the contract of write(2)). An empty sink writes to
// standard output.
using OutputSink = std::function<ssize_t(const char* data, size_t size)>;

// Replaces the process-wide sink of Printf and returns the previous one. Meant
// for tests that capture what the help code prints.
OutputSink SetOutputSink(OutputSink sink);

// Looks up the translation of `key` for `tag` in the catalogue.
bool LookupMessage(const std::string& tag, const std::string& key, std::string* translation);
// Number of catalogue entries of `tag`.
size_t CatalogueSize(const std::string& tag);

// The message printer of one language.
class PrinterWrapper {
 public:
  explicit PrinterWrapper(std::string tag = kTagEnglish) : tag_(std::move(tag)) {}

  const std::string& tag() const { return tag_; }

  // Writes the text chosen for `key` to the output with one write and then a
  // line feed with a separate write. Returns the count written before the line
  // feed.
  size_t Printf(const std::string& key) const;
  template <class... A>
  size_t Printf(const std::string& key, const A&... args) const {
    return WriteLine(Sprintf(key, args...));
  }

  // The translation of `key` for this printer's language, else `key` itself.
  std::string Sprintf(const std::string& key) const;
  // The chosen text used as a format for `args`.
  template <class... A>
  std::string Sprintf(const std::string& key, const A&... args) const {
    return assist::Sprintf(Sprintf(key), args...);
  }

 private:
  static size_t WriteLine(std::string_view text);

  std::string tag_;
};

using PrinterMap = std::map<std::string, PrinterWrapper>;

// Builds the printer map (en-GB and zh) and fills the Chinese catalogue.
void SetI18nStrings();
// Exactly "chinese" selects Chinese; every other text selects English.
void SetCurrentLanguage(const std::string& language);
// Sets the current language tag.
void SetCurrentTag(const std::string& tag);
// The current tag (en-GB until SetCurrentTag changes it).
std::string GetCurrentTag();
// The printer of the current tag; the English printer when the map has none.
PrinterWrapper GetCurrentPrinter();

// Stores a plain-text translation of `key` for `tag`; never fails.
void setStringWithoutErr(const std::string& tag, const std::string& key, const std::string& translation);

// Fills the Chinese catalogue, one setter per command group.
class MessageBuilderCn {
 public:
  // Adds the zh printer to `printers`, then sets every Chinese entry.
  void buildMessage(PrinterMap& printers) const;

  void setCommonStrings() const;
  void setAbortStrings() const;
  void setChattriStrings() const;
  void setClearStrings() const;
  void setConfigStrings() const;
  void setHelpStrings() const;
  void setLsStrings() const;
  void setMbStrings() const;
  void setRestoreStrings() const;
  void setRmStrings() const;
  void setStatStrings() const;
  void setCpStrings() const;
  void setMvStrings() const;
  void setSyncStrings() const;
  void setVersionStrings() const;
  void setSignStrings() const;
  void setShareLsStrings() const;
  void setShareCpStrings() const;
  void setShareCrtStrings() const;
  void setHashStrings() const;
  void setBucketPolicyStrings() const;
  void setUpdateVersionStrings() const;
};

}  // namespace command
