// Percent-encoding of URL query values.
#include "faultbay/util/net/url.h"

#include <stdio.h>

namespace faultbay {

std::string UrlEncode(const std::string& text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      char escaped[4];
      // The cast stops sign extension: where char is signed, byte C3 would otherwise print as
      // FFFFFFC3 and be cut short. Four bytes hold "%", two digits and the NUL.
      snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
      encoded += escaped;
    }
  }
  return encoded;
}

}  // namespace faultbay
