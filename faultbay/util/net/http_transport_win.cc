// HttpTransport over WinHTTP.
//
// The body is sent with WinHttpWriteData in pieces pulled from the body stream. In
// chunked mode each write carries one complete chunk (size line, data, CRLF), because
// WinHTTP passes written bytes through unchanged: the chunk framing is ours to build.
#include "faultbay/util/net/http_transport_win.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_winhttp_handle_win.h"
#include "base/win/windows_include.h"

#include <winhttp.h>

namespace faultbay {

namespace {

constexpr char kUserAgentProduct[] = "Faultbay";
constexpr char kUserAgentVersion[] = "0.8.0";
constexpr size_t kBodyPieceSize = 32768;
// "%08x" at most, then CRLF before and after the data.
constexpr size_t kChunkOverhead = 8 + 2 + 2;

void LogWinHttpError(const char* name) {
  LOG(ERROR) << internal::WinHttpErrorText(name, GetLastError());
}

// The file version of `path` (a module name found through the loader's search), and
// its file OS field. False when the version resource can't be read.
[[nodiscard]] bool GetModuleFileVersion(const wchar_t* path, VS_FIXEDFILEINFO* info) {
  const std::string path_utf8 = WideToUTF8(path);
  DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  if (size == 0) {
    if (GetLastError() != ERROR_RESOURCE_TYPE_NOT_FOUND) {
      PLOG(WARNING) << "GetFileVersionInfoSize: " << path_utf8;
    }
    return false;
  }
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(path, 0, size, data.data())) {
    PLOG(WARNING) << "GetFileVersionInfo: " << path_utf8;
    return false;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
      fixed == nullptr || fixed_size < sizeof(VS_FIXEDFILEINFO)) {
    LOG(WARNING) << "VerQueryValue";
    return false;
  }
  *info = *fixed;
  return true;
}

std::string VersionText(const VS_FIXEDFILEINFO& info) {
  char text[64];
  snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu",
           static_cast<unsigned long>(HIWORD(info.dwFileVersionMS)),
           static_cast<unsigned long>(LOWORD(info.dwFileVersionMS)),
           static_cast<unsigned long>(HIWORD(info.dwFileVersionLS)),
           static_cast<unsigned long>(LOWORD(info.dwFileVersionLS)));
  return text;
}

// Parses a whole unsigned decimal number; false for anything else.
[[nodiscard]] bool ParseUnsignedDecimal(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

DWORD TimeoutMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  // WinHTTP takes an int; NaN and negative values mean no usable time-out, so the
  // smallest one is used rather than an undefined conversion.
  if (!(ms >= 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<int>::max())) {
    return static_cast<DWORD>(std::numeric_limits<int>::max());
  }
  return static_cast<DWORD>(ms);
}

}  // namespace

namespace internal {

std::string HttpUserAgent() {
  char fixed[64];
  snprintf(fixed, sizeof(fixed), "%s/%s WinHTTP", kUserAgentProduct, kUserAgentVersion);
  std::string agent = fixed;

  VS_FIXEDFILEINFO info;
  if (GetModuleFileVersion(L"winhttp.dll", &info)) agent += "/" + VersionText(info);

  if (GetModuleFileVersion(L"kernel32.dll", &info) &&
      (info.dwFileOS & VOS_NT_WINDOWS32) == VOS_NT_WINDOWS32) {
    agent += " Windows_NT/" + VersionText(info) + " (x64";
    BOOL is_wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &is_wow64)) {
      PLOG(WARNING) << "IsWow64Process";
    } else if (is_wow64) {
      agent += "; WoW64";
    }
    agent += ")";
  }
  return agent;
}

std::string WinHttpErrorText(const char* name, uint32_t error) {
  char message[256];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
          FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      GetModuleHandleW(L"winhttp.dll"), error, 0, message, sizeof(message), nullptr);
  char text[512];
  if (length == 0) {
    snprintf(text, sizeof(text), "%s: error 0x%lx while retrieving error 0x%lx", name,
             static_cast<unsigned long>(GetLastError()), static_cast<unsigned long>(error));
    return text;
  }
  // FORMAT_MESSAGE_MAX_WIDTH_MASK turns the line breaks into spaces, which leaves one
  // at the end.
  if (length > 0 && message[length - 1] == ' ') --length;
  snprintf(text, sizeof(text), "%s: %.*s (0x%lx)", name, static_cast<int>(length), message,
           static_cast<unsigned long>(error));
  return text;
}

std::string ChunkSizeText(size_t size) {
  char text[24];
  snprintf(text, sizeof(text), "%zx", size);
  return text;
}

}  // namespace internal

std::unique_ptr<HttpTransport> HttpTransport::Create() {
  return std::make_unique<HttpTransportWin>();
}

HttpTransportWin::HttpTransportWin() = default;
HttpTransportWin::~HttpTransportWin() = default;

