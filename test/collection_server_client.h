// Test access to the local collection server (standins/collection_server.py).
//
// Tests that upload run under standins/with_collection_server.py, which starts a
// server for each test case and puts its base URL in FAULTBAY_COLLECTION_SERVER.
// These helpers read what the server recorded, over a plain Winsock connection that
// shares no code with the program's HTTP transport:
//
//   std::string base = kestrel_test::CollectionServerUrl();   // "" when not set
//   auto record = kestrel_test::FetchJson(base + "/requests/0");
//   EXPECT_TRUE((*record)["ok"].boolean);
//   EXPECT_EQ((*record)["fields"]["prod"].string, "Kestrel");
#ifndef TEST_COLLECTION_SERVER_CLIENT_H_
#define TEST_COLLECTION_SERVER_CLIENT_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel_test {

// A parsed JSON value. Missing members and elements read as a null value.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](size_t index) const;
  bool is_null() const { return kind == Kind::kNull; }
  size_t size() const { return kind == Kind::kArray ? array.size() : object.size(); }
};

[[nodiscard]] std::optional<JsonValue> ParseJson(const std::string& text);

// The base URL of the test's collection server, e.g. "http://127.0.0.1:40123", or an
// empty string when the test does not run under the wrapper.
std::string CollectionServerUrl();

// A GET of `url` ("http://127.0.0.1:PORT/path" only). The status and body, or nullopt
// when the exchange failed.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
[[nodiscard]] std::optional<HttpAnswer> HttpGet(const std::string& url);
// A GET whose 200 answer is parsed as JSON.
[[nodiscard]] std::optional<JsonValue> FetchJson(const std::string& url);

}  // namespace kestrel_test

#endif  // TEST_COLLECTION_SERVER_CLIENT_H_
