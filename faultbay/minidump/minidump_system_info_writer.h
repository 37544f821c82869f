// The system info stream (7): processor architecture and identity, processor count,
// OS product type, version and build text.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_

#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_string_writer.h"

namespace faultbay {

class SystemSnapshot;

class MinidumpSystemInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpSystemInfoWriter();
  ~MinidumpSystemInfoWriter() override;

  // Architectures and operating systems without a minidump code are programming
  // errors (fatal): the snapshot comes from this very program.
  void InitializeFromSnapshot(const SystemSnapshot* system_snapshot);

  void SetCSDVersion(const std::string& csd_version_utf8);
  MinidumpSystemInfo* SystemInfo() { return &system_info_; }

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpSystemInfo system_info_ = {};
  std::unique_ptr<MinidumpUTF16StringWriter> csd_version_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_