bool HttpTransportWin::Execute(std::string* response_body) {
  // Declared in creation order, so that they close in the reverse order.
  base::win::ScopedWinHttpHandle session(WinHttpOpen(UTF8ToWide(internal::HttpUserAgent()).c_str(),
                                      WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    LogWinHttpError("WinHttpOpen");
    return false;
  }

  const int timeout_ms = static_cast<int>(TimeoutMilliseconds(timeout()));
  if (!WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms)) {
    LogWinHttpError("WinHttpSetTimeouts");
    return false;
  }

  const std::wstring url_wide = UTF8ToWide(url());
  URL_COMPONENTS components = {};
  static_assert(sizeof(URL_COMPONENTS) == 104);
  components.dwStructSize = sizeof(components);
  // Non-zero lengths with null buffers ask for pointers into url_wide.
  components.dwHostNameLength = 1;
  components.dwUrlPathLength = 1;
  components.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(url_wide.c_str(), 0, 0, &components)) {
    LogWinHttpError("WinHttpCrackUrl");
    return false;
  }
  const std::wstring host(components.lpszHostName, components.dwHostNameLength);
  std::wstring target(components.lpszUrlPath ? components.lpszUrlPath : L"",
                      components.lpszUrlPath ? components.dwUrlPathLength : 0);
  std::wstring extra(components.lpszExtraInfo ? components.lpszExtraInfo : L"",
                     components.lpszExtraInfo ? components.dwExtraInfoLength : 0);
  // The fragment belongs to the client; WinHTTP would send it along with the query.
  const size_t hash = extra.find(L'#');
  if (hash != std::wstring::npos) extra.resize(hash);
  target += extra;

  base::win::ScopedWinHttpHandle connection(
      WinHttpConnect(session.get(), host.c_str(), components.nPort, 0));
  if (!connection) {
    LogWinHttpError("WinHttpConnect");
    return false;
  }

  base::win::ScopedWinHttpHandle request(WinHttpOpenRequest(
      connection.get(), UTF8ToWide(method()).c_str(), target.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    LogWinHttpError("WinHttpOpenRequest");
    return false;
  }

  // The receive time-out bounds each read of the answer; this one bounds the wait for
  // the answer's headers as a whole (90 s by default). Wine's WinHTTP honours only the
  // latter while it waits for the answer, so both get the same value.
  DWORD response_timeout_ms = static_cast<DWORD>(timeout_ms);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                        &response_timeout_ms, sizeof(response_timeout_ms))) {
    LogWinHttpError("WinHttpSetOption");
    return false;
  }

  bool chunked = true;
  uint64_t content_length = 0;
  for (const auto& [name, value] : headers()) {
    if (name == kContentLength) {
      if (ParseUnsignedDecimal(value, &content_length)) chunked = false;
      continue;
    }
    const std::wstring line = UTF8ToWide(name + ": " + value + "\r\n");
    if (!WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      LogWinHttpError("WinHttpAddRequestHeaders");
      return false;
    }
  }
  DWORD total_length = 0;
  if (chunked) {
    static constexpr wchar_t kChunkedHeader[] = L"Transfer-Encoding: chunked\r\n";
    if (!WinHttpAddRequestHeaders(request.get(), kChunkedHeader, static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      LogWinHttpError("WinHttpAddRequestHeaders");
      return false;
    }
  } else if (content_length <= std::numeric_limits<DWORD>::max()) {
    total_length = static_cast<DWORD>(content_length);
  }

  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, total_length, 0)) {
    LogWinHttpError("WinHttpSendRequest");
    return false;
  }

  // One buffer holds a whole chunk: the size line goes in front of the data, which is
  // read at a fixed offset after the room for it.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBodyPieceSize + kChunkOverhead]);
  uint8_t* const data = buffer.get() + 10;
  HttpBodyStream* body = body_stream();
  HttpBodyRead read;
  do {
    read = body ? body->ReadChunk(data, kBodyPieceSize) : 0;
    if (read < 0) return false;
    uint8_t* write_start = data;
    size_t write_size = static_cast<size_t>(read);
    if (chunked) {
      if (read > 0) {
        const std::string size_line = internal::ChunkSizeText(write_size) + "\r\n";
        write_start = data - size_line.size();
        memcpy(write_start, size_line.data(), size_line.size());
        memcpy(data + write_size, "\r\n", 2);
        write_size += size_line.size() + 2;
      } else {
        static constexpr char kLastChunk[] = "0\r\n\r\n";
        memcpy(data, kLastChunk, sizeof(kLastChunk) - 1);
        write_size = sizeof(kLastChunk) - 1;
      }
    }
    if (write_size > 0) {
      DWORD written = 0;
      if (!WinHttpWriteData(request.get(), write_start, static_cast<DWORD>(write_size),
                            &written)) {
        LogWinHttpError("WinHttpWriteData");
        return false;
      }
    }
  } while (read > 0);

  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    LogWinHttpError("WinHttpReceiveResponse");
    return false;
  }

  DWORD status = 0;
  DWORD status_size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(),
                           WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX)) {
    LogWinHttpError("WinHttpQueryHeaders");
    return false;
  }
  if (status < 200 || status > 203) {
    char text[32];
    snprintf(text, sizeof(text), "HTTP status %lu", static_cast<unsigned long>(status));
    LOG(ERROR) << text;
    return false;
  }

  if (response_body) {
    response_body->clear();
    bool body_cut = false;
    char piece[4096];
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), piece, sizeof(piece), &got)) {
        LogWinHttpError("WinHttpReadData");
        return false;
      }
      if (got == 0) break;
      // The server has accepted the request: an overlong answer is kept up to the bound
      // and the rest read and dropped, so that the upload still counts as done.
      const size_t room = kMaxResponseBodySize - response_body->size();
      if (got > room && !body_cut) {
        LOG(WARNING) << "response body longer than " << kMaxResponseBodySize
                     << " bytes, keeping the first " << kMaxResponseBodySize;
        body_cut = true;
      }
      response_body->append(piece, std::min<size_t>(got, room));
    }
  }
  return true;
}

}  // namespace faultbay
