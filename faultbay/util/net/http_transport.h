// HttpTransport: one synchronous HTTP request with a streamed body.
//
//   std::unique_ptr<HttpTransport> http = HttpTransport::Create();
//   http->SetUrl("http://127.0.0.1:8080/upload");
//   http->SetHeader("Content-Type", "text/plain");
//   http->SetBodyStream(std::make_unique<StringBodyStream>("hello"));
//   http->SetTimeout(60.0);
//   std::string response;
//   if (!http->Execute(&response)) ...;   // the cause is logged
//
// Unless a "Content-Length" header is set, the body goes out with chunked transfer
// encoding, in pieces of at most 32768 bytes pulled from the body stream, so a body
// of any size is streamed. A transport is used for one request on one thread.
#ifndef FAULTBAY_UTIL_NET_HTTP_TRANSPORT_H_
#define FAULTBAY_UTIL_NET_HTTP_TRANSPORT_H_

#include <stddef.h>

#include <memory>
#include <string>

#include "faultbay/util/net/http_body.h"
#include "faultbay/util/net/http_headers.h"

namespace faultbay {

class HttpTransport {
 public:
  // The platform's transport (WinHTTP on Windows).
  static std::unique_ptr<HttpTransport> Create();

  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  virtual ~HttpTransport();

  // Default "POST".
  void SetMethod(const std::string& method) { method_ = method; }
  // UTF-8; a fragment ("#...") is never sent.
  void SetUrl(const std::string& url) { url_ = url; }
  // Replaces an earlier value of the same name.
  void SetHeader(const std::string& name, const std::string& value) {
    headers_[name] = value;
  }
  void SetBodyStream(std::unique_ptr<HttpBodyStream> body) { body_ = std::move(body); }
  // Bounds the whole exchange, from the first step to the answer's last byte (and each
  // step of it as well). Default 15.
  void SetTimeout(double seconds) { timeout_ = seconds; }

  // Sends the request and waits for the answer, all within the time-out. True only
  // when the whole body was sent, a whole answer came back (as long as its declared
  // length, its framing intact, at most kMaxResponseSize bytes) and the status is 200
  // to 203; then `response_body`, if given, holds the answer's body, cut to
  // kMaxResponseBodySize (with a warning) when it is longer. Every failure is logged,
  // and failure() says what kind it was.
  [[nodiscard]] virtual bool Execute(std::string* response_body) = 0;

  // What made the last Execute fail.
  enum class Failure {
    kNone,
    // A whole answer came back with a status outside 200..203: the server decided.
    kRefused,
    // No whole answer came back (no connection, a time-out, an answer cut short,
    // malformed or too long): the server may never have seen the request.
    kNoWholeAnswer,
    // The request could not be made or its body not read on this side.
    kLocal,
  };
  Failure failure() const { return failure_; }

  // The most of an answer's body that is kept: it is held in memory and stored as the
  // report's server id, and an answer comes from outside. The rest is read and dropped.
  static constexpr size_t kMaxResponseBodySize = 64 * 1024;
  // The most of an answer's body that is read at all; a longer answer is not a whole
  // one. An upload's answer is a report id.
  static constexpr size_t kMaxResponseSize = 1024 * 1024;

 protected:
  HttpTransport();

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HttpHeaders& headers() const { return headers_; }
  HttpBodyStream* body_stream() const { return body_.get(); }
  double timeout() const { return timeout_; }
  void set_failure(Failure failure) { failure_ = failure; }

 private:
  std::string method_ = "POST";
  std::string url_;
  HttpHeaders headers_;
  std::unique_ptr<HttpBodyStream> body_;
  double timeout_ = 15.0;
  Failure failure_ = Failure::kNone;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_HTTP_TRANSPORT_H_
