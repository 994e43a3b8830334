#include "assist/wildcard.h"

#include <uuid/uuid.h>

namespace assist {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string wildcardMasker::mask(std::string text) const {
  if (placeHolder.empty()) return text;
  return ReplaceAll(std::move(text), "\\" + wildcard, placeHolder);
}

std::string wildcardMasker::transfer(std::string text) const {
  return ReplaceAll(std::move(text), wildcard, target);
}

std::string wildcardMasker::unmask(std::string text) const {
  if (placeHolder.empty()) return text;
  return ReplaceAll(std::move(text), placeHolder, "\\" + wildcard);
}

wildcardMasker newWildcardMasker(std::string wildcard, std::string target) {
  return wildcardMasker{std::move(wildcard), std::move(target), NewUuid()};
}

std::string SanitizeInput(std::string_view text) {
  static const char kSpecial[] = {'\\', '^', '$', '.', '+', '{', '}', '(', ')', '[', ']', '|'};
  std::string out(text);
  for (const char c : kSpecial) {
    const std::string one(1, c);
    out = ReplaceAll(std::move(out), one, "\\" + one);
  }
  return out;
}

std::string AdaptWildcards(std::string_view pattern) {
  const wildcardMasker maskers[] = {newWildcardMasker("?", "."), newWildcardMasker("*", ".*?")};
  std::string text(pattern);
  for (const auto& m : maskers) text = m.mask(std::move(text));
  text = SanitizeInput(text);
  for (const auto& m : maskers) text = m.transfer(std::move(text));
  for (const auto& m : maskers) text = m.unmask(std::move(text));
  return "^" + text + "$";
}

Result<std::shared_ptr<const RE2>> CompileRegexp(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) return Error::New(re->error());
  return std::shared_ptr<const RE2>(re);
}

Result<std::shared_ptr<const RE2>> CompileWildcardInput(std::string_view pattern) {
  return CompileRegexp(AdaptWildcards(pattern));
}

}  // namespace assist
