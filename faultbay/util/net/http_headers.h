// HttpHeaders: request headers by name, in bytewise name order, one value per name.
#ifndef FAULTBAY_UTIL_NET_HTTP_HEADERS_H_
#define FAULTBAY_UTIL_NET_HTTP_HEADERS_H_

#include <map>
#include <string>

namespace faultbay {

using HttpHeaders = std::map<std::string, std::string>;

constexpr char kContentType[] = "Content-Type";
constexpr char kContentLength[] = "Content-Length";
constexpr char kContentEncoding[] = "Content-Encoding";
constexpr char kTransferEncoding[] = "Transfer-Encoding";

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_HTTP_HEADERS_H_
