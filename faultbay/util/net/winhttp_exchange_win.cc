// One WinHTTP exchange under one deadline; see the header for why it is asynchronous.
#include "faultbay/util/net/winhttp_exchange_win.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/net/http_transport_win.h"

#include <winhttp.h>

namespace faultbay {

// What WinHTTP's callback writes and the waiting thread reads. One call is pending at a
// time; the callback fills the fields and then sets the event, which orders the writes
// before the waiter's reads.
struct WinHttpExchange::State {
  std::atomic<int> owners{1};
  base::win::ScopedHandle done;
  HINTERNET request = nullptr;
  uint32_t status = 0;  // the WINHTTP_CALLBACK_STATUS_ value of the last completion
  uint32_t count = 0;   // bytes written, read or available
  uint32_t error = 0;   // of a WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  uint8_t buffer[kBufferSize];

  void Release() {
    if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {

constexpr uint32_t kCompletionFlags =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;

void CALLBACK OnWinHttpStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                              DWORD info_length) {
  // Only the request carries the state as its context value; the session's and the
  // connection's notifications have none.
  auto* state = reinterpret_cast<WinHttpExchange::State*>(context);
  if (!state || handle != state->request) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notification of the request: WinHTTP is done with the state.
      state->Release();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state->count = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state->count = info && info_length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->count = info_length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      state->error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default:
      return;
  }
  state->status = status;
  SetEvent(state->done.get());
}

const char* CompletionName(uint32_t status) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: return "WinHttpSendRequest";
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: return "WinHttpWriteData";
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: return "WinHttpReceiveResponse";
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: return "WinHttpQueryDataAvailable";
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: return "WinHttpReadData";
  }
  return "WinHTTP";
}

// A whole unsigned decimal number; false for anything else.
[[nodiscard]] bool ParseDecimal(const wchar_t* text, uint64_t* value) {
  if (!*text) return false;
  uint64_t result = 0;
  for (; *text; ++text) {
    if (*text < L'0' || *text > L'9') return false;
    const uint64_t digit = static_cast<uint64_t>(*text - L'0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

DWORD WholeMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms >= 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<int>::max())) {
    return static_cast<DWORD>(std::numeric_limits<int>::max());
  }
  return static_cast<DWORD>(ms);
}

}  // namespace

WinHttpExchange::WinHttpExchange(double timeout_seconds)
    : deadline_ms_(GetTickCount64() + WholeMilliseconds(timeout_seconds)),
      timeout_seconds_(timeout_seconds),
      state_(new State) {
  state_->done.Set(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!state_->done.is_valid()) PLOG(ERROR) << "CreateEvent";
}

WinHttpExchange::~WinHttpExchange() {
  // Closing the request cancels a call still pending; its closing notification then
  // gives up WinHTTP's share of the state, whenever WinHTTP is done with it.
  request_.reset();
  connection_.reset();
  session_.reset();
  state_->Release();
}

uint32_t WinHttpExchange::RemainingMilliseconds() const {
  const uint64_t now = GetTickCount64();
  return now >= deadline_ms_ ? 0 : static_cast<uint32_t>(deadline_ms_ - now);
}

void WinHttpExchange::Fail(const char* name, uint32_t error) {
  LOG(ERROR) << internal::WinHttpErrorText(name, error);
  // Argument and state errors are this side's; everything else is the network's or
  // the peer's, and the answer did not come back whole.
  switch (error) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE:
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      outcome_ = Outcome::kLocalError;
      break;
    default:
      outcome_ = Outcome::kNoAnswer;
  }
}

