// The handle data stream (12): one 32-byte descriptor per handle of the process. Each
// distinct type name ("Event", "File"...) is written once and shared by every
// descriptor of that type.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_HANDLE_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_HANDLE_WRITER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_string_writer.h"

namespace faultbay {

struct HandleSnapshot;

class MinidumpHandleDataWriter final : public MinidumpStreamWriter {
 public:
  MinidumpHandleDataWriter();
  ~MinidumpHandleDataWriter() override;

  void InitializeFromSnapshot(const std::vector<HandleSnapshot>& handle_snapshots);

  bool IsUseful() const { return !handle_descriptors_.empty(); }

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<MinidumpHandleDescriptor> handle_descriptors_;
  std::vector<std::string> type_names_;  // per descriptor
  std::map<std::string, std::unique_ptr<MinidumpUTF16StringWriter>> strings_;
  std::vector<MinidumpUTF16StringWriter*> string_order_;  // first-use order
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_HANDLE_WRITER_H_
