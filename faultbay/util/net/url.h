// Percent-encoding of URL query values.
#ifndef FAULTBAY_UTIL_NET_URL_H_
#define FAULTBAY_UTIL_NET_URL_H_

#include <string>

namespace faultbay {

// ASCII letters, digits and "-_.~" pass unchanged; every other byte becomes "%" and
// two upper-case hex digits (a space is "%20", never "+").
std::string UrlEncode(const std::string& text);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_URL_H_
