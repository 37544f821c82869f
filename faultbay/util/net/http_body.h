// Pull-style sources of an HTTP request body.
//
// The transport asks a stream for the next piece of the body until the stream reports
// its end, so a body of any size (a dump file of hundreds of megabytes) goes out
// without ever being held in memory as a whole:
//
//   std::vector<std::unique_ptr<HttpBodyStream>> parts;
//   parts.push_back(std::make_unique<StringBodyStream>("header"));
//   parts.push_back(std::make_unique<FileReaderBodyStream>(dump_reader));
//   CompositeBodyStream body(std::move(parts));
//   char buffer[32768];
//   while ((n = body.ReadChunk(buffer, sizeof(buffer))) > 0) Send(buffer, n);
//
// The gzip-compressing stream lives in http_body_gzip.h.
#ifndef FAULTBAY_UTIL_NET_HTTP_BODY_H_
#define FAULTBAY_UTIL_NET_HTTP_BODY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faultbay/util/file_io.h"

namespace faultbay {

// The result of one ReadChunk: the number of bytes placed (> 0), 0 at the end of the
// body, -1 on an error (which the stream has logged when it is its own).
using HttpBodyRead = int64_t;

class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;

  // Places up to `max_size` bytes of the body in `buffer`. Once a stream returned 0 it
  // returns 0 on every later call.
  [[nodiscard]] virtual HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) = 0;
};

// The bytes of one string.
class StringBodyStream final : public HttpBodyStream {
 public:
  explicit StringBodyStream(std::string data);
  StringBodyStream(const StringBodyStream&) = delete;
  StringBodyStream& operator=(const StringBodyStream&) = delete;

  [[nodiscard]] HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// A file reader from its current position to its end. The reader is not owned and
// must outlive the stream.
class FileReaderBodyStream final : public HttpBodyStream {
 public:
  explicit FileReaderBodyStream(FileReaderInterface* reader);
  FileReaderBodyStream(const FileReaderBodyStream&) = delete;
  FileReaderBodyStream& operator=(const FileReaderBodyStream&) = delete;

  [[nodiscard]] HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) override;

 private:
  FileReaderInterface* reader_;
  bool reached_end_ = false;
};

// Several streams one after another.
class CompositeBodyStream final : public HttpBodyStream {
 public:
  explicit CompositeBodyStream(std::vector<std::unique_ptr<HttpBodyStream>> parts);
  CompositeBodyStream(const CompositeBodyStream&) = delete;
  CompositeBodyStream& operator=(const CompositeBodyStream&) = delete;

  // Fills the buffer from the current part onwards until it is full or every part is
  // exhausted; an error of a part is returned at once.
  [[nodiscard]] HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) override;

 private:
  std::vector<std::unique_ptr<HttpBodyStream>> parts_;
  size_t current_ = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_HTTP_BODY_H_
