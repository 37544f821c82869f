// MinidumpProcessReader: a dump file read back into memory, for the upload of the
// report that holds it.
//
//   MinidumpProcessReader dump;
//   if (dump.Initialize(lease->DumpReader())) {
//     for (const auto& [key, value] : dump.SimpleAnnotations()) ...
//   }
//
// The file is outside input: every count and size is checked against the stream that
// holds it and against the file, and a dump that fails any check is not used at all
// (Initialize returns false with the cause logged). Initialize seeks as it needs; the
// caller restores the reader's position if it matters.
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faultbay/client/uuid.h"
#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/minidump_file_source.h"
#include "faultbay/snapshot/minidump/module_snapshot_minidump.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

class MinidumpProcessReader {
 public:
  struct Thread {
    MinidumpThread raw;
    std::string name;  // from the thread-name stream; empty when none
  };
  struct CustomStream {
    uint32_t type;
    std::string data;
  };

  MinidumpProcessReader();
  MinidumpProcessReader(const MinidumpProcessReader&) = delete;
  MinidumpProcessReader& operator=(const MinidumpProcessReader&) = delete;
  ~MinidumpProcessReader();

  // Reads the whole dump through `reader`. Call once.
  [[nodiscard]] bool Initialize(FileReaderInterface* reader);

  // From the info stream (all zero / empty when the dump has none).
  uint32_t InfoVersion() const { return info_version_; }
  const UUID& ReportID() const { return report_id_; }
  const UUID& ClientID() const { return client_id_; }
  const std::map<std::string, std::string>& SimpleAnnotations() const {
    return simple_annotations_;
  }

  const std::vector<MinidumpModuleReader>& Modules() const { return modules_; }
  const std::vector<Thread>& Threads() const { return threads_; }
  const std::vector<MinidumpMemoryDescriptor>& MemoryRanges() const { return memory_; }
  const std::vector<MinidumpMemoryInfo>& MemoryMap() const { return memory_map_; }
  const std::optional<MinidumpSystemInfo>& SystemInfo() const { return system_info_; }
  const std::optional<MinidumpExceptionStream>& Exception() const { return exception_; }
  const std::vector<CustomStream>& CustomStreams() const { return custom_streams_; }

  // From the miscellaneous-information stream (0 / empty when absent or too short).
  uint32_t ProcessId() const { return process_id_; }
  uint32_t ProcessCreateTime() const { return create_time_; }
  uint32_t ProcessUserTime() const { return user_time_; }
  uint32_t ProcessKernelTime() const { return kernel_time_; }
  // The OS build text up to its first ";" (version 4 and 5 records only).
  const std::string& FullVersion() const { return full_version_; }

  // Where a stream of `type` lies; null when the dump has none.
  [[nodiscard]] const MinidumpLocationDescriptor* StreamLocation(uint32_t type) const;

 private:
  [[nodiscard]] bool ReadDirectory();
  [[nodiscard]] bool ReadFaultbayInfo();
  [[nodiscard]] bool ReadMiscInfo();
  [[nodiscard]] bool ReadModules();
  [[nodiscard]] bool ReadSystemInfo();
  [[nodiscard]] bool ReadMemoryInfo();
  [[nodiscard]] bool ReadMemoryList();
  // Whether the bytes `location` names lie inside the file.
  bool InsideFile(const MinidumpLocationDescriptor& location) const;
  [[nodiscard]] bool ReadThreads();
  [[nodiscard]] bool ReadCustomStreams();
  [[nodiscard]] bool ReadException();

  std::optional<MinidumpFileSource> source_;
  MinidumpHeader header_ = {};
  std::vector<MinidumpDirectory> directory_;
  std::map<uint32_t, MinidumpLocationDescriptor> streams_;

  bool info_read_ = false;
  uint32_t info_version_ = 0;
  UUID report_id_;
  UUID client_id_;
  MinidumpLocationDescriptor info_module_list_ = {};
  std::map<std::string, std::string> simple_annotations_;

  uint32_t process_id_ = 0;
  uint32_t create_time_ = 0;
  uint32_t user_time_ = 0;
  uint32_t kernel_time_ = 0;
  std::string full_version_;

  std::vector<MinidumpModuleReader> modules_;
  std::optional<MinidumpSystemInfo> system_info_;
  std::vector<MinidumpMemoryInfo> memory_map_;
  std::vector<MinidumpMemoryDescriptor> memory_;
  std::vector<Thread> threads_;
  std::vector<CustomStream> custom_streams_;
  std::optional<MinidumpExceptionStream> exception_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
