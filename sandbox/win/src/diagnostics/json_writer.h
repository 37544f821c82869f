// A small JSON value tree and its compact writer, used for the policy diagnostics.
//
//   JsonValue doc = JsonValue::Object();
//   doc.Set("tag", JsonValue("renderer"));
//   std::string text = WriteJson(doc);   // {"tag":"renderer"}
//
// Output has no white space between tokens. Containers nest at most
// kMaxJsonDepth deep; a deeper tree is a fatal error. Strings and keys are taken
// as UTF-8 and escaped per code point (see EscapeJsonString).
#ifndef SANDBOX_WIN_SRC_DIAGNOSTICS_JSON_WRITER_H_
#define SANDBOX_WIN_SRC_DIAGNOSTICS_JSON_WRITER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

inline constexpr int kMaxJsonDepth = 200;

class JsonValue {
 public:
  enum class Kind { kObject, kList, kString, kInteger, kBoolean };

  static JsonValue Object() { return JsonValue(Kind::kObject); }
  static JsonValue List() { return JsonValue(Kind::kList); }
  explicit JsonValue(std::string text) : kind_(Kind::kString), string_(std::move(text)) {}
  explicit JsonValue(const char* text) : JsonValue(std::string(text)) {}
  explicit JsonValue(int64_t number) : kind_(Kind::kInteger), integer_(number) {}
  explicit JsonValue(bool flag) : kind_(Kind::kBoolean), boolean_(flag) {}

  JsonValue(JsonValue&&) = default;
  JsonValue& operator=(JsonValue&&) = default;
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;

  Kind kind() const { return kind_; }
  // Objects: appends a member (keys keep their insertion order). Fatal on other kinds.
  void Set(std::string key, JsonValue value);
  // Lists: appends an element. Fatal on other kinds.
  void Append(JsonValue value);

  const std::string& string() const { return string_; }
  int64_t integer() const { return integer_; }
  bool boolean() const { return boolean_; }
  const std::vector<JsonValue>& elements() const { return elements_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

 private:
  explicit JsonValue(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string string_;
  int64_t integer_ = 0;
  bool boolean_ = false;
  std::vector<JsonValue> elements_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Writes `value` compactly. Nesting deeper than kMaxJsonDepth is fatal.
std::string WriteJson(const JsonValue& value);

// `text` (UTF-8; a malformed sequence becomes U+FFFD) as a quoted JSON string:
// \b \t \n \f \r, \" and \\; '<' as \u003C; U+2028 and U+2029 as \u2028 and \u2029;
// other code points below 0x20 as \u%04X; everything else as UTF-8.
std::string EscapeJsonString(std::string_view text);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DIAGNOSTICS_JSON_WRITER_H_
