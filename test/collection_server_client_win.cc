// Test access to the local collection server over plain Winsock.
#include "test/collection_server_client.h"

#include <stdlib.h>

#include "base/win/windows_include.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace kestrel_test {

namespace {

// Fetches records from a server on the loopback address and turns them into a tree of JSON values.
// A fetch makes one blocking HTTP exchange on its own socket, accepts only status 200 and passes
// the body to a recursive-descent parser, which walks the text with a single position. Failures at
// any stage come back as nullopt. Lookups in the finished tree answer a missing key or index with
// one shared null value, so chained lookups need no checks in between.
const JsonValue& NullValue() {
  static const JsonValue* null_value = new JsonValue();
  return *null_value;
}

// Keeps a reference to the text, which must outlive the parser. One parser serves one Parse call,
// since the position is never reset.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  [[nodiscard]] bool Parse(JsonValue* value) {
    if (!ParseValue(value, 0)) return false;
    SkipSpace();
    // Anything but white space after the value makes the whole text invalid, such as "{} x".
    return pos_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Moves the position only on a match, so callers can try one word after another. Text shorter
  // than the word does not match.
  [[nodiscard]] bool Literal(const char* word) {
    size_t n = strlen(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  // Writes one code point in one to four bytes. For example 0x20AC takes the three-byte branch and
  // becomes E2 82 AC.
  static void AppendUtf8(std::string* out, unsigned code) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  [[nodiscard]] bool Hex4(unsigned* code) {
    if (pos_ + 4 > text_.size()) return false;
    char digits[5] = {text_[pos_], text_[pos_ + 1], text_[pos_ + 2], text_[pos_ + 3], 0};
    char* end = nullptr;
    *code = static_cast<unsigned>(strtoul(digits, &end, 16));
    // strtoul stops at the first character that is not a hex digit, so "12G4" ends after two and
    // is refused.
    if (end != digits + 4) return false;
    pos_ += 4;
    return true;
  }

  // Expects the position on the opening quote and leaves it after the closing one. Text that ends
  // before the closing quote gives false.
  [[nodiscard]] bool ParseString(std::string* out) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned code;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && Literal("\\u")) {
            unsigned low;
            if (!Hex4(&low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  [[nodiscard]] bool ParseValue(JsonValue* value, int depth) {
    // Bounds the recursion: the outermost value has depth 0, so 65 nested levels parse and a 66th
    // fails.
    if (depth > 64) return false;
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      value->kind = JsonValue::Kind::kObject;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      for (;;) {
        SkipSpace();
        std::string key;
        if (!ParseString(&key)) return false;
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
        // The member is created in the map first and then filled in place by the recursive call.
        if (!ParseValue(&value->object[key], depth + 1)) return false;
        SkipSpace();
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == ',') {
          ++pos_;
          // The next round insists on another key, so a trailing comma as in {"a":1,} fails in
          // ParseString.
          continue;
        }
        if (text_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      ++pos_;
      value->kind = JsonValue::Kind::kArray;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      for (;;) {
        value->array.emplace_back();
        // Recursion fills only the new element's own containers, so the reference from back()
        // stays valid during the call.
        if (!ParseValue(&value->array.back(), depth + 1)) return false;
        SkipSpace();
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (text_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      value->kind = JsonValue::Kind::kString;
      return ParseString(&value->string);
    }
    if (Literal("true")) {
      value->kind = JsonValue::Kind::kBool;
      value->boolean = true;
      return true;
    }
    if (Literal("false")) {
      value->kind = JsonValue::Kind::kBool;
      // boolean keeps its default, false; likewise null below keeps the default kind.
      return true;
    }
    if (Literal("null")) return true;
    const char* start = text_.c_str() + pos_;
    char* end = nullptr;
    value->number = strtod(start, &end);
    // strtod consumed nothing, so no value starts here. This also catches the trailing comma in
    // [1,].
    if (end == start) return false;
    value->kind = JsonValue::Kind::kNumber;
    pos_ += static_cast<size_t>(end - start);
    return true;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

// Closes the socket on every return path of HttpGet.
struct SocketOwner {
  SOCKET s = INVALID_SOCKET;
  ~SocketOwner() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // find() does not insert, so a lookup leaves the tree unchanged. The reference returned for a
  // found member lives only as long as this value.
  auto it = object.find(key);
  return it == object.end() ? NullValue() : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return index < array.size() ? array[index] : NullValue();
}

std::optional<JsonValue> ParseJson(const std::string& text) {
  JsonValue value;
  JsonParser parser(text);
  if (!parser.Parse(&value)) return std::nullopt;
  return value;
}

std::string CollectionServerUrl() {
  char buffer[256];
  DWORD n = GetEnvironmentVariableA("FAULTBAY_COLLECTION_SERVER", buffer, sizeof(buffer));
  // On success n is the length without the null; if the buffer is too small, n is the size needed.
  // Both that case and an unset variable give an empty string.
  if (n == 0 || n >= sizeof(buffer)) return std::string();
  return std::string(buffer, n);
}

std::optional<HttpAnswer> HttpGet(const std::string& url) {
  static const char kPrefix[] = "http://127.0.0.1:";
  if (url.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return std::nullopt;
  size_t port_start = sizeof(kPrefix) - 1;
  size_t path_start = url.find('/', port_start);
  std::string port = url.substr(port_start, path_start - port_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

  // Winsock must be started before the first socket call; the static does so once per process and
  // remembers a failure.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return std::nullopt;

  SocketOwner sock;
  sock.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock.s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(atoi(port.c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return std::nullopt;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(sock.s, request.data(), static_cast<int>(request.size()), 0) !=
      static_cast<int>(request.size())) {
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    int got = recv(sock.s, buffer, sizeof(buffer), 0);
    if (got < 0) return std::nullopt;
    // The server closing the connection marks the end of the answer; no length header is read.
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) {
    return std::nullopt;
  }
  HttpAnswer answer;
  // Nine characters of "HTTP/1.1 " come before the status, and atoi stops at the space after its
  // digits.
  answer.status = atoi(data.c_str() + 9);
  answer.body = data.substr(head_end + 4);
  return answer;
}

std::optional<JsonValue> FetchJson(const std::string& url) {
  std::optional<HttpAnswer> answer = HttpGet(url);
  if (!answer || answer->status != 200) return std::nullopt;
  return ParseJson(answer->body);
}

}  // namespace kestrel_test
