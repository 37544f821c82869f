// The thread name list stream (24): one 12-byte MinidumpThreadName per thread, each
// naming a MinidumpString by 64-bit RVA. Written only when some thread has a name.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_THREAD_NAME_LIST_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_THREAD_NAME_LIST_WRITER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_string_writer.h"
#include "faultbay/minidump/minidump_thread_id_map.h"

namespace faultbay {

class ThreadSnapshot;

class MinidumpThreadNameListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpThreadNameListWriter();
  ~MinidumpThreadNameListWriter() override;

  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& thread_snapshots,
                              const MinidumpThreadIDMap& thread_id_map);
  // `thread_id` is the id as it appears in the thread list.
  void AddThreadName(uint32_t thread_id, const std::string& name_utf8);

  // True when at least one thread has a non-empty name.
  bool IsUseful() const;

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<uint32_t> thread_ids_;
  std::vector<std::unique_ptr<MinidumpUTF16StringWriter>> names_;
  std::vector<MinidumpThreadName> records_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_THREAD_NAME_LIST_WRITER_H_
