// The multipart/form-data body of a report upload.
#include "faultbay/util/net/http_multipart_builder.h"

#include <stdint.h>
#include <stdio.h>

#include <utility>
#include <vector>

#include "base/logging.h"
#include "faultbay/util/net/http_body_gzip.h"
#include "faultbay/util/secure_random_win.h"

namespace faultbay {

namespace {

constexpr char kCRLF[] = "\r\n";
constexpr char kBoundaryCharacters[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// sizeof counts the terminating NUL, hence the minus one. The assertion below guards the rejection
// limit in GenerateMultipartBoundary, which is worked out for 62 characters and must change with
// the alphabet.
constexpr size_t kBoundaryCharacterCount = sizeof(kBoundaryCharacters) - 1;
static_assert(kBoundaryCharacterCount == 62);

// The first line of every part: "--" boundary CRLF and the disposition with the name.
std::string PartHeader(const std::string& boundary, const std::string& name) {
  // The line is left without its CRLF, so that BuildBody can either end it or first append the
  // file name parameter.
  return "--" + boundary + kCRLF + "Content-Disposition: form-data; name=\"" +
         EncodeMimeField(name) + "\"";
}

// An empty string passes; AddFileField replaces it by a default. Space and ';' are refused, so a
// type with parameters such as a charset does not pass.
bool IsValidContentType(const std::string& content_type) {
  for (char c : content_type) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                    c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace internal {

std::string GenerateMultipartBoundary() {
  std::string boundary = "---MultipartBoundary-";
  for (int i = 0; i < 32; ++i) {
    // 0xFFFFFFFFFFFFFFEF + 1 is the largest multiple of 62 that fits 64 bits; values
    // above it are drawn again so that every character is equally likely.
    uint64_t value;
    // Only the top 16 values are redrawn. Taken modulo 62 they would give 0 to 15 and so favour
    // '0' to '9' and 'A' to 'F' slightly.
    do {
      SecureRandomBytes(&value, sizeof(value));
    } while (value > 0xFFFFFFFFFFFFFFEFull);
    boundary += kBoundaryCharacters[value % kBoundaryCharacterCount];
  }
  boundary += "---";
  return boundary;
}

}  // namespace internal

std::string EncodeMimeField(const std::string& field) {
  std::string encoded;
  encoded.reserve(field.size());
  for (char c : field) {
    // '%' is escaped too, so that a literal "%22" becomes "%2522" and cannot be confused with an
    // escaped quote.
    if (c == '\r' || c == '\n' || c == '"' || c == '%') {
      char escaped[4];
      snprintf(escaped, sizeof(escaped), "%%%02x", static_cast<unsigned char>(c));
      encoded += escaped;
    } else {
      encoded += c;
    }
  }
  return encoded;
}

MultipartBuilder::MultipartBuilder() : boundary_(internal::GenerateMultipartBoundary()) {}

MultipartBuilder::~MultipartBuilder() = default;

// The two maps are separate, so a name must leave both before it is added again; otherwise it
// could go out once as a form field and once as a file.
void MultipartBuilder::EraseField(const std::string& name) {
  form_fields_.erase(name);
  file_fields_.erase(name);
}

void MultipartBuilder::AddFormField(const std::string& name, const std::string& value) {
  EraseField(name);
  form_fields_[name] = value;
}

void MultipartBuilder::AddFileField(const std::string& name, const std::string& file_name,
                                    FileReaderInterface* reader,
                                    const std::string& content_type) {
  EraseField(name);
  CHECK(IsValidContentType(content_type)) << "content type " << content_type;
  FileField field;
  // The file name is encoded here, while the field name stays raw as the map key and is encoded in
  // PartHeader. Replacement and order therefore go by the unencoded name.
  field.encoded_file_name = EncodeMimeField(file_name);
  field.content_type = content_type.empty() ? "application/octet-stream" : content_type;
  field.reader = reader;
  file_fields_[name] = std::move(field);
}

// Uses the gzip setting of the moment, as BuildBody does; EnableGzip must not change between the
// two calls, or the header and the body disagree.
void MultipartBuilder::FillContentHeaders(HttpHeaders* headers) const {
  (*headers)[kContentType] = "multipart/form-data; boundary=" + boundary_;
  if (gzip_enabled_) (*headers)[kContentEncoding] = "gzip";
}

// Headers and form values are composed now, but file contents are pulled only while the body is
// read. Nothing here rewinds the readers, so a second body would start where the first left them.
std::unique_ptr<HttpBodyStream> MultipartBuilder::BuildBody() {
  std::vector<std::unique_ptr<HttpBodyStream>> parts;
  for (const auto& [name, value] : form_fields_) {
    parts.push_back(std::make_unique<StringBodyStream>(PartHeader(boundary_, name) + kCRLF +
                                                       kCRLF + value + kCRLF));
  }
  for (const auto& [name, field] : file_fields_) {
    parts.push_back(std::make_unique<StringBodyStream>(
        PartHeader(boundary_, name) + "; filename=\"" + field.encoded_file_name + "\"" +
        kCRLF + "Content-Type: " + field.content_type + kCRLF + kCRLF));
    parts.push_back(std::make_unique<FileReaderBodyStream>(field.reader));
    // This CRLF belongs to the delimiter that follows, not to the file's content.
    parts.push_back(std::make_unique<StringBodyStream>(kCRLF));
  }
  // The closing delimiter is added even without fields, so an empty builder gives a body of just
  // this line.
  parts.push_back(std::make_unique<StringBodyStream>("--" + boundary_ + "--" + kCRLF));

  std::unique_ptr<HttpBodyStream> body =
      std::make_unique<CompositeBodyStream>(std::move(parts));
  // Gzip wraps the finished composite, so the delimiters and part headers are compressed along
  // with the contents.
  if (gzip_enabled_) body = std::make_unique<GzipBodyStream>(std::move(body));
  return body;
}

}  // namespace faultbay
