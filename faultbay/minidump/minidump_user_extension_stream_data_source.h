// MinidumpUserExtensionStreamDataSource: the body of one extra stream that the
// handler adds to a minidump (the process stability report, the guard-page allocator
// analysis...). The writer asks for the size while laying the file out and for the
// bytes only when the stream is written.
//
//   class MyStream : public MinidumpUserExtensionStreamDataSource {
//    public:
//     MyStream() : MinidumpUserExtensionStreamDataSource(0x4B6B0002) {}
//     size_t StreamDataSize() override { return data_.size(); }
//     bool ReadStreamData(Delegate* delegate) override {
//       return delegate->ExtensionStreamDataSourceRead(data_.data(), data_.size());
//     }
//   };
//
// Header only, so that stream producers outside the minidump library can implement it
// without linking it.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_USER_EXTENSION_STREAM_DATA_SOURCE_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_USER_EXTENSION_STREAM_DATA_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

class MinidumpUserExtensionStreamDataSource {
 public:
  // Receives stream bytes from ReadStreamData.
  class Delegate {
   public:
    // `data` may be null when `size` is 0. Returns false when the bytes could not be
    // written; ReadStreamData should then return false too.
    [[nodiscard]] virtual bool ExtensionStreamDataSourceRead(const void* data, size_t size) = 0;

   protected:
    ~Delegate() = default;
  };

  explicit MinidumpUserExtensionStreamDataSource(uint32_t stream_type)
      : stream_type_(stream_type) {}
  MinidumpUserExtensionStreamDataSource(const MinidumpUserExtensionStreamDataSource&) = delete;
  MinidumpUserExtensionStreamDataSource& operator=(
      const MinidumpUserExtensionStreamDataSource&) = delete;
  virtual ~MinidumpUserExtensionStreamDataSource() = default;

  uint32_t stream_type() const { return stream_type_; }

  // The exact number of bytes that ReadStreamData will deliver.
  virtual size_t StreamDataSize() = 0;

  // Hands the stream's bytes to `delegate`, in one or more calls that add up to
  // StreamDataSize(). False on any failure.
  [[nodiscard]] virtual bool ReadStreamData(Delegate* delegate) = 0;

 private:
  uint32_t stream_type_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_USER_EXTENSION_STREAM_DATA_SOURCE_H_
