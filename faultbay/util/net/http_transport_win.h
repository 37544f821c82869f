// HttpTransportWin: HttpTransport over WinHTTP.
//
// Execute is synchronous for its caller; underneath, one WinHttpExchange carries the
// request under one deadline, and every WinHTTP handle is opened and closed within one
// Execute. Failures of WinHTTP
// calls are logged as "<call>: <system text> (0x<code>)", the text coming from the
// system's and winhttp.dll's message tables.
#ifndef FAULTBAY_UTIL_NET_HTTP_TRANSPORT_WIN_H_
#define FAULTBAY_UTIL_NET_HTTP_TRANSPORT_WIN_H_

#include <stdint.h>

#include <string>

#include "faultbay/util/net/http_transport.h"

namespace faultbay {

class WinHttpExchange;

class HttpTransportWin final : public HttpTransport {
 public:
  HttpTransportWin();
  ~HttpTransportWin() override;

  [[nodiscard]] bool Execute(std::string* response_body) override;

 private:
  // Records what the exchange's failure means; returns false.
  bool Failed(const WinHttpExchange& exchange);
  // Receives the answer and reads it whole; the body is kept only for a status of
  // 200 to 203.
  [[nodiscard]] bool ReadAnswer(WinHttpExchange* exchange, std::string* response_body);
};

namespace internal {

// "Faultbay/0.8.0 WinHTTP", then "/a.b.c.d" with winhttp.dll's file version and
// " Windows_NT/a.b.c.d (x64[; WoW64])" with kernel32.dll's, each when it can be read.
std::string HttpUserAgent();

// The text logged for a failed WinHTTP call `name` with error `error`.
std::string WinHttpErrorText(const char* name, uint32_t error);

// The size line of one chunk: lower-case hex without leading zeros.
std::string ChunkSizeText(size_t size);

}  // namespace internal

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_HTTP_TRANSPORT_WIN_H_
