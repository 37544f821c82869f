// Reading a case request from the bytes the client sent.
#include "test/case_runner/case_request.h"

#include <string.h>

#include "test/case_runner/case_runner_protocol.h"

namespace kestrel_test::case_runner {
namespace {

// A field's text may hold any bytes but NUL: the runner turns it into a wide string
// for CreateProcessW, where a NUL would cut it short.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

uint32_t ReadLittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

std::optional<CaseRequest> ParseCaseRequest(std::string_view body, std::string* error) {
  if (body.size() > kMaxBodySize) {
    *error = "request body of " + std::to_string(body.size()) + " bytes (limit " +
             std::to_string(kMaxBodySize) + ")";
    return std::nullopt;
  }
  CaseRequest request;
  bool have_token = false;
  bool have_program = false;
  uint32_t fields = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    if (++fields > kMaxFieldCount) {
      *error = "more than " + std::to_string(kMaxFieldCount) + " fields";
      return std::nullopt;
    }
    if (body.size() - pos < sizeof(FieldHeader)) {
      *error = "truncated field header at offset " + std::to_string(pos);
      return std::nullopt;
    }
    const uint32_t kind = ReadLittleEndian32(body.data() + pos);
    const uint32_t length = ReadLittleEndian32(body.data() + pos + 4);
    pos += sizeof(FieldHeader);
    if (length > body.size() - pos) {
      *error = "field of " + std::to_string(length) + " bytes at offset " +
               std::to_string(pos) + " runs past the body's end";
      return std::nullopt;
    }
    std::string_view value = body.substr(pos, length);
    pos += length;
    if (HasNul(value)) {
      *error = "field of kind " + std::to_string(kind) + " holds a NUL";
      return std::nullopt;
    }
    switch (static_cast<FieldKind>(kind)) {
      case FieldKind::kToken:
        request.token.assign(value);
        have_token = true;
        break;
      case FieldKind::kProgram:
        request.program.assign(value);
        have_program = !value.empty();
        break;
      case FieldKind::kArgument:
        request.arguments.emplace_back(value);
        break;
      case FieldKind::kWorkingDirectory:
        request.working_directory.assign(value);
        break;
      case FieldKind::kSetVariable:
        // "NAME=VALUE" with a name of at least one character; Windows' hidden
        // per-drive entries ("=C:=C:\\") start with '=' and are kept as they are.
        if (value.find('=', 1) == std::string_view::npos) {
          *error = "variable to set without '=': " + std::string(value.substr(0, 64));
          return std::nullopt;
        }
        request.set_variables.emplace_back(value);
        break;
      case FieldKind::kRemoveVariable:
        if (value.empty() || value.find('=', 1) != std::string_view::npos) {
          *error = "bad name of a variable to remove: " + std::string(value.substr(0, 64));
          return std::nullopt;
        }
        request.remove_variables.emplace_back(value);
        break;
      default:
        *error = "unknown field kind " + std::to_string(kind);
        return std::nullopt;
    }
  }
  if (!have_token) {
    *error = "no token";
    return std::nullopt;
  }
  if (!have_program) {
    *error = "no program";
    return std::nullopt;
  }
  if (request.arguments.empty()) request.arguments.push_back(request.program);
  return request;
}

}  // namespace kestrel_test::case_runner
