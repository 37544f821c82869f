// Streaming gzip compression of a request body with zlib.
#include "faultbay/util/net/http_body_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"

namespace faultbay {

namespace internal {

const char* ZlibErrorName(int zlib_error) {
  switch (zlib_error) {
    case Z_OK:
      return "Z_OK";
    case Z_STREAM_END:
      return "Z_STREAM_END";
    case Z_NEED_DICT:
      return "Z_NEED_DICT";
    case Z_ERRNO:
      return "Z_ERRNO";
    case Z_STREAM_ERROR:
      return "Z_STREAM_ERROR";
    case Z_DATA_ERROR:
      return "Z_DATA_ERROR";
    case Z_MEM_ERROR:
      return "Z_MEM_ERROR";
    case Z_BUF_ERROR:
      return "Z_BUF_ERROR";
    case Z_VERSION_ERROR:
      return "Z_VERSION_ERROR";
    default:
      return "<unknown>";
  }
}

namespace {
std::string ZlibErrorText(int zlib_error) {
  std::string text = ZlibErrorName(zlib_error);
  text += " (" + std::to_string(zlib_error) + ")";
  return text;
}
}  // namespace

}  // namespace internal

GzipBodyStream::GzipBodyStream(std::unique_ptr<HttpBodyStream> source)
    : source_(std::move(source)) {}

GzipBodyStream::~GzipBodyStream() {
  if (z_stream_) EndDeflate();
}

void GzipBodyStream::EndDeflate() {
  int result = deflateEnd(z_stream_.get());
  // Z_DATA_ERROR only says that the stream was ended before it finished, which is
  // what an error or an early destruction means; it is not worth a message.
  if (result != Z_OK && result != Z_DATA_ERROR) {
    LOG(ERROR) << "deflateEnd: " << internal::ZlibErrorText(result);
  }
  z_stream_.reset();
}

HttpBodyRead GzipBodyStream::ReadChunk(uint8_t* buffer, size_t max_size) {
  if (state_ == State::kError) return -1;
  if (state_ == State::kFinished) return 0;

  if (state_ == State::kUninitialized) {
    z_stream_ = std::make_unique<z_stream>();
    // 15 window bits plus 16 ask zlib for the gzip header and trailer.
    int result = deflateInit2(z_stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                              15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
      LOG(ERROR) << "deflateInit2: " << internal::ZlibErrorText(result);
      z_stream_.reset();
      state_ = State::kError;
      return -1;
    }
    input_ = std::make_unique<uint8_t[]>(kInputBufferSize);
    state_ = State::kOperating;
  }

  // zlib counts output space in 32 bits.
  const uInt out_size =
      static_cast<uInt>(std::min<size_t>(max_size, std::numeric_limits<uInt>::max()));
  z_stream_->next_out = buffer;
  z_stream_->avail_out = out_size;

  // Each pass either fills the output, takes a new block of input, or ends the stream.
  while (z_stream_->avail_out > 0) {
    if (state_ != State::kInputEof && z_stream_->avail_in == 0) {
      HttpBodyRead read = source_->ReadChunk(input_.get(), kInputBufferSize);
      if (read < 0) {
        EndDeflate();
        state_ = State::kError;
        return -1;
      }
      if (read == 0) {
        state_ = State::kInputEof;
      } else {
        z_stream_->next_in = input_.get();
        z_stream_->avail_in = static_cast<uInt>(read);
      }
    }

    int result = deflate(z_stream_.get(), state_ == State::kInputEof ? Z_FINISH : Z_NO_FLUSH);
    if (state_ == State::kInputEof && result == Z_STREAM_END) {
      const uInt remaining = z_stream_->avail_out;
      int end_result = deflateEnd(z_stream_.get());
      z_stream_.reset();
      if (end_result != Z_OK) {
        LOG(ERROR) << "deflateEnd: " << internal::ZlibErrorText(end_result);
        state_ = State::kError;
        return -1;
      }
      state_ = State::kFinished;
      return static_cast<HttpBodyRead>(out_size - remaining);
    }
    if (result != Z_OK) {
      LOG(ERROR) << "deflate: "
                 << (z_stream_->msg ? z_stream_->msg : internal::ZlibErrorName(result));
      EndDeflate();
      state_ = State::kError;
      return -1;
    }
  }
  return static_cast<HttpBodyRead>(out_size - z_stream_->avail_out);
}

}  // namespace faultbay