bool WinHttpExchange::Open(const std::wstring& user_agent) {
  if (!state_->done.is_valid()) {
    outcome_ = Outcome::kLocalError;
    return false;
  }
  session_.reset(WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                             WINHTTP_FLAG_ASYNC));
  if (!session_) {
    Fail("WinHttpOpen", GetLastError());
    return false;
  }
  if (WinHttpSetStatusCallback(session_.get(), OnWinHttpStatus, kCompletionFlags, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    Fail("WinHttpSetStatusCallback", GetLastError());
    return false;
  }
  // Each step keeps its own bound as well, so that WinHTTP ends an abandoned call by
  // itself before long.
  const int step_ms = static_cast<int>(WholeMilliseconds(timeout_seconds_));
  if (!WinHttpSetTimeouts(session_.get(), step_ms, step_ms, step_ms, step_ms)) {
    Fail("WinHttpSetTimeouts", GetLastError());
    return false;
  }
  return true;
}

bool WinHttpExchange::Connect(const std::wstring& host, uint16_t port) {
  connection_.reset(WinHttpConnect(session_.get(), host.c_str(), port, 0));
  if (!connection_) {
    Fail("WinHttpConnect", GetLastError());
    return false;
  }
  return true;
}

bool WinHttpExchange::OpenRequest(const std::wstring& method, const std::wstring& target,
                                  uint32_t flags) {
  request_.reset(WinHttpOpenRequest(connection_.get(), method.c_str(), target.c_str(),
                                    nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_) {
    Fail("WinHttpOpenRequest", GetLastError());
    return false;
  }
  state_->request = request_.get();
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state_);
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                        sizeof(context))) {
    state_->request = nullptr;
    Fail("WinHttpSetOption", GetLastError());
    return false;
  }
  // From here the request's closing notification owns a share of the state.
  state_->owners.fetch_add(1, std::memory_order_relaxed);

  // No reuse of the connection, and no redirect: a streamed body cannot be sent again,
  // so a redirect is an answer like any other.
  DWORD disabled = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                        sizeof(disabled))) {
    Fail("WinHttpSetOption", GetLastError());
    return false;
  }
  // The receive time-out bounds each read of the answer; this one the wait for the
  // answer's head (90 s by default).
  DWORD response_ms = WholeMilliseconds(timeout_seconds_);
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                        sizeof(response_ms))) {
    Fail("WinHttpSetOption", GetLastError());
    return false;
  }
  return true;
}

bool WinHttpExchange::WaitForCompletion(const char* name, uint32_t expected_status) {
  const uint32_t remaining = RemainingMilliseconds();
  const DWORD wait = WaitForSingleObject(state_->done.get(), remaining);
  if (wait == WAIT_TIMEOUT) {
    char text[160];
    snprintf(text, sizeof(text), "%s: the exchange took longer than its bound of %.1f s",
             name, timeout_seconds_);
    LOG(ERROR) << text;
    outcome_ = Outcome::kNoAnswer;
    return false;
  }
  if (wait != WAIT_OBJECT_0) {
    PLOG(ERROR) << "WaitForSingleObject";
    outcome_ = Outcome::kLocalError;
    return false;
  }
  if (state_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
    Fail(name, state_->error);
    return false;
  }
  if (state_->status != expected_status) {
    LOG(ERROR) << name << ": unexpected completion 0x" << std::hex << state_->status
               << ", expected " << CompletionName(expected_status);
    outcome_ = Outcome::kNoAnswer;
    return false;
  }
  return true;
}

bool WinHttpExchange::Send(uint32_t total_length) {
  if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, total_length,
                          reinterpret_cast<DWORD_PTR>(state_))) {
    Fail("WinHttpSendRequest", GetLastError());
    return false;
  }
  return WaitForCompletion("WinHttpSendRequest", WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
}

bool WinHttpExchange::Write(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const size_t piece = std::min(size, kBufferSize);
    memcpy(state_->buffer, bytes, piece);
    if (!WinHttpWriteData(request_.get(), state_->buffer, static_cast<DWORD>(piece), nullptr)) {
      Fail("WinHttpWriteData", GetLastError());
      return false;
    }
    if (!WaitForCompletion("WinHttpWriteData", WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE)) {
      return false;
    }
    if (state_->count != piece) {
      LOG(ERROR) << "WinHttpWriteData: wrote " << state_->count << " of " << piece << " bytes";
      outcome_ = Outcome::kNoAnswer;
      return false;
    }
    bytes += piece;
    size -= piece;
  }
  return true;
}

