// WinHttpExchange: one HTTP request and its answer over WinHTTP, bounded by one
// deadline for the whole exchange and read only as a whole answer.
//
//   WinHttpExchange exchange(60.0);              // the deadline starts now
//   if (!exchange.Open(agent) || !exchange.Connect(host, port) ||
//       !exchange.OpenRequest(L"POST", target, flags)) return false;
//   ... WinHttpAddRequestHeaders(exchange.request(), ...) ...
//   if (!exchange.Send(total_length)) return false;
//   while (...) if (!exchange.Write(data, size)) return false;
//   uint32_t status;
//   if (!exchange.ReceiveAnswer(&status)) return false;
//   if (!exchange.ReadWholeAnswer(&body, keep, limit)) return false;
//
// Why asynchronous: WinHTTP's own time-outs bound each network read, so a peer that
// sends one byte now and then holds a synchronous call for as long as it likes (Wine's
// WinHTTP also reads the answer's head inside WinHttpSendRequest). Here every call is
// started asynchronously and waited for with what is left of the deadline; when it
// passes, the exchange gives up and closes its handles. WinHTTP may still finish the
// abandoned call later on its own thread, so everything it can touch (the completion
// event, the buffer it reads into or writes from) lives in a state record that the
// last of the two owners frees: this object, and the request handle's closing
// notification.
//
// Each exchange has a session of its own and asks WinHTTP not to keep the connection
// for another request, so that a connection whose answer was cut or malformed is never
// used again.
//
// Every failure is logged once, with the call's name and the system's text.
#ifndef FAULTBAY_UTIL_NET_WINHTTP_EXCHANGE_WIN_H_
#define FAULTBAY_UTIL_NET_WINHTTP_EXCHANGE_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/win/scoped_winhttp_handle_win.h"

namespace faultbay {

class WinHttpExchange {
 public:
  // How the exchange ended, for a caller that needs more than success or failure.
  enum class Outcome {
    kAnswered,    // a whole answer came back (whatever its status)
    kNoAnswer,    // no whole answer: connection trouble, time-out, cut or malformed
    kLocalError,  // a failure on this side (a WinHTTP call refused its arguments)
  };

  // The deadline is `timeout_seconds` from now (NaN or negative: now).
  explicit WinHttpExchange(double timeout_seconds);
  WinHttpExchange(const WinHttpExchange&) = delete;
  WinHttpExchange& operator=(const WinHttpExchange&) = delete;
  // Closes the request, the connection and the session, in that order.
  ~WinHttpExchange();

  [[nodiscard]] bool Open(const std::wstring& user_agent);
  [[nodiscard]] bool Connect(const std::wstring& host, uint16_t port);
  // Also turns connection reuse off and bounds the wait for the answer's head.
  [[nodiscard]] bool OpenRequest(const std::wstring& method, const std::wstring& target,
                                 uint32_t flags);
  // The request handle, for adding headers before Send. Null before OpenRequest.
  HINTERNET request() const { return request_.get(); }

  // Sends the head. `total_length` is 0 for a chunked body.
  [[nodiscard]] bool Send(uint32_t total_length);
  // Writes `size` bytes of the body (copied first: the caller's buffer is free again at
  // once). False unless WinHTTP took all of them.
  [[nodiscard]] bool Write(const void* data, size_t size);
  // Waits for the answer's head; `status` gets its status code.
  [[nodiscard]] bool ReceiveAnswer(uint32_t* status);
  // Reads the answer's body to its end. `body` (may be null) gets its first
  // `keep_bytes` bytes, with a warning when there were more. False when the body is
  // longer than `limit_bytes`, ends before its declared "Content-Length", or its framing
  // is broken: the answer is then not a whole one.
  [[nodiscard]] bool ReadWholeAnswer(std::string* body, size_t keep_bytes, size_t limit_bytes);

  Outcome outcome() const { return outcome_; }

  // What the exchange shares with WinHTTP's notifications (defined in the .cc file).
  struct State;

  // The size of the buffer a Write may take at once and a read fills at most.
  static constexpr size_t kBufferSize = 64 * 1024;

 private:
  // Starts nothing; waits for the completion of the call `name` just started, with what
  // is left of the deadline. False (logged) on an error, a time-out or the deadline.
  [[nodiscard]] bool WaitForCompletion(const char* name, uint32_t expected_status);
  // Logs the failed call `name` with `error` and records what the failure means.
  void Fail(const char* name, uint32_t error);
  uint32_t RemainingMilliseconds() const;

  uint64_t deadline_ms_;  // GetTickCount64 value
  double timeout_seconds_;
  State* state_;  // shared with WinHTTP's callbacks, see the file comment
  Outcome outcome_ = Outcome::kAnswered;
  // Declared in creation order, so that they close in the reverse order.
  base::win::ScopedWinHttpHandle session_;
  base::win::ScopedWinHttpHandle connection_;
  base::win::ScopedWinHttpHandle request_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_WINHTTP_EXCHANGE_WIN_H_
