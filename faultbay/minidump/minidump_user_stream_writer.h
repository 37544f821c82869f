// MinidumpUserStreamWriter: a stream whose type and body come from outside the writer:
// a module's own stream (its bytes are the module's memory, read when written) or a
// handler extension stream (its bytes come from a data source when written).
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_USER_STREAM_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_USER_STREAM_WRITER_H_

#include <stdint.h>

#include <memory>

#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_user_extension_stream_data_source.h"

namespace faultbay {

class ProcessMemory;
class UserMinidumpStream;

class MinidumpUserStreamWriter final : public MinidumpStreamWriter {
 public:
  MinidumpUserStreamWriter();
  ~MinidumpUserStreamWriter() override;

  // A module's stream. `stream` must outlive the writer. `process_memory`, when given,
  // is the memory of the process the stream was taken from: a large body is then read
  // through it in pieces. A body that has become unreadable is written as 0xFE bytes
  // of the recorded size.
  void InitializeFromSnapshot(const UserMinidumpStream* stream,
                              const ProcessMemory* process_memory = nullptr);
  // A handler extension stream; the writer takes the source.
  void InitializeFromUserExtensionStream(
      std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source);

  uint32_t StreamType() const override;
  // Whether the body is a module's (InitializeFromSnapshot) rather than the handler's.
  bool from_module() const { return from_module_; }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  class ContentsWriter;
  class SnapshotContentsWriter;
  class ExtensionStreamContentsWriter;

  std::unique_ptr<ContentsWriter> contents_writer_;
  uint32_t stream_type_ = 0;
  bool from_module_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_USER_STREAM_WRITER_H_
