/*
 * Chooses the text for a message in the current language and writes it out. A print goes from
 * Sprintf through LookupMessage to WriteLine and WriteOnce, which calls the sink or, when none is
 * set, standard output. The shared state sits in function-local statics, created on first use; the
 * current tag and the sink each have their own mutex.
 */
#include "command/i18n/i18n.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace command {
namespace {

// tag -> (English key -> translation). Written only while the catalogue is built.
std::map<std::string, std::map<std::string, std::string>>& Catalogue() {
  static std::map<std::string, std::map<std::string, std::string>> catalogue;
  return catalogue;
}

PrinterMap& Printers() {
  static PrinterMap printers;
  return printers;
}

std::mutex& LanguageMutex() {
  static std::mutex mu;
  return mu;
}

std::string& CurrentTag() {
  static std::string tag = kTagEnglish;
  return tag;
}

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

OutputSink& Sink() {
  static OutputSink sink;
  return sink;
}

// Continues after short writes: if 4 of 10 bytes go out, the next call sends 6 from offset 4. An
// error after that returns 4; an error before any byte returns the negative result.
ssize_t WriteStdout(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : n;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// One write of `text` to the current sink; the count written, 0 on failure.
size_t WriteOnce(std::string_view text) {
  OutputSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // The sink is copied so that it runs without the lock held; a sink that calls SetOutputSink
    // would otherwise deadlock.
    sink = Sink();
  }
  ssize_t n = sink ? sink(text.data(), text.size()) : WriteStdout(text.data(), text.size());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

OutputSink SetOutputSink(OutputSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  OutputSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

bool LookupMessage(const std::string& tag, const std::string& key, std::string* translation) {
  const auto& catalogue = Catalogue();
  auto lang = catalogue.find(tag);
  if (lang == catalogue.end()) return false;
  auto entry = lang->second.find(key);
  if (entry == lang->second.end()) return false;
  if (translation != nullptr) *translation = entry->second;
  return true;
}

size_t CatalogueSize(const std::string& tag) {
  auto lang = Catalogue().find(tag);
  return lang == Catalogue().end() ? 0 : lang->second.size();
}

void setStringWithoutErr(const std::string& tag, const std::string& key, const std::string& translation) {
  // Both index operators create what is absent, so a new tag needs no setup, and a repeated key is
  // overwritten.
  Catalogue()[tag][key] = translation;
}

size_t PrinterWrapper::Printf(const std::string& key) const {
  return WriteLine(Sprintf(key));
}

std::string PrinterWrapper::Sprintf(const std::string& key) const {
  std::string translation;
  if (LookupMessage(tag_, key, &translation)) return translation;
  return key;
}

size_t PrinterWrapper::WriteLine(std::string_view text) {
  size_t written = WriteOnce(text);
  WriteOnce("\n");
  return written;
}

void SetI18nStrings() {
  // Built locally and moved into place after the catalogue is filled.
  PrinterMap printers;
  printers.emplace(kTagEnglish, PrinterWrapper(kTagEnglish));
  MessageBuilderCn().buildMessage(printers);
  Printers() = std::move(printers);
}

void SetCurrentLanguage(const std::string& language) {
  SetCurrentTag(language == "chinese" ? kTagChinese : kTagEnglish);
}

void SetCurrentTag(const std::string& tag) {
  std::lock_guard<std::mutex> lock(LanguageMutex());
  CurrentTag() = tag;
}

std::string GetCurrentTag() {
  std::lock_guard<std::mutex> lock(LanguageMutex());
  return CurrentTag();
}

PrinterWrapper GetCurrentPrinter() {
  std::lock_guard<std::mutex> lock(LanguageMutex());
  const PrinterMap& printers = Printers();
  auto found = printers.find(CurrentTag());
  if (found != printers.end()) return found->second;
  // A tag without a printer falls back to English, and an empty map, as before SetI18nStrings,
  // still yields a usable printer.
  found = printers.find(kTagEnglish);
  if (found != printers.end()) return found->second;
  return PrinterWrapper(kTagEnglish);
}

}  // namespace command
