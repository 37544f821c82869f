// BufferExtensionStreamDataSource: an extension stream whose body is already in
// memory (a serialised message), handed to the minidump writer in one piece.
//
//   return std::make_unique<BufferExtensionStreamDataSource>(0x4B6B0002,
//                                                            report.SerializeAsString());
//
// Header only, like the interface it implements.
#ifndef FAULTBAY_HANDLER_BUFFER_EXTENSION_STREAM_DATA_SOURCE_H_
#define FAULTBAY_HANDLER_BUFFER_EXTENSION_STREAM_DATA_SOURCE_H_

#include <stdint.h>

#include <string>
#include <utility>

#include "faultbay/minidump/minidump_user_extension_stream_data_source.h"

namespace faultbay {

class BufferExtensionStreamDataSource final : public MinidumpUserExtensionStreamDataSource {
 public:
  BufferExtensionStreamDataSource(uint32_t stream_type, std::string data)
      : MinidumpUserExtensionStreamDataSource(stream_type), data_(std::move(data)) {}

  const std::string& data() const { return data_; }

  size_t StreamDataSize() override { return data_.size(); }
  [[nodiscard]] bool ReadStreamData(Delegate* delegate) override {
    return delegate->ExtensionStreamDataSourceRead(data_.empty() ? nullptr : data_.data(),
                                                   data_.size());
  }

 private:
  std::string data_;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_BUFFER_EXTENSION_STREAM_DATA_SOURCE_H_
