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
#include "base/win/windows_include.h"
#include "faultbay/util/net/winhttp_exchange_win.h"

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
  set_failure(Failure::kLocal);
  // One deadline for everything from here to the answer's last byte.
  WinHttpExchange exchange(timeout());
  if (!exchange.Open(UTF8ToWide(internal::HttpUserAgent()))) return Failed(exchange);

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

  if (!exchange.Connect(host, components.nPort) ||
      !exchange.OpenRequest(UTF8ToWide(method()), target,
                            components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE
                                                                        : 0)) {
    return Failed(exchange);
  }
  HINTERNET request = exchange.request();

  bool chunked = true;
  uint64_t content_length = 0;
  for (const auto& [name, value] : headers()) {
    if (name == kContentLength) {
      if (ParseUnsignedDecimal(value, &content_length)) chunked = false;
      continue;
    }
    const std::wstring line = UTF8ToWide(name + ": " + value + "\r\n");
    if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      LogWinHttpError("WinHttpAddRequestHeaders");
      return false;
    }
  }
  DWORD total_length = 0;
  if (chunked) {
    static constexpr wchar_t kChunkedHeader[] = L"Transfer-Encoding: chunked\r\n";
    if (!WinHttpAddRequestHeaders(request, kChunkedHeader, static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      LogWinHttpError("WinHttpAddRequestHeaders");
      return false;
    }
  } else if (content_length <= std::numeric_limits<DWORD>::max()) {
    total_length = static_cast<DWORD>(content_length);
  }

  if (!exchange.Send(total_length)) return Failed(exchange);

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
    if (write_size > 0 && !exchange.Write(write_start, write_size)) return Failed(exchange);
  } while (read > 0);

  return ReadAnswer(&exchange, response_body);
}

bool HttpTransportWin::Failed(const WinHttpExchange& exchange) {
  set_failure(exchange.outcome() == WinHttpExchange::Outcome::kLocalError
                  ? Failure::kLocal
                  : Failure::kNoWholeAnswer);
  return false;
}

bool HttpTransportWin::ReadAnswer(WinHttpExchange* exchange, std::string* response_body) {
  uint32_t status = 0;
  if (!exchange->ReceiveAnswer(&status)) return Failed(*exchange);
  // The answer is read to its end in every case: only a whole answer says anything.
  // Its body is kept for an accepted request only.
  const bool accepted = status >= 200 && status <= 203;
  std::string answer;
  if (!exchange->ReadWholeAnswer(accepted ? &answer : nullptr, kMaxResponseBodySize,
                                 kMaxResponseSize)) {
    return Failed(*exchange);
  }
  if (!accepted) {
    char text[32];
    snprintf(text, sizeof(text), "HTTP status %lu", static_cast<unsigned long>(status));
    LOG(ERROR) << text;
    set_failure(Failure::kRefused);
    return false;
  }
  if (response_body) response_body->swap(answer);
  set_failure(Failure::kNone);
  return true;
}

}  // namespace faultbay
