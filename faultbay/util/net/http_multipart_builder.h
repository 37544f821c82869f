// MultipartBuilder: the multipart/form-data body of a report upload.
//
//   MultipartBuilder builder;
//   builder.EnableGzip(true);
//   builder.AddFormField("prod", "Kestrel");
//   builder.AddFileField("upload_file_minidump", "id.dmp", dump_reader,
//                        "application/octet-stream");
//   HttpHeaders headers;
//   builder.FillContentHeaders(&headers);
//   std::unique_ptr<HttpBodyStream> body = builder.BuildBody();
//
// One field per name: adding a field of either kind replaces an earlier field of the
// same name. Fields go out in bytewise name order, form fields before file fields.
// The file readers are not owned; they must outlive the body, which reads each from
// its position at BuildBody time to its end.
#ifndef FAULTBAY_UTIL_NET_HTTP_MULTIPART_BUILDER_H_
#define FAULTBAY_UTIL_NET_HTTP_MULTIPART_BUILDER_H_

#include <map>
#include <memory>
#include <string>

#include "faultbay/util/file_io.h"
#include "faultbay/util/net/http_body.h"
#include "faultbay/util/net/http_headers.h"

namespace faultbay {

class MultipartBuilder {
 public:
  // Generates a fresh boundary from the secure random generator.
  MultipartBuilder();
  MultipartBuilder(const MultipartBuilder&) = delete;
  MultipartBuilder& operator=(const MultipartBuilder&) = delete;
  ~MultipartBuilder();

  void AddFormField(const std::string& name, const std::string& value);
  // `content_type` may hold only ASCII letters, digits and "+-./_" (anything else is a
  // fatal check: it would break the part's header); empty means
  // "application/octet-stream".
  void AddFileField(const std::string& name, const std::string& file_name,
                    FileReaderInterface* reader, const std::string& content_type);
  void EnableGzip(bool gzip_enabled) { gzip_enabled_ = gzip_enabled; }

  // Sets "Content-Type" (with the boundary) and, with gzip, "Content-Encoding".
  void FillContentHeaders(HttpHeaders* headers) const;
  // The whole body, gzip-compressed when enabled.
  std::unique_ptr<HttpBodyStream> BuildBody();

  const std::string& boundary() const { return boundary_; }

 private:
  struct FileField {
    std::string encoded_file_name;
    std::string content_type;
    FileReaderInterface* reader;
  };

  void EraseField(const std::string& name);

  std::string boundary_;
  std::map<std::string, std::string> form_fields_;
  std::map<std::string, FileField> file_fields_;
  bool gzip_enabled_ = false;
};

// Makes a text safe inside a quoted header parameter: CR, LF, '"' and '%' become "%"
// and two lower-case hex digits; other bytes pass unchanged.
std::string EncodeMimeField(const std::string& field);

namespace internal {
// The boundary alphabet draw, exposed for tests: "---MultipartBoundary-", 32 characters
// from [0-9A-Za-z] drawn without modulo bias, "---".
std::string GenerateMultipartBoundary();
}  // namespace internal

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_HTTP_MULTIPART_BUILDER_H_
