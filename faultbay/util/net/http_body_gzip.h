// GzipBodyStream: compresses another body stream into the gzip format on the fly.
//
// The source is pulled in blocks of kInputBufferSize bytes and deflated straight into the
// caller's buffer, so memory use stays at zlib's own state and that one block whatever the
// body's size. The block is large so that a file source costs few reads next to the
// deflate work (zlib's output does not depend on how its input is cut).
#ifndef FAULTBAY_UTIL_NET_HTTP_BODY_GZIP_H_
#define FAULTBAY_UTIL_NET_HTTP_BODY_GZIP_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "faultbay/util/net/http_body.h"

typedef struct z_stream_s z_stream;

namespace faultbay {

class GzipBodyStream final : public HttpBodyStream {
 public:
  explicit GzipBodyStream(std::unique_ptr<HttpBodyStream> source);
  GzipBodyStream(const GzipBodyStream&) = delete;
  GzipBodyStream& operator=(const GzipBodyStream&) = delete;
  ~GzipBodyStream() override;

  // zlib failures are logged ("deflateInit2: ", "deflate: ", "deflateEnd: ") and, like
  // a source error, make this and every later call return -1.
  [[nodiscard]] HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) override;

 private:
  enum class State : int {
    kUninitialized = 0,
    kOperating = 1,
    kInputEof = 2,
    kFinished = 3,
    kError = 4,
  };

  void EndDeflate();

  static constexpr size_t kInputBufferSize = 64 * 1024;

  // kInputBufferSize bytes, allocated with the zlib state.
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<z_stream> z_stream_;
  std::unique_ptr<HttpBodyStream> source_;
  State state_ = State::kUninitialized;
};

namespace internal {
// zlib's name of a return value, such as "Z_STREAM_ERROR"; "<unknown>" for others.
const char* ZlibErrorName(int zlib_error);
}  // namespace internal

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_HTTP_BODY_GZIP_H_