bool WinHttpExchange::ReceiveAnswer(uint32_t* status) {
  if (!WinHttpReceiveResponse(request_.get(), nullptr)) {
    Fail("WinHttpReceiveResponse", GetLastError());
    return false;
  }
  if (!WaitForCompletion("WinHttpReceiveResponse",
                         WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) {
    return false;
  }
  DWORD code = 0;
  DWORD code_size = sizeof(code);
  if (!WinHttpQueryHeaders(request_.get(),
                           WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &code_size,
                           WINHTTP_NO_HEADER_INDEX)) {
    Fail("WinHttpQueryHeaders", GetLastError());
    return false;
  }
  *status = code;
  return true;
}

bool WinHttpExchange::ReadWholeAnswer(std::string* body, size_t keep_bytes,
                                      size_t limit_bytes) {
  // The declared length, when there is one (absent for a chunked or a close-delimited
  // answer).
  bool has_length = false;
  uint64_t declared = 0;
  wchar_t length_text[32];
  DWORD length_size = sizeof(length_text);
  if (WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                          WINHTTP_HEADER_NAME_BY_INDEX, length_text, &length_size,
                          WINHTTP_NO_HEADER_INDEX)) {
    if (!ParseDecimal(length_text, &declared)) {
      LOG(ERROR) << "answer with a malformed Content-Length";
      outcome_ = Outcome::kNoAnswer;
      return false;
    }
    has_length = true;
  } else if (GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) {
    Fail("WinHttpQueryHeaders", GetLastError());
    return false;
  }
  if (has_length && declared > limit_bytes) {
    LOG(ERROR) << "answer of " << declared << " bytes, more than the " << limit_bytes
               << " read at most";
    outcome_ = Outcome::kNoAnswer;
    return false;
  }

  if (body) body->clear();
  uint64_t total = 0;
  bool cut_warned = false;
  for (;;) {
    if (!WinHttpQueryDataAvailable(request_.get(), nullptr)) {
      Fail("WinHttpQueryDataAvailable", GetLastError());
      return false;
    }
    if (!WaitForCompletion("WinHttpQueryDataAvailable",
                           WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)) {
      return false;
    }
    const size_t available = state_->count;
    if (available == 0) break;
    if (!WinHttpReadData(request_.get(), state_->buffer,
                         static_cast<DWORD>(std::min(available, kBufferSize)), nullptr)) {
      Fail("WinHttpReadData", GetLastError());
      return false;
    }
    if (!WaitForCompletion("WinHttpReadData", WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) {
      return false;
    }
    const size_t got = std::min<size_t>(state_->count, kBufferSize);
    if (got == 0) break;
    total += got;
    if (total > limit_bytes) {
      LOG(ERROR) << "answer longer than the " << limit_bytes << " bytes read at most";
      outcome_ = Outcome::kNoAnswer;
      return false;
    }
    if (body) {
      const size_t room = keep_bytes - std::min(keep_bytes, body->size());
      if (got > room && !cut_warned) {
        LOG(WARNING) << "response body longer than " << keep_bytes << " bytes, keeping the first "
                     << keep_bytes;
        cut_warned = true;
      }
      body->append(reinterpret_cast<const char*>(state_->buffer), std::min(got, room));
    }
  }
  // WinHTTP reports the end of a body whose connection closed early like a proper end.
  if (has_length && total != declared) {
    LOG(ERROR) << "answer cut short: " << total << " of " << declared << " bytes";
    outcome_ = Outcome::kNoAnswer;
    return false;
  }
  return true;
}

}  // namespace faultbay
