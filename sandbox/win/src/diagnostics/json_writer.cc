#include "sandbox/win/src/diagnostics/json_writer.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace sandbox {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[*pos]` and advances *pos. A malformed sequence
// yields U+FFFD and consumes its maximal valid prefix (at least one byte): a lone
// continuation byte, a byte that never starts a sequence, a truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF.
uint32_t DecodeOne(std::string_view text, size_t* pos) {
  const uint8_t lead = static_cast<uint8_t>(text[*pos]);
  ++*pos;
  if (lead < 0x80) return lead;
  int extra;
  uint32_t code;
  // The range allowed for the second byte excludes overlong forms, surrogates and
  // values above U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < extra; ++i) {
    if (*pos >= text.size()) return kReplacement;
    const uint8_t byte = static_cast<uint8_t>(text[*pos]);
    if (byte < low || byte > high) return kReplacement;
    low = 0x80;
    high = 0xBF;
    code = (code << 6) | (byte & 0x3F);
    ++*pos;
  }
  return code;
}

void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void AppendEscaped(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    const uint32_t code = DecodeOne(text, &pos);
    switch (code) {
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '<': out->append("\\u003C"); break;
      case 0x2028: out->append("\\u2028"); break;
      case 0x2029: out->append("\\u2029"); break;
      default:
        if (code < 0x20) {
          out->append(absl::StrFormat("\\u%04X", code));
        } else {
          AppendUtf8(code, out);
        }
    }
  }
  out->push_back('"');
}

void Write(const JsonValue& value, int depth, std::string* out) {
  switch (value.kind()) {
    case JsonValue::Kind::kString:
      AppendEscaped(value.string(), out);
      return;
    case JsonValue::Kind::kInteger:
      out->append(absl::StrFormat("%d", value.integer()));
      return;
    case JsonValue::Kind::kBoolean:
      out->append(value.boolean() ? "true" : "false");
      return;
    case JsonValue::Kind::kList: {
      CHECK_LE(depth + 1, kMaxJsonDepth) << "JSON nesting deeper than " << kMaxJsonDepth;
      out->push_back('[');
      bool first = true;
      for (const JsonValue& element : value.elements()) {
        if (!first) out->push_back(',');
        first = false;
        Write(element, depth + 1, out);
      }
      out->push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      CHECK_LE(depth + 1, kMaxJsonDepth) << "JSON nesting deeper than " << kMaxJsonDepth;
      out->push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.members()) {
        if (!first) out->push_back(',');
        first = false;
        AppendEscaped(key, out);
        out->push_back(':');
        Write(member, depth + 1, out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

void JsonValue::Set(std::string key, JsonValue value) {
  CHECK(kind_ == Kind::kObject) << "JSON member set on a non-object";
  members_.emplace_back(std::move(key), std::move(value));
}

void JsonValue::Append(JsonValue value) {
  CHECK(kind_ == Kind::kList) << "JSON element appended to a non-list";
  elements_.push_back(std::move(value));
}

std::string WriteJson(const JsonValue& value) {
  std::string out;
  Write(value, 0, &out);
  return out;
}

std::string EscapeJsonString(std::string_view text) {
  std::string out;
  AppendEscaped(text, &out);
  return out;
}

}  // namespace sandbox
