// The misc info stream (15): process id and times, processor clock rates, the time
// zone, the OS build strings and, for x86-64 processes with extended CPU state, the
// layout of that state in the context records.
//
// The record grows by version (24, 44, 232, 832 or 1364 bytes); the smallest version
// that holds every field in use is written, so that older readers still accept it.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_MISC_INFO_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_MISC_INFO_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"

namespace faultbay {

class ProcessSnapshot;

class MinidumpMiscInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMiscInfoWriter();
  ~MinidumpMiscInfoWriter() override;

  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);

  void SetProcessID(uint32_t process_id);
  void SetProcessTimes(uint32_t create_time, uint32_t user_time, uint32_t kernel_time);
  void SetProcessorPowerInfo(uint32_t max_mhz, uint32_t current_mhz, uint32_t mhz_limit,
                             uint32_t max_idle_state, uint32_t current_idle_state);
  // Names are UTF-8; the dates stay zero.
  void SetTimeZone(uint32_t time_zone_id, int32_t bias, const std::string& standard_name,
                   int32_t standard_bias, const std::string& daylight_name,
                   int32_t daylight_bias);
  void SetBuildString(const std::string& build_string, const std::string& debug_build_string);
  void SetXStateData(const MinidumpXStateConfigFeatureMscInfo& xstate_data);
  bool HasXStateData() const { return has_xstate_data_; }

  const MinidumpMiscInfo5& MiscInfo() const { return misc_info_; }

  uint32_t StreamType() const override;

  // The record size for the fields in use (see the file comment).
  size_t CalculateSizeOfInfoFromFlags() const;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpMiscInfo5 misc_info_ = {};
  bool has_xstate_data_ = false;
};

// Copies `source` (UTF-8) into the fixed UTF-16 field `destination` of `size` units:
// cut, with a warning, to size - 1 units, NUL-terminated, and the rest zeroed. A
// source that is not valid UTF-8 is logged and copied with replacement characters.
void CopyStringToFixedUTF16Field(char16_t* destination, size_t size, const std::string& source);

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_MISC_INFO_WRITER_H_
