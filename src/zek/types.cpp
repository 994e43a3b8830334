/*
 * Supplies the default body decoder, which ignores its input and succeeds.
 */
#include "zek/types.h"

namespace zek {

Error IOutput::decodeBody(const std::string& body, bool xmlResult) {
  (void)body;
  (void)xmlResult;
  return Error();
}

}  // namespace zek
